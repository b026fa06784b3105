// Text made safe for XML.
#include "render/flamegraph.h"
#include "render/flamegraph_internal.h"

namespace korvane::report {
namespace flamegraph_detail {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\uFFFD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t valid_sequence_length(std::string_view s) {
  auto byte = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
  auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(byte(1), 0x80, 0xbf) ? 2 : 0;
  if (in(b0, 0xe0, 0xef)) {
    uint8_t lo = b0 == 0xe0 ? 0xa0 : 0x80;
    uint8_t hi = b0 == 0xed ? 0x9f : 0xbf;  // no surrogates
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(b0, 0xf0, 0xf4)) {
    uint8_t lo = b0 == 0xf0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) && in(byte(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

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
    size_t len = valid_sequence_length(text.substr(i));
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

std::string escape_markup(std::string_view clean, bool quote) {
  std::string out;
  out.reserve(clean.size() + 16);
  for (char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quote ? "&quot;" : "\""; break;
      case '\'': out += quote ? "&apos;" : "'"; break;
      // Attribute values would turn these into spaces.
      case '\t': out += quote ? "&#9;" : "\t"; break;
      case '\n': out += quote ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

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

std::string xml_escape(std::string_view text, bool quote) {
  return flamegraph_detail::escape_markup(flamegraph_detail::xml_clean(text), quote);
}

}  // namespace korvane::report
