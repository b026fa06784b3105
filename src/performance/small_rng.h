#pragma once
// The timeline stores' generator, seeded by the system.
#include <cstdint>

#include "core/small_rng.h"
#include "platform/random.h"

namespace korvane::performance {

using korvane::SmallRng;

inline SmallRng system_seeded_rng() {
  uint64_t seed = 0;
  platform::fill_random(&seed, sizeof(seed));
  return SmallRng(seed);
}

}  // namespace korvane::performance
