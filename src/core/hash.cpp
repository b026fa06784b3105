#include "core/hash.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/checked.h"
#include "core/panic.h"
#include "platform/random.h"

namespace korvane {

namespace {
// PYTHONHASHSEED, read once per process (a forked child inherits it).
struct HashSeedSetting {
  bool invalid = false;
  std::optional<uint64_t> seed;
  std::string raw;
};

HashSeedSetting read_hash_seed() {
  HashSeedSetting out;
  const char* value = getenv("PYTHONHASHSEED");
  if (value == nullptr) return out;
  std::string_view text(value);
  if (text == "random") return out;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  int64_t parsed = 0;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), parsed);
  if (!all_digits || ec != std::errc() || ptr != text.data() + text.size()) {
    out.invalid = true;
    out.raw = std::string(text);
    return out;
  }
  out.seed = uint64_t(parsed);
  return out;
}

const HashSeedSetting& hash_seed() {
  static const HashSeedSetting* setting = new HashSeedSetting(read_hash_seed());
  return *setting;
}
}  // namespace

HashSeeds random_hash_seeds() {
  HashSeeds s{};
  platform::fill_random(&s, sizeof s);
  return s;
}

HashSeeds new_hashmap_seeds() {
  const HashSeedSetting& setting = hash_seed();
  if (setting.invalid) {
    panic("called `Result::unwrap()` on an `Err` value: invalid PYTHONHASHSEED " + setting.raw);
  }
  if (!setting.seed) return random_hash_seeds();
  uint64_t s = *setting.seed;
  return HashSeeds{s, checked_add<uint64_t>(s, 1), checked_add<uint64_t>(s, 2), checked_add<uint64_t>(s, 3)};
}

}  // namespace korvane
