#pragma once
// Source lines through the interpreter's own `linecache` module.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane::render {

// `linecache.getline(filename, line)` under the interpreter lock (taken here;
// the calling thread may already hold it). A Python exception, or an
// interpreter that is not running, is returned as the error.
Result<std::string> get_source_line(std::string_view filename, uint32_t line);

// Stateless: asks the interpreter for every line.
class LineCacher {
 public:
  // The line's text, or "" for line 0 and for any failure.
  std::string get_source_line(std::string_view filename, uint32_t line) const;
};

}  // namespace korvane::render
