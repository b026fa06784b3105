// Drop guards under unwinding and moves; path text in the output-directory
// probe's messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"
#include "core/panic.h"
#include "core/util.h"

namespace korvane {
namespace {

// The guard's callback must run exactly once although the scope is left by a Panic exception
// instead of normally.
TEST(DropGuard, RunsOnceWhenAPanicUnwindsThroughIt) {
  int runs = 0;
  EXPECT_THROW(
      {
        auto guard = util::drop_guard([&] { ++runs; });
        panic("boom");
      },
      Panic);
  EXPECT_EQ(runs, 1);
}

TEST(DropGuard, MovedGuardRunsOnceWhenTheLastOwnerDrops) {
  int runs = 0;
  {
    auto first = util::drop_guard([&] { ++runs; });
    {
      // Moving hands over the callback: the moved-from first must not run it again when its own
      // scope ends.
      auto second = std::move(first);
      EXPECT_EQ(runs, 0);
    }
    // The run happens as second, the last owner, goes out of scope.
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

TEST(LossyPathText, ReplacesInvalidBytesOnly) {
  EXPECT_EQ(config::lossy_path_text("/tmp/plain"), "/tmp/plain");
  EXPECT_EQ(config::lossy_path_text("/tmp/caf\xc3\xa9"), "/tmp/caf\xc3\xa9");
  // A lone 0xff byte becomes the three UTF-8 bytes of U+FFFD, while valid multi-byte sequences
  // such as the é above pass through unchanged.
  EXPECT_EQ(config::lossy_path_text("/tmp/\xff/x"), "/tmp/\xef\xbf\xbd/x");
  EXPECT_EQ(config::lossy_path_text("/tmp/\xc3"), "/tmp/\xef\xbf\xbd");  // cut-off sequence
}

TEST(ProbeOutputDirectory, MessageShowsTheLossyPathWithTheSystemErrorAsCause) {
  char dir[] = "/tmp/korvane-probe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/file";
  std::ofstream(file) << "x";

  // A path below a regular file: checking it fails with ENOTDIR, and its invalid byte must appear
  // as U+FFFD in the message.
  Status status = config::probe_output_directory(file + "/\xff");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().outermost(), "Couldn't check if output directory " + file + "/\xef\xbf\xbd exists");
  ASSERT_EQ(status.error().chain().size(), 2u);
  // The chain's second entry is the system error as strerror text with the errno number.
  EXPECT_EQ(status.error().chain()[1], "Not a directory (os error 20)");

  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace korvane
