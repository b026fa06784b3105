#pragma once
// The timeline stores' generator: one machine word of state, copied by value
// so that every key of a slice can start its pick from the same state.
#include <cstddef>
#include <cstdint>

#include "platform/random.h"

namespace korvane::performance {

class SmallRng {
 public:
  explicit constexpr SmallRng(uint64_t seed) : state_(seed) {}
  static SmallRng from_os() {
    uint64_t seed = 0;
    platform::fill_random(&seed, sizeof(seed));
    return SmallRng(seed);
  }

  // splitmix64
  uint64_t next_u64() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0. The bias of the multiply-shift is below 2^-50
  // for the lengths drawn here.
  size_t below(size_t n) { return size_t((__uint128_t(next_u64()) * n) >> 64); }

  bool operator==(const SmallRng&) const = default;

 private:
  uint64_t state_;
};

}  // namespace korvane::performance
