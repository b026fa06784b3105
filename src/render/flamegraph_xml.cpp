// Text made safe for XML.
#include "render/flamegraph.h"
#include "render/flamegraph_internal.h"
#include "core/escape.h"
#include "core/utf8.h"

namespace korvane::render {
namespace flamegraph_detail {
namespace {

// A one-byte sequence is forbidden when it is a control byte below 0x20 other than tab, newline or
// carriage return. Longer sequences are forbidden only when they are U+FFFE or U+FFFF.
bool forbidden_in_xml(std::string_view sequence) {
  if (sequence.size() == 1) {
    auto c = uint8_t(sequence[0]);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  }
  return sequence == "\uFFFE" || sequence == "\uFFFF";
}

bool is_continuation(char c) { return (uint8_t(c) & 0xc0) == 0x80; }

}  // namespace

std::string xml_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, len);
    if (!forbidden_in_xml(sequence)) out += sequence;
    i += len;
  }
  return out;
}

// Counts code points by skipping continuation bytes and records where code point max_chars - 1
// starts, so the cut never splits a character. With max_chars 5, "abcdef" becomes "abc.." and
// "abcde" stays whole.
std::string truncate_label(std::string_view clean, size_t max_chars) {
  if (max_chars < 3) return {};
  size_t chars = 0;
  size_t cut = 0;  // byte offset after max_chars - 2 code points
  for (size_t i = 0; i < clean.size(); ++i) {
    if (is_continuation(clean[i])) continue;
    if (chars == max_chars - 2) cut = i;
    if (++chars > max_chars) return std::string(clean.substr(0, cut)) + "..";
  }
  return std::string(clean);
}

}  // namespace flamegraph_detail

// The text is cleaned before it is escaped, so invalid bytes and forbidden characters never reach
// the escaper.
std::string xml_escape(std::string_view text, bool quote) {
  return escape::xml(flamegraph_detail::xml_clean(text), quote);
}

}  // namespace korvane::render
