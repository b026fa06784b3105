#pragma once
// File descriptors: the numbers the library's own take, ownership, complete
// writes, the numbered entries of a /proc directory, wake-up events and
// waiting on two descriptors, and the text of an OS error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/sys_result.h"

namespace korvane::platform {

// "strerror text (os error N)".
std::string os_error_text(int error_number);
inline Error os_error(int error_number) { return Error(os_error_text(error_number)); }

// The library's descriptors never take 0-2: a program that closes its
// standard streams and later restores them with dup2 would otherwise
// silently replace one of ours and have its own closed by us. Those that
// live long also stay clear of the small numbers programs name explicitly.
inline constexpr int LOWEST_OWN_FD = 3;
inline constexpr int LONG_LIVED_FD_FLOOR = 64;

// Takes a descriptor the library has just opened (close-on-exec) and
// returns it at LOWEST_OWN_FD or above: itself when it is there already,
// else a close-on-exec copy, the original closed. A negative argument is
// passed through; a failed move closes the original and returns -1 with
// errno set. Made while another thread of the program names the same low
// number itself (dup2 onto it), the move fails with EBADF rather than take
// or close the program's file.
int own_fd(int fd);
// The same for a descriptor kept for long: moved as dup_long_lived places a
// copy, or left where it is when nothing above it is free.
int own_long_lived_fd(int fd);
// A close-on-exec copy of `fd` at `floor` or above, or -1 with errno set.
int dup_at_or_above(int fd, int floor);
// A close-on-exec copy for long use: at LONG_LIVED_FD_FLOOR or above, else
// (a descriptor limit at or under the floor, or nothing free above it) at
// the highest free number below the floor; -1 with errno set.
int dup_long_lived(int fd);
// A close-on-exec, non-blocking pipe kept for long: true, or false with
// errno set and both ends -1.
bool open_long_lived_pipe(int ends[2]);

// open(2) with O_CLOEXEC added, the result passed through own_fd.
int open_own(const char* path, int flags, unsigned mode = 0);
int openat_own(int directory, const char* path, int flags, unsigned mode = 0);

// Owns a descriptor and closes it when it leaves scope; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// Appends the numbered entries (thread ids, descriptor numbers) of the open
// directory `directory`, read from its current position, to `numbers`:
// Fails with the errno of a failed read (what was read before it is kept).
SysStatus read_numbered_entries(int directory, std::vector<int>& numbers);

// A wake-up event for a thread that sleeps in poll() beside other
// descriptors (an eventfd): -1 when none could be made. Signalling makes it
// readable until it is cleared; both are safe from any thread.
int make_wake_event();
void signal_wake_event(int event);
void clear_wake_event(int event);

// Waits until `a` or `b` is readable, hung up or failed, or `timeout_ms`
// have passed (-1: no limit). A negative descriptor is left out.
struct Readable {
  bool a = false;
  bool b = false;
};
Readable poll_readable(int a, int b, int timeout_ms);

}  // namespace korvane::platform
