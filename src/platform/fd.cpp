#include "platform/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::platform {

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(size_t(n));
  }
  return ok_status();
}

}  // namespace korvane::platform
