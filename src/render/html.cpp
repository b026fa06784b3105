/*
 * Replaces & < > " and ' byte by byte and leaves every other byte, UTF-8 sequences included,
 * unchanged. html_escape reserves the input's size and appends through append_html_escaped.
 */
#include "render/html.h"

namespace korvane::render {

void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

}  // namespace korvane::render
