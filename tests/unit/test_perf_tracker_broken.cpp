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
  for (int i = 0; i < 6000 && tracker->samples_taken() < 2; ++i) std::this_thread::sleep_for(10ms);
  uint64_t before = tracker->samples_taken();
  ASSERT_GE(before, 2u);
  PROFILING_BROKEN.set_broken();
  tracker->join();  // no stop: only the broken flag ends it
  // At its next sampling time: no sample after the one in progress.
  EXPECT_LE(tracker->samples_taken(), before + 1);
}
