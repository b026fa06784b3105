#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane {

// The one strict UTF-8 reader of the library: no overlong forms, no
// surrogates, nothing above U+10FFFF.

enum class Utf8Fault { none, invalid, incomplete };

// What stands at one position of a text. For a well-formed character:
// its length and code point. For an invalid sequence: the count of bytes
// that belong to it (the lead byte and the continuation bytes accepted before
// the first wrong one). For a sequence cut short by the end of the text: the
// bytes that are there.
struct Utf8Sequence {
  Utf8Fault fault = Utf8Fault::none;
  size_t length = 0;
  uint32_t code_point = 0;
};

inline Utf8Sequence read_utf8_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return {Utf8Fault::none, 1, lead};
  size_t width = lead >= 0xC2 && lead <= 0xDF   ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
  if (width == 0) return {Utf8Fault::invalid, 1};
  // The second byte has a narrower range after some leads: that rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  uint32_t cp = lead & (0xFF >> (width + 1));
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {Utf8Fault::incomplete, k};
    uint8_t c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {Utf8Fault::invalid, k};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {Utf8Fault::none, width, cp};
}

// Length of the well-formed character at `i`, or 0.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  Utf8Sequence seq = read_utf8_sequence(s, i);
  return seq.fault == Utf8Fault::none ? seq.length : 0;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, most of any text here, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == s.size()) break;
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Appends the text with every byte that does not start a well-formed
// character replaced by U+FFFD.
inline void append_lossy_utf8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += REPLACEMENT_CHARACTER;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy_utf8(out, s);
  return out;
}

// Appends one code point as UTF-8; a lone surrogate is not text and becomes
// U+FFFD.
inline void append_utf8(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvane
