#include "memory/exit_flush.h"

#include <unistd.h>

#include <atomic>

#include "core/thread_state.h"

namespace korvane::memory {

namespace {
std::atomic<void (*)()> EXIT_FLUSH{nullptr};
// The process that armed the flush: a forked or vforked child that calls
// `_exit` must neither wait for an IPC thread it does not have nor touch
// the memory it may share with its parent.
std::atomic<pid_t> EXIT_FLUSH_PID{0};
}  // namespace

void arm_exit_flush(void (*flush)()) {
  EXIT_FLUSH_PID.store(getpid(), std::memory_order_relaxed);
  EXIT_FLUSH.store(flush, std::memory_order_release);
}

void run_exit_flush() {
  if (EXIT_FLUSH.load(std::memory_order_acquire) == nullptr) return;
  if (EXIT_FLUSH_PID.load(std::memory_order_relaxed) != getpid()) return;
  if (void (*flush)() = EXIT_FLUSH.exchange(nullptr, std::memory_order_acq_rel)) {
    NoTracking guard;
    flush();
  }
}

}  // namespace korvane::memory
