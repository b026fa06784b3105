#pragma once
// For tests that sample run states: a thread on its way to its wait can
// still be runnable on a busy machine, so a test waits for the kernel to
// report it asleep instead of sleeping a fixed time.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/run_states.h"

// Waits (up to 10 s) until every thread of `tids` is asleep in the kernel.
inline void wait_until_asleep(const std::vector<pid_t>& tids) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto states = korvane::platform::own_task_run_states();
    if (states.ok()) {
      size_t asleep = 0;
      for (const auto& s : states.value()) {
        asleep += s.state == 'S' && std::find(tids.begin(), tids.end(), s.tid) != tids.end();
      }
      if (asleep == tids.size()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
