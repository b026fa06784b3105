/*
 * Turns PYTHONHASHSEED into hash seeds. parse_hash_seed classifies the raw value,
 * hashmap_seeds_from derives four consecutive seeds or draws random ones, and new_hashmap_seeds
 * applies this to the variable, read once per process and kept.
 */
#include "core/hash.h"
#include "core/utf8.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/checked.h"
#include "core/panic.h"
#include <random>

namespace korvane {

HashSeedSetting parse_hash_seed(const char* value) {
  HashSeedSetting out;
  if (value == nullptr) return out;
  std::string_view text(value);
  // Both a value that is not UTF-8 and "random" mean random seeds, not an error.
  if (!is_valid_utf8(text) || text == "random") return out;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  // Only an optional sign followed by ASCII digits passes, so "", "+", " 5" and "5x" are all
  // invalid.
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  int64_t parsed = 0;
  std::errc ec = std::errc::invalid_argument;
  if (all_digits) {
    // from_chars takes a leading '-' but not a '+'.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto result = std::from_chars(begin, text.data() + text.size(), parsed);
    // A value outside int64 range gives result_out_of_range and is invalid; for example,
    // "9223372036854775808" is rejected.
    ec = result.ptr == text.data() + text.size() ? result.ec : std::errc::invalid_argument;
  }
  if (ec != std::errc()) {
    out.invalid = true;
    out.raw = std::string(text);
    return out;
  }
  // A negative seed keeps its two's-complement bits: "-1" gives 0xffffffffffffffff.
  out.seed = uint64_t(parsed);
  return out;
}

HashSeeds hashmap_seeds_from(const HashSeedSetting& setting) {
  if (setting.invalid) {
    panic("called `Result::unwrap()` on an `Err` value: invalid PYTHONHASHSEED " + setting.raw);
  }
  if (!setting.seed) return random_hash_seeds();
  uint64_t s = *setting.seed;
  // s+1 to s+3 go through checked_add, so seed "-1" (2^64-1) panics in the debug build and wraps
  // to 0, 1, 2 in release.
  return HashSeeds{s, checked_add<uint64_t>(s, 1), checked_add<uint64_t>(s, 2), checked_add<uint64_t>(s, 3)};
}

namespace {
const HashSeedSetting& hash_seed() {
  // Read raw with getenv so that parse_hash_seed does its own UTF-8 check; parsed once and never
  // freed.
  static const HashSeedSetting* setting = new HashSeedSetting(parse_hash_seed(getenv("PYTHONHASHSEED")));
  return *setting;
}
}  // namespace

HashSeeds random_hash_seeds() {
  // The standard device reads the kernel's random source; only seeds are
  // drawn from it, so its cost does not matter.
  std::random_device device;
  // Two draws fill one seed, the first as the high half.
  auto draw = [&device] { return (uint64_t(device()) << 32) | device(); };
  return HashSeeds{draw(), draw(), draw(), draw()};
}

HashSeeds new_hashmap_seeds() { return hashmap_seeds_from(hash_seed()); }

}  // namespace korvane
