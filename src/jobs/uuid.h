#pragma once
// 128-bit ids of the backend: parsed from the four usual text forms and
// always written in the hyphenated lower-case form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane::jobs {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  bool operator==(const Uuid&) const = default;
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
};

// Accepts 32 digits, the hyphenated form, the hyphenated form in braces and
// the hyphenated form behind "urn:uuid:". Digits may be of either case.
// On failure returns the reason as text.
Result<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace korvane::jobs
