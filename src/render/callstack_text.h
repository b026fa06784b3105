#pragma once
// Callstacks as folded-stack text: frames outermost first, joined by a
// separator; for SVG graphs each frame is followed by its escaped source line.
#include <string>
#include <string_view>

#include "python/function_locations.h"
#include "python/callstack.h"
#include "render/linecache.h"

namespace korvane::render {

inline constexpr std::string_view NO_PYTHON_STACK = "[No Python stack]";

// Source-line escapes, undone after rendering (see flamegraph_prep.h).
inline constexpr std::string_view SOURCE_LINE_MARK = "\u2800";  // starts a source-line frame
inline constexpr std::string_view ESCAPED_SPACE = "\u12e4";     // one per space, eight per tab
inline constexpr std::string_view ESCAPED_SEMICOLON = "\uff1b";

// The escaped form of one source line: trailing whitespace removed, spaces and
// tabs to U+12E4 (one and eight), ";" to U+FF1B, trailing whitespace removed.
std::string escape_source_line(std::string_view line);

// The text of a cleaned callstack (every line a LineNumber; a BytecodeIndex
// panics). Frame: "file:line (function)", with `post_process` followed by
// ";" U+2800 and the escaped source line.
std::string callstack_as_string(const python::Callstack& callstack, bool post_process,
                                const python::ReadFunctionLocations& reader, std::string_view separator,
                                const LineCacher& line_cacher);

// Names to `line_cacher` the source line of every frame of a cleaned
// callstack, which callstack_as_string with `post_process` shows.
void want_source_lines(const python::Callstack& callstack, const python::ReadFunctionLocations& reader,
                       LineCacher& line_cacher);

}  // namespace korvane::render
