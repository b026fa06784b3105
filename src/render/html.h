#pragma once
// Escaping for text interpolated into HTML: exactly & < > " and '.
#include <string>
#include <string_view>

namespace korvane::render {

void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

}  // namespace korvane::render
