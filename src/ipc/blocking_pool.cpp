#include "ipc/blocking_pool.h"

#include "core/panic.h"
#include "platform/threads.h"

namespace korvane::ipc {

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    // The pool is never dropped (it lives as long as the process's channel).
    if (!platform::spawn_thread([this] { run(); }, "", true).ok()) return false;
    started_ = true;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  ready_.notify_one();
  return true;
}

void BlockingPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    panic_barrier(job);
  }
}

}  // namespace korvane::ipc
