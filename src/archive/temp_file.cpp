#include "archive/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "archive/io.h"

namespace korvane::archive {

Result<std::unique_ptr<TempArchiveFile>> TempArchiveFile::create() {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/korvane-report-XXXXXX";
  // mkstemp creates the file with O_EXCL and mode 0600.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return std::unique_ptr<TempArchiveFile>(new TempArchiveFile(fd, std::move(path)));
}

TempArchiveFile::~TempArchiveFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

Status TempArchiveFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return os_error(errno);
  return ok_status();
}

}  // namespace korvane::archive
