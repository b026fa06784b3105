#pragma once
// The escapers of the texts the library writes into a format: each replaces
// the characters its format reserves and copies every other byte.
#include <string>
#include <string_view>

namespace korvane::escape {

// HTML text and attribute values: exactly & < > " and '.
void append_html(std::string& out, std::string_view text);
std::string html(std::string_view text);

// XML markup of text that holds only characters XML allows (the flamegraph
// renderer cleans it first): & < >, and in an attribute value (`attribute`)
// also the quotes and the tabs and line ends that the value would lose.
std::string xml(std::string_view text, bool attribute);

// A CSS string's content: backslash and quote escaped, line breaks dropped.
std::string css_string(std::string_view text);

// A JSON string, quotes included.
std::string json_string(std::string_view text);

// The state thread's trace text of a string, quotes included: \" \\ \n \r
// \t \0, other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace korvane::escape
