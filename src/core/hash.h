#pragma once
// One streaming, seeded 64-bit hash (four 64-bit seeds) serves function ids,
// callstack fingerprints and the tracker's maps. Its values depend only on the
// seeds and the bytes fed, so they are equal in every process of one build.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct HashSeeds {
  uint64_t k0, k1, k2, k3;
};

class SeededHasher {
 public:
  explicit constexpr SeededHasher(const HashSeeds& s)
      : buffer_(s.k0 ^ 0x243f6a8885a308d3ULL), pad_((s.k1 ^ 0x13198a2e03707344ULL) | 1), extra0_(s.k2), extra1_(s.k3) {}

  void write_u64(uint64_t x) { buffer_ = fold(buffer_ ^ x, MULTIPLE); }
  void write_u32(uint32_t x) { write_u64(x); }
  void write_i32(int32_t x) { write_u64(uint64_t(uint32_t(x))); }
  void write_u8(uint8_t x) { write_u64(x); }

  void write_bytes(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    buffer_ = (buffer_ + len) * MULTIPLE;
    while (len >= 16) {
      uint64_t a, b;
      memcpy(&a, p, 8);
      memcpy(&b, p + 8, 8);
      large_update(a, b);
      p += 16;
      len -= 16;
    }
    if (len >= 8) {
      uint64_t a, b;
      memcpy(&a, p, 8);
      memcpy(&b, p + len - 8, 8);
      large_update(a, b);
    } else if (len > 0) {
      uint64_t a = 0, b = 0;
      if (len >= 4) {
        uint32_t x, y;
        memcpy(&x, p, 4);
        memcpy(&y, p + len - 4, 4);
        a = x;
        b = y;
      } else {
        a = p[0];
        b = (uint64_t(p[len / 2]) << 8) | p[len - 1];
      }
      large_update(a, b);
    }
  }
  // Text is hashed as its bytes and a terminator, so ("ab","c") != ("a","bc").
  void write_str(std::string_view s) {
    write_bytes(s.data(), s.size());
    write_u8(0xff);
  }

  // `pad_` is odd: a zero pad would fold every input to the same value.
  uint64_t finish() const {
    unsigned rot = unsigned(buffer_ & 63);
    uint64_t x = fold(buffer_, pad_);
    return (x << rot) | (x >> ((64 - rot) & 63));
  }

 private:
  static constexpr uint64_t MULTIPLE = 6364136223846793005ULL;
  static uint64_t fold(uint64_t a, uint64_t b) {
    __uint128_t r = __uint128_t(a) * b;
    return uint64_t(r) ^ uint64_t(r >> 64);
  }
  void large_update(uint64_t a, uint64_t b) {
    uint64_t combined = fold(a ^ extra0_, b ^ extra1_);
    buffer_ = ((buffer_ + pad_) ^ combined);
    buffer_ = (buffer_ << 23) | (buffer_ >> 41);
  }

  uint64_t buffer_, pad_, extra0_, extra1_;
};

// What PYTHONHASHSEED says: nothing (random seeds; unset, "random" or not
// valid UTF-8), a seed (a decimal signed 64-bit integer, bits taken as
// unsigned), or invalid (anything else, the empty value included).
struct HashSeedSetting {
  bool invalid = false;
  std::optional<uint64_t> seed;
  std::string raw;
};
HashSeedSetting parse_hash_seed(const char* value);
// (s, s+1, s+2, s+3) for a seed, random seeds for nothing; panics when invalid.
HashSeeds hashmap_seeds_from(const HashSeedSetting& setting);

// Seeds for hash maps: PYTHONHASHSEED-derived (s, s+1, s+2, s+3) when it holds
// a decimal integer, random otherwise; an unparsable value panics on first use.
HashSeeds new_hashmap_seeds();
// Random seeds of their own (the runtime sample counts).
HashSeeds random_hash_seeds();

}  // namespace korvane
