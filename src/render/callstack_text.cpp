/*
 * Turns callstacks into folded-stack text: each frame is looked up through the function-location
 * reader and printed as "file:line (function)", with frames joined by the separator. With
 * post-processing, each frame also gets its source line from the line cacher, escaped so that
 * spaces and semicolons cannot split the folded format. want_source_lines names the same
 * (filename, line) pairs to the cacher, which callstack_as_string later reads through its const
 * reference.
 */
#include "render/callstack_text.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace korvane::render {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The last UTF-8 character of a non-empty text and its length in bytes; a
// stray byte counts as a one-byte non-space character.
std::pair<char32_t, size_t> last_char(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (uint8_t(s[start]) & 0xc0) == 0x80) --start;
  Utf8Sequence seq = read_utf8_sequence(s, start);
  // A decode fault, or a sequence that does not end exactly at the text's end, counts as one
  // non-space byte, so trimming stops there.
  if (seq.fault != Utf8Fault::none || seq.length != s.size() - start) return {0xfffd, 1};
  return {seq.code_point, seq.length};
}

// Unicode white space at the end, the line end included.
std::string_view trim_trailing_whitespace(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = last_char(s);
    if (!is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string escape_source_line(std::string_view line) {
  line = trim_trailing_whitespace(line);
  std::string out;
  // Only a guess: each escape is three UTF-8 bytes, so "a b;" grows from 4 to 8 bytes and a tab
  // becomes 24.
  out.reserve(line.size() * 2);
  for (char c : line) {
    switch (c) {
      case ' ': out += ESCAPED_SPACE; break;
      case '\t':
        for (int i = 0; i < 8; ++i) out += ESCAPED_SPACE;
        break;
      case ';': out += ESCAPED_SEMICOLON; break;
      default: out += c;
    }
  }
  // The escapes themselves are not white space, so this second pass cannot remove escaped spaces
  // or tabs.
  out.resize(trim_trailing_whitespace(out).size());
  return out;
}

std::string callstack_as_string(const python::Callstack& callstack, bool post_process,
                                const python::ReadFunctionLocations& reader, std::string_view separator,
                                const LineCacher& line_cacher) {
  // An empty callstack renders as the fixed marker, never as an empty string.
  if (callstack.calls.empty()) return std::string(NO_PYTHON_STACK);
  std::string out;
  bool first = true;
  for (const python::CallSiteId& call : callstack.calls) {
    auto location = reader.get_function_and_filename_and_display_filename(call.function);
    uint32_t line = call.line_number.get_line_number();
    // The separator goes only between frames, never before the first or after the last.
    if (!first) out += separator;
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{} ({})", location.display_filename, line, location.function);
    if (post_process) {
      out += ';';
      out += SOURCE_LINE_MARK;
      out += escape_source_line(line_cacher.get_source_line(location.filename, line));
    }
  }
  return out;
}

void want_source_lines(const python::Callstack& callstack, const python::ReadFunctionLocations& reader,
                       LineCacher& line_cacher) {
  for (const python::CallSiteId& call : callstack.calls) {
    auto location = reader.get_function_and_filename_and_display_filename(call.function);
    line_cacher.want(location.filename, call.line_number.get_line_number());
  }
}

}  // namespace korvane::render
