#pragma once
// The temporary file that holds a report archive between writing, upload and
// unpacking: created owner-only (0600) and exclusively, removed when dropped.
#include <memory>
#include <string>

#include "core/error.h"

namespace korvane::archive {

class TempArchiveFile {
 public:
  // In $TMPDIR, else /tmp.
  static Result<std::unique_ptr<TempArchiveFile>> create();
  ~TempArchiveFile();
  TempArchiveFile(const TempArchiveFile&) = delete;
  TempArchiveFile& operator=(const TempArchiveFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Moves the file position back to the start (before reading it again).
  Status rewind();

 private:
  TempArchiveFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace korvane::archive
