#include "archive/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane::archive {

Error os_error(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum));
}

Error unexpected_eof() { return Error("failed to fill whole buffer"); }

Status write_fd_all(int fd, std::string_view bytes) {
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

Result<size_t> read_fd_up_to(int fd, char* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

Status FdOutput::write_all(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto s = flush(); !s) return s;
  }
  if (bytes.size() >= kBufferSize) return write_fd_all(fd_, bytes);
  buffer_.append(bytes);
  return ok_status();
}

Status FdOutput::flush() {
  Status s = write_fd_all(fd_, buffer_);
  buffer_.clear();
  return s;
}

}  // namespace korvane::archive
