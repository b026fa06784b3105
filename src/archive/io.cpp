/*
 * Reads from and writes to file descriptors for the archive. Small writes collect in a 64 KiB
 * buffer that is flushed when the next write would overflow it; a write at least as large as the
 * buffer goes straight to the descriptor after that flush.
 */
#include "archive/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane::archive {

Error unexpected_eof() { return Error("failed to fill whole buffer"); }

Result<size_t> read_fd_up_to(int fd, char* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A zero-byte read is end of file: the short count is returned, and callers compare it with
    // what they asked for.
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

Status FdOutput::write_all(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) {
    if (auto s = flush(); !s) return s;
  }
  if (bytes.size() >= BUFFER_SIZE) return platform::write_all(fd_, bytes);
  buffer_.append(bytes);
  return ok_status();
}

Status FdOutput::flush() {
  Status s = platform::write_all(fd_, buffer_);
  buffer_.clear();
  return s;
}

}  // namespace korvane::archive
