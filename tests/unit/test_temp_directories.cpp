// The directories for temporary files, in python's tempfile order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/temp_directories.h"

using namespace korvane;
using platform::normalised_absolute_path;

namespace {

// Sets or unsets the three variables for one test; a null value unsets.
struct Environment {
  Environment(const char* tmpdir, const char* temp, const char* tmp) {
    set("TMPDIR", tmpdir);
    set("TEMP", temp);
    set("TMP", tmp);
  }
  // Unsets all three on exit, whatever values they held before the test.
  ~Environment() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) unsetenv(name);
  }
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

std::string cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer);
}

TEST(TempDirectories, CandidatesComeInPythonsOrderAbsoluteAndNormalised) {
  // TMPDIR carries doubled slashes, a dot and a trailing slash; TMP is relative, so it becomes cwd
  // plus /x once ../ cancels rel.
  Environment environment("/a//b/./c/", "", "rel/../x");
  // Environment entries come first, then the fixed system directories, and the current directory
  // last.
  EXPECT_EQ(platform::temporary_directory_candidates(),
            (std::vector<std::string>{"/a/b/c", cwd() + "/x", "/tmp", "/var/tmp", "/usr/tmp", cwd()}));
}

TEST(TempDirectories, NormalisingAsPythonDoes) {
  EXPECT_EQ(normalised_absolute_path("/"), "/");
  EXPECT_EQ(normalised_absolute_path("///"), "/");
  // Exactly two leading slashes are kept, since POSIX leaves their meaning implementation-defined;
  // three or more collapse to one.
  EXPECT_EQ(normalised_absolute_path("//"), "//");
  EXPECT_EQ(normalised_absolute_path("//a/"), "//a");
  // A .. at the root stays at the root.
  EXPECT_EQ(normalised_absolute_path("/../a/../../b/."), "/b");
  EXPECT_EQ(normalised_absolute_path("/a/b/.."), "/a");
}

TEST(TempDirectories, FirstUsableWinsAndNoneUsableNamesEachWithItsError) {
  std::vector<std::string> tried;
  auto attempt = [&](const std::string& directory) {
    tried.push_back(directory);
    // 0 marks a usable directory; any other value is an errno code reported for that directory.
    return directory == "/ok" ? 0 : directory == "/denied" ? EACCES : ENOENT;
  };
  Result<std::string> found = platform::first_usable_directory({"/gone", "/ok", "/denied"}, attempt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), "/ok");
  // The search stops at the first usable directory, so /denied is never tried.
  EXPECT_EQ(tried, (std::vector<std::string>{"/gone", "/ok"}));

  Result<std::string> none = platform::first_usable_directory({"/gone", "/denied"}, attempt);
  ASSERT_FALSE(none.ok());
  // With none usable, every directory is listed in order with its error text and number, joined by
  // semicolons.
  EXPECT_EQ(none.error().to_string(),
            "/gone (No such file or directory (os error 2)); /denied (Permission denied (os error 13))");
}

}  // namespace
