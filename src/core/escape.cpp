/*
 * Every escaper walks the text byte by byte through append_escaped, whose callback either appends
 * a replacement and claims the byte or leaves it to be copied unchanged. No callback claims a byte
 * of 0x80 or above, so UTF-8 sequences pass through intact. JSON and trace quoting share the
 * backslash escapes and differ only in how the remaining control bytes are written.
 */
#include "core/escape.h"

#include <fmt/format.h>

namespace korvane::escape {

namespace {

// Copies `text`, letting `escape` append a replacement for the bytes it
// takes (it returns whether it took the byte).
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  // Escapes only lengthen the text, so the input's length is a lower bound for the growth.
  out.reserve(out.size() + text.size());
  for (char c : text) {
    if (!escape(out, static_cast<unsigned char>(c))) out += c;
  }
}

// Only bytes below 0x20; DEL (0x7f) is not counted here.
bool is_control(unsigned char c) { return c < 0x20; }

// The backslash escapes JSON and the trace text share.
bool backslash_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

}  // namespace

void append_html(std::string& out, std::string_view text) {
  append_escaped(out, text, [](std::string& o, unsigned char c) {
    switch (c) {
      case '&': o += "&amp;"; return true;
      case '<': o += "&lt;"; return true;
      case '>': o += "&gt;"; return true;
      case '"': o += "&quot;"; return true;
      case '\'': o += "&#x27;"; return true;
      default: return false;
    }
  });
}

std::string html(std::string_view text) {
  std::string out;
  append_html(out, text);
  return out;
}

std::string xml(std::string_view text, bool attribute) {
  std::string out;
  append_escaped(out, text, [attribute](std::string& o, unsigned char c) {
    switch (c) {
      case '&': o += "&amp;"; return true;
      case '<': o += "&lt;"; return true;
      case '>': o += "&gt;"; return true;
      // Outside an attribute value, quotes need no escaping and are copied as they are.
      case '"': o += attribute ? "&quot;" : "\""; return true;
      case '\'': o += attribute ? "&apos;" : "'"; return true;
      // Attribute values would turn these into spaces.
      case '\t': o += attribute ? "&#9;" : "\t"; return true;
      case '\n': o += attribute ? "&#10;" : "\n"; return true;
      // Carriage return is escaped in text as well as in attributes, since XML parsers turn a raw
      // CR into a line feed.
      case '\r': o += "&#13;"; return true;
      default: return false;
    }
  });
  return out;
}

std::string css_string(std::string_view text) {
  std::string out;
  append_escaped(out, text, [](std::string& o, unsigned char c) {
    switch (c) {
      case '\\': o += "\\\\"; return true;
      case '"': o += "\\\""; return true;
      // Line breaks are dropped, not escaped: "a\nb" becomes "ab".
      case '\n':
      case '\r': return true;
      default: return false;
    }
  });
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, [](std::string& o, unsigned char c) {
    if (backslash_escape(o, c)) return true;
    if (!is_control(c)) return false;
    o += fmt::format("\\u{:04x}", c);
    return true;
  });
  out += '"';
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, [](std::string& o, unsigned char c) {
    if (backslash_escape(o, c)) return true;
    // NUL gets the short form \0 ahead of the general control case.
    if (c == '\0') {
      o += "\\0";
      return true;
    }
    if (!is_control(c) && c != 0x7f) return false;
    o += fmt::format("\\u{{{:x}}}", c);
    return true;
  });
  out += "\"";
  return out;
}

}  // namespace korvane::escape
