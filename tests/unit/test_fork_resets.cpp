// The fork handlers run in the order of their slots, lowest layer first,
// whatever order they were set in; a slot set again replaces its work.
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

  RAN.clear();
  resets.run_in_child();
  EXPECT_EQ(RAN, "pid-child threads-child runtime-child ");
  RAN.clear();
  resets.run_in_parent();
  EXPECT_EQ(RAN, "pid-parent runtime-parent ");
}

}  // namespace
}  // namespace korvane::platform
