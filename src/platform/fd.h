#pragma once
// File descriptors: ownership, complete writes, the numbered entries of a
// /proc directory, wake-up events and waiting on two descriptors, and the
// text of an OS error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvane::platform {

// "strerror text (os error N)".
std::string os_error_text(int error_number);
inline Error os_error(int error_number) { return Error(os_error_text(error_number)); }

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
// 0, or the errno of a failed read (what was read before it is kept).
int read_numbered_entries(int directory, std::vector<int>& numbers);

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
