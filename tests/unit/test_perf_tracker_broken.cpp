// Broken profiling ends the sampling thread at its next sampling time. Kept
// apart: the broken flag cannot be cleared within a process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/panic.h"
#include "performance/performance_tracker.h"

using namespace korvane;
using namespace std::chrono_literals;

TEST(PerformanceTrackerBroken, ThreadEndsWithoutStopAndWithoutSampling) {
  auto tracker = performance::PerformanceTracker::create();
  std::this_thread::sleep_for(200ms);
  uint64_t before = tracker->samples_taken();
  EXPECT_GE(before, 2u);
  PROFILING_BROKEN.set_broken();
  auto t0 = std::chrono::steady_clock::now();
  tracker->join();                                          // no stop: only the broken flag ends it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);  // next sampling time, on a busy machine
  EXPECT_LE(tracker->samples_taken(), before + 1);
}
