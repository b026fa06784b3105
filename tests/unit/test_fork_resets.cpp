// The fork handlers run in the order of their slots, lowest layer first (and
// the other way round before the fork), whatever order they were set in; a
// slot set again replaces its work.
#include <gtest/gtest.h>

#include <string>

#include "platform/fork_resets.h"

namespace korvane::platform {
namespace {

std::string RAN;

TEST(ForkResets, RunInSlotOrderWhateverTheOrderOfSetting) {
  ForkResets resets;
  resets.set(
      ForkResetSlot::Runtime, [] { RAN += "runtime-child "; }, [] { RAN += "runtime-parent "; });
  resets.set(ForkResetSlot::OwnThreads, [] { RAN += "threads-child "; });
  resets.set(ForkResetSlot::OwnPid, [] { RAN += "replaced "; });
  resets.set(
      ForkResetSlot::OwnPid, [] { RAN += "pid-child "; }, [] { RAN += "pid-parent "; });
  resets.set(
      ForkResetSlot::OwnHeap, [] { RAN += "heap-child "; }, [] { RAN += "heap-parent "; },
      [] { RAN += "heap-before "; });
  resets.set(
      ForkResetSlot::Runtime, [] { RAN += "runtime-child "; }, [] { RAN += "runtime-parent "; },
      [] { RAN += "runtime-before "; });

  // Before the fork the other way round: the lowest layer last.
  RAN.clear();
  resets.run_before();
  EXPECT_EQ(RAN, "runtime-before heap-before ");
  RAN.clear();
  resets.run_in_child();
  EXPECT_EQ(RAN, "heap-child pid-child threads-child runtime-child ");
  RAN.clear();
  resets.run_in_parent();
  EXPECT_EQ(RAN, "heap-parent pid-parent runtime-parent ");
}

}  // namespace
}  // namespace korvane::platform
