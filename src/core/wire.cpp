#include "core/wire.h"

namespace korvane::wire {

// Validates UTF-8 and words the first error like the decoder's reference
// texts: the length of the invalid sequence and the count of valid bytes
// before it, or an incomplete sequence at the end.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  auto invalid = [&](size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(1);
    // Second byte has a narrower range for some leads.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return incomplete();
    if (b[i + 1] < lo || b[i + 1] > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace korvane::wire
