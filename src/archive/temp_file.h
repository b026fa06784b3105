#pragma once
// The temporary file that holds a report archive between writing, upload and
// unpacking. It never has a name on disk (O_TMPFILE, or unlinked right after
// creation), so no end of the process, SIGKILL included, can leave it behind;
// it is reached through its descriptor only. Owner-only (0600).
#include <memory>
#include <string>

#include "core/error.h"

namespace korvane::archive {

class TempArchiveFile {
 public:
  // In the first directory of python's tempfile order that takes it
  // (platform/temp_directories.h). The error names every directory tried.
  static Result<std::unique_ptr<TempArchiveFile>> create();
  ~TempArchiveFile();
  TempArchiveFile(const TempArchiveFile&) = delete;
  TempArchiveFile& operator=(const TempArchiveFile&) = delete;

  int fd() const { return fd_; }
  // Where the file was made.
  const std::string& directory() const { return directory_; }
  // Moves the file position back to the start (before reading it again).
  Status rewind();
  // A new read-only descriptor of the same file with a position of its own
  // (opened through /proc/self/fd); the caller closes it.
  Result<int> open_for_reading() const;

 private:
  TempArchiveFile(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {}
  int fd_;
  std::string directory_;
};

}  // namespace korvane::archive
