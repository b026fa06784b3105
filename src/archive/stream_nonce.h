#pragma once
// The nonce of segment `counter`: prefix, big-endian counter, last-chunk flag.
#include <array>
#include <cstdint>
#include <cstring>

#include "archive/combo_key.h"

namespace korvane::archive {

using StreamNonce = std::array<uint8_t, 12>;

inline StreamNonce stream_nonce(const ComboKey& key, uint32_t counter, bool last) {
  StreamNonce nonce{};
  std::memcpy(nonce.data(), key.nonce_prefix.data(), NONCE_PREFIX_LEN);
  nonce[7] = uint8_t(counter >> 24);
  nonce[8] = uint8_t(counter >> 16);
  nonce[9] = uint8_t(counter >> 8);
  nonce[10] = uint8_t(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace korvane::archive
