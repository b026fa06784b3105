#include <gtest/gtest.h>

#include <optional>

#include "python/callstack.h"

namespace korvane {
namespace {

struct Case {
  int32_t index;
  std::optional<uint32_t> line;
};

void expect_lines(const python::Linetable& table, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(table.get_line_number(c.index), c.line) << "index " << c.index;
}

TEST(Linetable, RangesAddTheirLineDeltas) {
  python::Linetable table{{6, 1, 8, 2}, 10};
  expect_lines(table, {{-1, 11}, {0, 11}, {2, 11}, {3, 13}, {6, 13}, {7, 13}, {100, 13}});
}

TEST(Linetable, RangeWithoutLineGivesNothing) {
  python::Linetable table{{4, 1, 2, 0x80, 4, 1}, 10};
  expect_lines(table, {{0, 11}, {1, 11}, {2, std::nullopt}, {3, 12}, {4, 12}, {5, 12}});
  // A table that starts without a line gives nothing before its first range.
  expect_lines(python::Linetable{{2, 0x80, 2, 3}, 1}, {{-1, std::nullopt}, {0, std::nullopt}, {1, 4}});
}

TEST(Linetable, EmptyTableAndTrailingOddByte) {
  expect_lines(python::Linetable{{}, 42}, {{0, 42}, {5, 42}, {-1, 42}});
  expect_lines(python::Linetable{{2, 1, 7}, 1}, {{0, 2}, {9, 2}});
}

TEST(Linetable, LongRangesAndGapsSpanSeveralPairs) {
  // A 300-byte instruction run on one line (254 + 46 bytes), then a jump of
  // 400 lines (127 + 127 + 127 + 19), as CPython writes them.
  python::Linetable table{{254, 5, 46, 0, 0, 127, 0, 127, 0, 127, 2, 19}, 1};
  expect_lines(table, {{0, 6}, {126, 6}, {149, 6}, {150, 406}, {151, 406}});
}

TEST(Linetable, OverflowGivesNothing) {
  expect_lines(python::Linetable{{6, 1}, 10}, {{1073741824, std::nullopt}, {1073741823, 11}});
  // Line arithmetic beyond 32 bits.
  expect_lines(python::Linetable{{2, 1, 2, 1}, INT32_MAX - 1}, {{0, uint32_t(INT32_MAX)}, {1, std::nullopt}});
  // A negative line keeps its bits.
  expect_lines(python::Linetable{{2, 0xFE}, 0}, {{0, uint32_t(-2)}});
}

}  // namespace
}  // namespace korvane
