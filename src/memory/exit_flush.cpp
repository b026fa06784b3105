#include "memory/exit_flush.h"

#include <unistd.h>

#include <atomic>

#include "core/panic.h"
#include "memory/api.h"

namespace korvane::memory {

namespace {
// The process that armed the flush: a forked or vforked child that calls
// `_exit` must neither wait for an IPC thread it does not have nor touch
// the memory it may share with its parent.
std::atomic<pid_t> EXIT_FLUSH_PID{0};
}  // namespace

void arm_exit_flush() { EXIT_FLUSH_PID.store(getpid(), std::memory_order_release); }

void run_exit_flush() {
  pid_t armed = EXIT_FLUSH_PID.load(std::memory_order_acquire);
  if (armed != getpid()) return;  // also when never armed (0)
  // Broken profiling may have ended the IPC thread: as at the interpreter's
  // exit, there is nothing to flush.
  if (PROFILING_BROKEN.is_broken()) return;
  if (EXIT_FLUSH_PID.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) update_state().shutdown();
}

}  // namespace korvane::memory
