#include "archive/temp_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "archive/io.h"
#include "platform/fd.h"
#include "platform/temp_directories.h"

namespace korvane::archive {

namespace {

// Creates a file without a name in `directory`: -1 with errno on failure.
int create_nameless_file(const std::string& directory) {
  int fd = platform::own_long_lived_fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  std::string path = directory + "/korvane-report-XXXXXX";
  // mkstemp creates the file with O_EXCL and mode 0600.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return platform::own_long_lived_fd(fd);
}

}  // namespace

Result<std::unique_ptr<TempArchiveFile>> TempArchiveFile::create() {
  int fd = -1;
  Result<std::string> directory =
      platform::first_usable_directory(platform::temporary_directory_candidates(), [&](const std::string& candidate) {
        fd = create_nameless_file(candidate);
        return fd < 0 ? errno : 0;
      });
  if (!directory.ok()) {
    return Error(fmt::format("Could not create the temporary file for the report archive in any of: {}",
                             directory.error().to_string()));
  }
  return std::unique_ptr<TempArchiveFile>(new TempArchiveFile(fd, std::move(directory.value())));
}

TempArchiveFile::~TempArchiveFile() { ::close(fd_); }

Status TempArchiveFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return os_error(errno);
  return ok_status();
}

Result<int> TempArchiveFile::open_for_reading() const {
  std::string link = fmt::format("/proc/self/fd/{}", fd_);
  int fd = platform::open_own(link.c_str(), O_RDONLY);
  if (fd >= 0) return fd;
  // Without /proc a duplicate shares the position, which its reader sets.
  fd = platform::dup_at_or_above(fd_, platform::LOWEST_OWN_FD);
  if (fd < 0) return os_error(errno);
  return fd;
}

}  // namespace korvane::archive
