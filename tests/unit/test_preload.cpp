// Taking entries out of the preload list keeps the rest as it was written.
#include <gtest/gtest.h>

#include <string>

#include "platform/preload.h"

namespace korvane::platform {
namespace {

bool is_ours(std::string_view path) { return path == "/k/ours.so"; }

TEST(PreloadListWithout, DropsOnlyTheChosenEntriesAndTheirSeparators) {
  struct Case {
    const char* list;
    const char* kept;
  } cases[] = {
      {"/k/ours.so", ""},
      {"/k/ours.so ", ""},
      {"/k/ours.so /u/mine.so", "/u/mine.so"},
      {"/k/ours.so /u/a.so:/u/b.so  /u/c.so", "/u/a.so:/u/b.so  /u/c.so"},
      {"/u/a.so:/k/ours.so /u/b.so", "/u/a.so /u/b.so"},
      {"/u/a.so /k/ours.so", "/u/a.so"},
      {" :/k/ours.so:/u/a.so: ", " :/u/a.so: "},
      {"/k/ours.so:/k/ours.so:/u/a.so", "/u/a.so"},
      {"/u/a.so::/u/b.so", "/u/a.so::/u/b.so"},  // nothing dropped: unchanged
      {"/k/ours.so.1 /u/a.so", "/k/ours.so.1 /u/a.so"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preload_list_without(c.list, is_ours), c.kept) << "list: '" << c.list << "'";
  }
}

TEST(NamesOwnImage, MatchesTheFileNotTheText) {
  // The test program is its own image here; a missing file never matches.
  EXPECT_TRUE(names_own_image("/proc/self/exe"));
  EXPECT_FALSE(names_own_image("/nonexistent/lib.so"));
  EXPECT_FALSE(names_own_image("/bin/sh"));
}

}  // namespace
}  // namespace korvane::platform
