/*
 * Tests a map from address ranges to values: add records a span with a value, remove cuts a span
 * out of every range it overlaps and reports the value and byte count removed from each, ranges
 * lists what is still held, and size sums the held bytes. Ranges are half-open, so spans that only
 * touch do not overlap.
 */
#include <gtest/gtest.h>

#include "memory/range_map.h"

using korvane::memory::Range;
using korvane::memory::RangeMap;

namespace {

using Removed = std::vector<std::pair<uint32_t, uint64_t>>;
using Held = std::vector<std::pair<Range, uint32_t>>;

// One removal from a single range: the span removed, the ranges left, and the removal report
// expected.
struct RemovalCase {
  const char* name;
  uint64_t start, length;
  Held held_after;
  Removed removed;
};

TEST(RangeMap, RemovalFromOneRangeSplitsAsExpected) {
  const RemovalCase cases[] = {
      {"whole range", 0x1000, 0x2000, {}, {{7, 8192}}},
      {"front", 0x1000, 0x1000, {{{0x2000, 0x3000}, 7}}, {{7, 4096}}},
      {"back", 0x2000, 0x1000, {{{0x1000, 0x2000}, 7}}, {{7, 4096}}},
      {"middle", 0x1800, 0x800, {{{0x1000, 0x1800}, 7}, {{0x2000, 0x3000}, 7}}, {{7, 2048}}},
      {"covers more than the range", 0x0, 0x10000, {}, {{7, 8192}}},
      {"touching before", 0x0, 0x1000, {{{0x1000, 0x3000}, 7}}, {}},
      {"touching after", 0x3000, 0x1000, {{{0x1000, 0x3000}, 7}}, {}},
      {"zero length", 0x1800, 0, {{{0x1000, 0x3000}, 7}}, {}},
  };
  // Each case starts from a fresh map holding [0x1000, 0x3000) with value 7. Worked: "middle"
  // removes 0x800 = 2048 bytes and leaves pieces on both sides.
  for (const auto& c : cases) {
    RangeMap<uint32_t> map;
    map.add(0x1000, 0x2000, 7);
    EXPECT_EQ(map.remove(c.start, c.length), c.removed) << c.name;
    EXPECT_EQ(map.ranges(), c.held_after) << c.name;
  }
}

TEST(RangeMap, RemovalAcrossTwoRangesReportsEachValue) {
  RangeMap<uint32_t> map;
  map.add(0x1000, 0x1000, 1);
  map.add(0x2000, 0x1000, 2);
  // [0x1800, 0x2800) takes the back half of the first range and the front half of the second, 2048
  // bytes each, reported in address order.
  EXPECT_EQ(map.remove(0x1800, 0x1000), (Removed{{1, 2048}, {2, 2048}}));
  EXPECT_EQ(map.ranges(), (Held{{{0x1000, 0x1800}, 1}, {{0x2800, 0x3000}, 2}}));
  // 0x800 + 0x800 bytes remain.
  EXPECT_EQ(map.size(), 0x1000u);
}

// Identical spans are kept as separate entries, and both are reported when removed. A zero-length
// add is not stored.
TEST(RangeMap, SameSpanTwiceIsHeldTwiceAndZeroLengthAddsNothing) {
  RangeMap<uint32_t> map;
  map.add(0x1000, 0x1000, 1);
  map.add(0x1000, 0x1000, 2);
  map.add(0x5000, 0, 3);
  EXPECT_EQ(map.size(), 0x2000u);
  EXPECT_EQ(map.remove(0x1000, 0x1000), (Removed{{1, 4096}, {2, 4096}}));
  EXPECT_TRUE(map.ranges().empty());
}

TEST(RangeMap, RangeIntersection) {
  Range a{0x1000, 0x2000};
  EXPECT_EQ(a.intersection(Range{0x1800, 0x3000}), (Range{0x1800, 0x2000}));
  // Half-open ranges that only touch have an empty intersection, which converts to false.
  EXPECT_FALSE(a.intersection(Range{0x2000, 0x3000}));  // touching
  EXPECT_EQ(Range::from_length(0x1000, 0x10).size(), 0x10u);
}

}  // namespace
