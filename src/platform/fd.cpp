#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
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
// F_DUPFD takes the lowest free number at or above its argument: tried from
// the top down, the first that succeeds is the highest free one. EINVAL: at
// or above the descriptor limit; EMFILE: nothing free from there up.
int dup_highest_free_below(int fd, int ceiling) {
  for (int number = ceiling - 1; number >= LOWEST_OWN_FD; --number) {
    int copy = dup_at_or_above(fd, number);
    if (copy >= 0 || (errno != EINVAL && errno != EMFILE)) return copy;
  }
  errno = EMFILE;
  return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is open and names the file `made` describes.
bool still_names(int fd, const struct stat& made) {
  struct stat now;
  return fstat(fd, &now) == 0 && same_file(now, made);
}

// Moves a descriptor the library has just made to `copy_of(fd)` (when that
// is `fd` itself, it stays). Another thread of the program may meanwhile have
// put its own file at that number (dup2 onto it): a copy that is not of what
// was made is dropped, and a low number that no longer names it is left to
// the program. A lost race costs the library its descriptor, never the
// program its file.
template <class CopyOf>
int move_own(int fd, CopyOf copy_of) {
  struct stat made;
  bool known = fstat(fd, &made) == 0;
  int moved = copy_of(fd);
  if (moved == fd) return fd;
  int error_number = errno;
  if (moved >= 0 && known && !still_names(moved, made)) {
    ::close(moved);  // a copy of the program's file
    moved = -1;
    error_number = EBADF;
  }
  if (known && still_names(fd, made)) ::close(fd);
  errno = error_number;
  return moved;
}
}  // namespace

int dup_long_lived(int fd) {
  int copy = dup_at_or_above(fd, LONG_LIVED_FD_FLOOR);
  if (copy >= 0 || (errno != EINVAL && errno != EMFILE)) return copy;
  // Below the floor the highest numbers are taken, which programs name
  // least and reach last.
  return dup_highest_free_below(fd, LONG_LIVED_FD_FLOOR);
}

int own_fd(int fd) {
  if (fd < 0 || fd >= LOWEST_OWN_FD) return fd;
  return move_own(fd, [](int low) { return dup_at_or_above(low, LOWEST_OWN_FD); });
}

int own_long_lived_fd(int fd) {
  if (fd < 0 || fd >= LONG_LIVED_FD_FLOOR) return fd;
  return move_own(fd, [](int low) {
    int copy = dup_long_lived(low);
    if (copy < 0 || copy > low) return copy;
    ::close(copy);  // nothing free above it: it stays where it is
    return low;
  });
}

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
