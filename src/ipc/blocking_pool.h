#pragma once
// A pool for blocking work beside a runtime: one profiler thread, started on
// first use, runs the jobs in order. A job that panics ends only itself.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane::ipc {

class BlockingPool {
 public:
  // False when the pool's thread cannot be started (the job is dropped).
  bool submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace korvane::ipc
