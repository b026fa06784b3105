/*
 * Turns backend ids from their 32-digit, hyphenated, braced and urn text forms into 16 bytes, and
 * writes them back in the hyphenated lower-case form. parse_uuid picks the form by the text's
 * length alone. It hands the three hyphenated forms to parse_hyphenated with an offset, so every
 * error names a 1-based position in the caller's whole text. Failures come back as a text reason.
 */
#include "jobs/uuid.h"

#include <fmt/format.h>

namespace korvane::jobs {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("`{}`", c);
  return fmt::format("byte 0x{:02x}", u);
}

// `text` is exactly 36 characters; `offset` turns indexes into 1-based positions of the whole input.
Result<Uuid, std::string> parse_hyphenated(std::string_view text, size_t offset) {
  // Group 0 ends at index 8, groups 1 to 3 at 13, 18 and 23. The final 36 is never reached inside
  // the loop, so `group` stops at 4 and the array is never read past its end.
  static constexpr size_t GROUP_ENDS[] = {8, 13, 18, 23, 36};
  Uuid out;
  size_t digit = 0;
  size_t group = 0;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    // A character that is not a hyphen where a hyphen belongs. When it is a digit, the group ran
    // long: "123456789-…" finds `9` at index 8 and reports group 0 with more than 8 digits.
    if (i == GROUP_ENDS[group]) {
      if (c != '-') {
        if (hex_value(c) < 0) {
          return fmt::format("invalid character: expected [0-9a-fA-F-], found {} at {}", describe_char(c), i + offset);
        }
        return fmt::format("invalid group length in group {}: expected {} digits, found more", group,
                           group == 0 ? 8 : 4);
      }
      ++group;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      // A hyphen before its group's end means the group ran short: "1234567-…" reports group 0
      // with a hyphen at position 8 (index 7 plus offset 1).
      if (c == '-') {
        return fmt::format("invalid group length in group {}: found a hyphen at {}", group, i + offset);
      }
      return fmt::format("invalid character: expected [0-9a-fA-F-], found {} at {}", describe_char(c), i + offset);
    }
    // Two digits make one byte. An even digit assigns the high nibble, which also clears whatever
    // was there before; the odd digit after it ORs in the low nibble. The four hyphens leave
    // exactly 32 digits, which fill all 16 bytes.
    if (digit % 2 == 0) {
      out.bytes[digit / 2] = uint8_t(v << 4);
    } else {
      out.bytes[digit / 2] |= uint8_t(v);
    }
    ++digit;
  }
  return out;
}

}  // namespace

std::string Uuid::to_string() const {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0xf];
  }
  return out;
}

Result<Uuid, std::string> parse_uuid(std::string_view text) {
  static constexpr std::string_view URN_PREFIX = "urn:uuid:";
  switch (text.size()) {
    case 32: {
      Uuid out;
      for (size_t i = 0; i < 32; ++i) {
        int v = hex_value(text[i]);
        if (v < 0) {
          return fmt::format("invalid character: expected [0-9a-fA-F], found {} at {}", describe_char(text[i]), i + 1);
        }
        if (i % 2 == 0) {
          out.bytes[i / 2] = uint8_t(v << 4);
        } else {
          out.bytes[i / 2] |= uint8_t(v);
        }
      }
      return out;
    }
    case 36: return parse_hyphenated(text, 1);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::string("invalid character: expected a braced UUID of the form {8-4-4-4-12}");
      }
      // Offset 2, because the hyphenated text starts at the second character of the input.
      return parse_hyphenated(text.substr(1, 36), 2);
    case 45:
      if (text.substr(0, URN_PREFIX.size()) != URN_PREFIX) {
        return std::string("invalid character: expected the prefix `urn:uuid:`");
      }
      // Offset 10: the 9-character prefix, plus 1 to make the position 1-based.
      return parse_hyphenated(text.substr(URN_PREFIX.size()), URN_PREFIX.size() + 1);
    default:
      return fmt::format(
          "invalid length: expected length 32 for simple format, 36 for hyphenated, "
          "38 for braced or 45 for urn format, found {}",
          text.size());
  }
}

}  // namespace korvane::jobs
