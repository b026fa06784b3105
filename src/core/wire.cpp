#include "core/wire.h"
#include "core/utf8.h"

namespace korvane::wire {

// Validates UTF-8 and words the first error like the decoder's reference
// texts: the length of the invalid sequence and the count of valid bytes
// before it, or an incomplete sequence at the end.
std::optional<std::string> utf8_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Sequence seq = read_utf8_sequence(s, i);
    if (seq.fault == Utf8Fault::incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (seq.fault == Utf8Fault::invalid) {
      return "invalid utf-8 sequence of " + std::to_string(seq.length) + " bytes from index " + std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

}  // namespace korvane::wire
