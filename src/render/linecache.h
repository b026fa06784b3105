#pragma once
// Source lines through the interpreter's own `linecache` module.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvane::render {

// `linecache.getline(filename, line)` under the interpreter lock (taken here
// as the library's threads take it; the calling thread may already hold it).
// A Python exception, linecache not imported by the program, or an
// interpreter this thread may not use, is returned as the error.
Result<std::string> get_source_line(std::string_view filename, uint32_t line);

// The source lines of one set of report lines. Every line that rendering will
// ask for is first named with `want`; `read_wanted` then reads them all:
// files the interpreter's line cache holds from it, in one take of the
// interpreter lock; plain UTF-8 source files by path, without the lock; the
// rest through `linecache.getline`, once per MAX_LINES_PER_HOLD lines, when
// the program has imported linecache (never imported here). Each take waits
// for the program's busy threads to yield the lock, and any I/O under it
// would give them the lock again. Nothing is kept beyond the object.
class LineCacher {
 public:
  static constexpr size_t MAX_LINES_PER_HOLD = 1000;

  void want(std::string_view filename, uint32_t line);
  void read_wanted();
  // The line's text as read; "" for line 0, for a line not read and for any
  // failure.
  std::string get_source_line(std::string_view filename, uint32_t line) const;

 private:
  bool take_cached_lines(std::vector<std::pair<std::string, uint32_t>>& rest);
  void read_from_files(std::vector<std::pair<std::string, uint32_t>>& rest);
  void read_through_linecache(const std::vector<std::pair<std::string, uint32_t>>& rest);

  // Looked up by string_view without making a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Lines = std::unordered_map<uint32_t, std::string>;
  std::unordered_map<std::string, Lines, NameHash, std::equal_to<>> read_;
  std::vector<std::pair<std::string, uint32_t>> wanted_;
};

// How often the interpreter lock was taken for source lines (for tests).
uint64_t source_line_holds();

}  // namespace korvane::render
