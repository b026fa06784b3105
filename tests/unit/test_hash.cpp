/*
 * Tests the parsing of a hash-seed setting into a seed and an invalid flag, and the four map seeds
 * derived from it. It checks fresh random seeds for each map when the setting is unset, panics on
 * invalid or overflowing settings, and that the seeded hasher keeps text boundaries.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/panic.h"

namespace korvane {
namespace {

// Negative values wrap to 2^64 minus their magnitude, and the signed 64-bit range is the limit.
// Null, "random" and non-UTF-8 text give no seed without being invalid.
TEST(HashSeed, ParsesThePythonHashSeedTable) {
  struct Case {
    const char* value;
    bool invalid;
    std::optional<uint64_t> seed;
  };
  const Case cases[] = {
      {nullptr, false, std::nullopt},
      {"random", false, std::nullopt},
      {"\xff\xfe", false, std::nullopt},      // not valid UTF-8: as unset
      {"\xed\xa0\x80", false, std::nullopt},  // an encoded surrogate is not valid either
      {"0", false, 0},
      {"42", false, 42},
      {"+7", false, 7},
      {"-5", false, uint64_t(-5)},
      {"9223372036854775807", false, uint64_t(INT64_MAX)},
      {"-9223372036854775808", false, uint64_t(INT64_MIN)},
      {"9223372036854775808", true, std::nullopt},
      {"", true, std::nullopt},
      {"Random", true, std::nullopt},
      {" 1", true, std::nullopt},
      {"1 ", true, std::nullopt},
      {"+", true, std::nullopt},
      {"+-1", true, std::nullopt},
      {"0x10", true, std::nullopt},
      {"\xc3\xa9", true, std::nullopt},  // valid UTF-8, not a number
  };
  for (const Case& c : cases) {
    HashSeedSetting setting = parse_hash_seed(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(setting.invalid, c.invalid);
    EXPECT_EQ(setting.seed, c.seed);
  }
}

// k0 to k3 are the seed and the next three. For -5 that makes k3 equal to 2^64 - 5 + 3 = 2^64 - 2.
TEST(HashSeed, SeedsAreTheValueAndTheNextThree) {
  HashSeeds zero = hashmap_seeds_from(parse_hash_seed("0"));
  EXPECT_EQ(zero.k0, 0u);
  EXPECT_EQ(zero.k1, 1u);
  EXPECT_EQ(zero.k2, 2u);
  EXPECT_EQ(zero.k3, 3u);
  HashSeeds minus_five = hashmap_seeds_from(parse_hash_seed("-5"));
  EXPECT_EQ(minus_five.k0, uint64_t(-5));
  EXPECT_EQ(minus_five.k3, uint64_t(-2));
}

TEST(HashSeed, RandomSeedsDifferPerMap) {
  HashSeedSetting unset = parse_hash_seed(nullptr);
  HashSeeds a = hashmap_seeds_from(unset), b = hashmap_seeds_from(unset);
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3);
}

TEST(HashSeed, InvalidValueAndOverflowPanic) {
  EXPECT_THROW(hashmap_seeds_from(parse_hash_seed("abc")), Panic);
  EXPECT_THROW(hashmap_seeds_from(parse_hash_seed("-2")), Panic);  // 2^64 - 2 + 3 overflows
  // 2^64 - 4 + 3 = 2^64 - 1 still fits.
  EXPECT_NO_THROW(hashmap_seeds_from(parse_hash_seed("-4")));
}

// Both hashers are fed "abc", but split differently, so equal hashes would mean the boundaries
// were lost.
TEST(SeededHasher, TextBoundariesMatter) {
  HashSeeds seeds{1, 2, 3, 4};
  SeededHasher a(seeds), b(seeds);
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace korvane
