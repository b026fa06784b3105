#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace korvane::platform {

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

int dup_at_or_above(int fd, int floor) { return fcntl(fd, F_DUPFD_CLOEXEC, floor); }

namespace {
int move_to(int fd, int floor, int fallback_floor) {
  if (fd < 0 || fd >= floor) return fd;
  int moved = dup_at_or_above(fd, floor);
  // EINVAL: the floor is at or above the descriptor limit; EMFILE: nothing
  // free above it.
  if (moved < 0 && (errno == EINVAL || errno == EMFILE) && fallback_floor < floor) {
    if (fd >= fallback_floor) return fd;
    moved = dup_at_or_above(fd, fallback_floor);
  }
  int error_number = errno;
  ::close(fd);
  errno = error_number;
  return moved;
}
}  // namespace

int own_fd(int fd) { return move_to(fd, LOWEST_OWN_FD, LOWEST_OWN_FD); }

int own_long_lived_fd(int fd) { return move_to(fd, LONG_LIVED_FD_FLOOR, LOWEST_OWN_FD); }

int open_own(const char* path, int flags, unsigned mode) { return own_fd(::open(path, flags | O_CLOEXEC, mode)); }

int openat_own(int directory, const char* path, int flags, unsigned mode) {
  return own_fd(::openat(directory, path, flags | O_CLOEXEC, mode));
}

bool open_long_lived_pipe(int ends[2]) {
  int made[2];
  if (pipe2(made, O_CLOEXEC | O_NONBLOCK) != 0) {
    ends[0] = ends[1] = -1;
    return false;
  }
  ends[0] = own_long_lived_fd(made[0]);
  int error_number = errno;
  ends[1] = own_long_lived_fd(made[1]);
  if (ends[1] < 0) error_number = errno;
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) ::close(ends[0]);
  if (ends[1] >= 0) ::close(ends[1]);
  ends[0] = ends[1] = -1;
  errno = error_number;
  return false;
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

namespace {
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace

SysStatus read_numbered_entries(int directory, std::vector<int>& numbers) {
  alignas(LinuxDirent64) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno{errno};
    if (n == 0) return sys_ok();
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + offset);
      offset += entry->d_reclen;
      std::string_view name(entry->d_name);
      int number = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
      if (ec == std::errc() && end == name.data() + name.size() && number >= 0) numbers.push_back(number);
    }
  }
}

int make_wake_event() { return own_long_lived_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signal_wake_event(int event) {
  uint64_t one = 1;
  // Full (never, in practice) means it is readable already.
  while (write(event, &one, sizeof(one)) < 0 && errno == EINTR) {}
}

void clear_wake_event(int event) {
  uint64_t count;
  while (read(event, &count, sizeof(count)) < 0 && errno == EINTR) {}
}

Readable poll_readable(int a, int b, int timeout_ms) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return {};
  constexpr short READY = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  return {(fds[0].revents & READY) != 0, (fds[1].revents & READY) != 0};
}

}  // namespace korvane::platform
