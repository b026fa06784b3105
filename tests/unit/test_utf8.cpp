#include <gtest/gtest.h>

#include "core/utf8.h"
#include "core/wire.h"

namespace korvane {
namespace {

// Every reader of UTF-8 in the library goes through these; the cases are the
// ones where hand-written checkers used to disagree.
TEST(Utf8, StrictCheckAndLossyTextAgree) {
  struct Case {
    const char* what;
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
    std::optional<std::string> wire_error;
  };
  const Case cases[] = {
      {"ascii", "abc", true, "abc", std::nullopt},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", std::nullopt},
      {"overlong two bytes", "a\xC0\xAF", false, "a\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong three bytes", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead above F4", "\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated at the end", "ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD",
       "incomplete utf-8 byte sequence from index 2"},
      {"cut by another character", "\xE2\x82z", false, "\xEF\xBF\xBD\xEF\xBF\xBDz",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"stray continuation", "\x80x", false, "\xEF\xBF\xBDx", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_EQ(wire::utf8_error(c.bytes), c.wire_error);
  }
}

// The check skips ASCII a word at a time: a character or a fault at any
// offset of a long ASCII run, and at its end, is still read.
TEST(Utf8, CheckSeesEveryOffsetOfLongAsciiRuns) {
  for (size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    std::string text(20, 'a');
    EXPECT_TRUE(is_valid_utf8(std::string(text).insert(at, "\xC3\xA9")));
    EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\x80")));
    EXPECT_FALSE(is_valid_utf8(text.substr(0, at) + "\xE2\x82"));
  }
}

TEST(Utf8, ReadsCodePoints) {
  Utf8Sequence seq = read_utf8_sequence("x\xF0\x9F\x98\x80", 1);
  EXPECT_EQ(seq.fault, Utf8Fault::none);
  EXPECT_EQ(seq.length, 4u);
  EXPECT_EQ(seq.code_point, 0x1F600u);
}

}  // namespace
}  // namespace korvane
