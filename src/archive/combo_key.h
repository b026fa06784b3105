#pragma once
// The per-job archive key ("combo key"): the 32-byte cipher key followed by
// the 7-byte nonce prefix, as 52 characters of standard base64 without
// padding. It is handed to the caller only; decoded copies wipe themselves.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane::archive {

inline constexpr size_t CIPHER_KEY_LEN = 32;
inline constexpr size_t NONCE_PREFIX_LEN = 7;

struct ComboKey {
  std::array<uint8_t, CIPHER_KEY_LEN> key{};
  std::array<uint8_t, NONCE_PREFIX_LEN> nonce_prefix{};

  ComboKey() = default;
  ComboKey(const ComboKey&) = default;
  ComboKey& operator=(const ComboKey&) = default;
  ~ComboKey();
};

std::string generate_combo_key();
// Errors: the base64 reader's message, or "Key is too short" below 39 bytes.
// Bytes after the 39th are ignored.
Result<ComboKey> decode_combo_key(std::string_view text);

// Overwrites a string's bytes (a key text that is no longer needed).
void wipe(std::string& text);

}  // namespace korvane::archive
