#pragma once
// A small generator (splitmix64): one machine word of state, no lock, no
// allocation, a handful of instructions a draw. Copied by value where a
// pick must be repeatable.
#include <cstddef>
#include <cstdint>

namespace korvane {

class SmallRng {
 public:
  constexpr SmallRng() = default;
  explicit constexpr SmallRng(uint64_t seed) : state_(seed) {}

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
  uint64_t state_ = 0;
};

}  // namespace korvane
