/*
 * Creates, decodes and erases combo keys with libsodium. generate_combo_key draws 39 random bytes
 * and encodes them as unpadded standard base64. decode_combo_key parses such text back into a
 * ComboKey's key and nonce prefix. Every temporary buffer that held key material is zeroed with
 * sodium_memzero before it is released.
 */
#include "archive/combo_key.h"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/random.h"

namespace korvane::archive {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Names the first byte that is not base64, for a readable error.
Error base64_error(std::string_view text) {
  // This runs only after libsodium rejected the text, so it scans again: the first byte that is
  // neither in the alphabet nor '=' is reported with its value and offset; if there is none, the
  // length must be at fault.
  for (size_t i = 0; i < text.size(); ++i) {
    if (ALPHABET.find(text[i]) == std::string_view::npos && text[i] != '=') {
      return Error(fmt::format("Invalid symbol {}, offset {}.", uint8_t(text[i]), i));
    }
  }
  return Error("Invalid input length.");
}

// Trailing padding is accepted (but never needed for a 52-character key).
std::string_view strip_padding(std::string_view text) {
  // At most two '=' are removed, the most base64 padding can have; a third remains and makes
  // decoding fail.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  return text;
}

}  // namespace

ComboKey::~ComboKey() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

std::string generate_combo_key() {
  uint8_t raw[CIPHER_KEY_LEN + NONCE_PREFIX_LEN];
  platform::fill_random(raw, CIPHER_KEY_LEN);
  platform::fill_random(raw + CIPHER_KEY_LEN, NONCE_PREFIX_LEN);
  // ENCODED_LEN counts the terminating NUL, so `text` is a C string for the std::string
  // constructor: 39 bytes give 52 characters plus NUL.
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  std::string out(text);
  sodium_memzero(raw, sizeof raw);
  sodium_memzero(text, sizeof text);
  return out;
}

Result<ComboKey> decode_combo_key(std::string_view text) {
  std::string_view body = strip_padding(text);
  // The buffer is sized from the body: 52 characters give 52 / 4 * 3 + 3 = 42 bytes, room for the
  // 39 decoded.
  std::string raw(body.size() / 4 * 3 + 3, '\0');
  size_t raw_len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), body.data(), body.size(),
                             nullptr, &raw_len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // Given an end pointer, libsodium can stop at a bad character without failing, so the whole body
  // must also have been consumed.
  if (rc != 0 || end != body.data() + body.size()) {
    wipe(raw);
    return base64_error(text);
  }
  if (raw_len < CIPHER_KEY_LEN + NONCE_PREFIX_LEN) {
    wipe(raw);
    return Error("Key is too short");
  }
  ComboKey key;
  std::copy_n(raw.data(), CIPHER_KEY_LEN, key.key.begin());
  std::copy_n(raw.data() + CIPHER_KEY_LEN, NONCE_PREFIX_LEN, key.nonce_prefix.begin());
  wipe(raw);
  return key;
}

}  // namespace korvane::archive
