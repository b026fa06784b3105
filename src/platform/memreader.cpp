#include "platform/memreader.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "platform/fork_resets.h"

namespace korvane::platform {

namespace {
constexpr const char* LOG_TARGET = "procpeek";

// Set once process_vm_readv has been refused (seccomp, ptrace policy):
// every later read goes through a pipe, which also fails with EFAULT
// instead of faulting.
std::atomic<bool> VM_READV_FORBIDDEN{false};

bool is_forbidden(int error_number) {
  return error_number == EPERM || error_number == ENOSYS || error_number == EACCES;
}

// The own process id, read once (a reader is made for every sample) and
// forgotten in every forked child, whichever way it was forked: the fork
// handler runs in the child before fork() returns there.
std::atomic<pid_t> OWN_PID{0};

void forget_own_pid() { OWN_PID.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const bool OWN_PID_FORK_RESET = [] {
  set_fork_reset(ForkResetSlot::OwnPid, &forget_own_pid);
  return true;
}();

pid_t own_pid() {
  pid_t pid = OWN_PID.load(std::memory_order_relaxed);
  if (__builtin_expect(pid == 0, 0)) {
    pid = getpid();
    OWN_PID.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
}  // namespace

void MemoryReader::force_pipe_fallback(bool on) { VM_READV_FORBIDDEN.store(on, std::memory_order_relaxed); }

Result<MemoryReader> MemoryReader::create() { return MemoryReader(own_pid()); }

MemoryReader::MemoryReader(MemoryReader&& other) noexcept : pid_(other.pid_) {
  pipe_fds_[0] = other.pipe_fds_[0];
  pipe_fds_[1] = other.pipe_fds_[1];
  other.pipe_fds_[0] = other.pipe_fds_[1] = -1;
}

MemoryReader::~MemoryReader() {
  if (pipe_fds_[0] >= 0) close(pipe_fds_[0]);
  if (pipe_fds_[1] >= 0) close(pipe_fds_[1]);
}

Status MemoryReader::copy_with_vm_readv(uint64_t address, void* out, size_t length, int& error_number) {
  iovec local{out, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  error_number = n < 0 ? errno : 0;
  if (n < 0) return Error(os_error_text(error_number));
  if (size_t(n) != length) {
    return Error("Mismatched read sizes for `vm_read` (expected " + std::to_string(length) + ", got " +
                 std::to_string(n) + ")");
  }
  return ok_status();
}

Status MemoryReader::copy_through_pipe(uint64_t address, void* out, size_t length) {
  if (pipe_fds_[0] < 0 && !open_long_lived_pipe(pipe_fds_)) return Error(os_error_text(errno));
  // The kernel copies from our address space and reports EFAULT for an
  // address it cannot read.
  ssize_t written = write(pipe_fds_[1], reinterpret_cast<const void*>(address), length);
  if (written < 0) return Error(os_error_text(errno));
  ssize_t got = read(pipe_fds_[0], out, size_t(written));
  if (got != written || size_t(written) != length) {
    // Drain whatever is left so the next read starts clean.
    char scratch[64];
    while (read(pipe_fds_[0], scratch, sizeof scratch) > 0) {}
    return Error("Mismatched read sizes for `vm_read` (expected " + std::to_string(length) + ", got " +
                 std::to_string(got < 0 ? 0 : got) + ")");
  }
  return ok_status();
}

Status MemoryReader::copy_address(uint64_t address, void* out, size_t length) {
  KV_LOG_DEBUG(LOG_TARGET, "copy_address: addr: {:x}", address);
  memset(out, 0, length);
  Status status = ok_status();
  if (!VM_READV_FORBIDDEN.load(std::memory_order_relaxed)) {
    int error_number = 0;
    status = copy_with_vm_readv(address, out, length, error_number);
    if (!status.ok() && is_forbidden(error_number)) {
      VM_READV_FORBIDDEN.store(true, std::memory_order_relaxed);
      status = copy_through_pipe(address, out, length);
    }
  } else {
    status = copy_through_pipe(address, out, length);
  }
  if (!status.ok()) {
    KV_LOG_WARN(LOG_TARGET, "copy_address failed for {:x}: {}", address, status.error().to_string());
  }
  return status;
}

Result<int32_t> MemoryReader::read_i32(uint64_t address) {
  int32_t value = 0;
  Status status = copy_address(address, &value, sizeof value);
  if (!status.ok()) return status.take_error();
  return value;
}

}  // namespace korvane::platform
