// Folded-stack lines to merged frames.
#include <algorithm>

#include <fmt/format.h>

#include "render/flamegraph_internal.h"

namespace korvane::render::flamegraph_detail {
namespace {

// Lines made only of spaces, tabs and carriage returns are skipped rather than reported as lacking
// a weight.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Checked multiply and add reject values above 2^64 - 1 instead of wrapping:
// "18446744073709551616" fails on its last digit. Signs and spaces are errors.
Result<uint64_t> parse_weight(std::string_view text) {
  if (text.empty()) return Error("no sample count after the last space");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("the sample count is not a whole number");
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      return Error("the sample count is too large");
    }
  }
  return value;
}

// Every ";" splits, so "a;;b" gives three frames with an empty middle one. Only an empty stack
// gives no frames.
std::vector<std::string_view> split_frames(std::string_view stack) {
  std::vector<std::string_view> frames;
  if (stack.empty()) return frames;
  size_t pos = 0;
  while (true) {
    size_t next = stack.find(';', pos);
    frames.push_back(stack.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return frames;
}

// The weight follows the last space, so frame names may contain spaces: "f a;g 7" gives the frames
// "f a" and "g" with weight 7.
Result<FoldedLine> parse_line(std::string_view line, bool reverse) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return Error("no sample count after the last space");
  auto weight = parse_weight(line.substr(space + 1));
  if (!weight) return weight.take_error();
  FoldedLine parsed{split_frames(line.substr(0, space)), weight.value()};
  if (reverse) std::reverse(parsed.frames.begin(), parsed.frames.end());
  return parsed;
}

}  // namespace

// Error line numbers are i + 1 over the whole input, blank lines included. Zero weights are
// dropped before ordering, so they never open frames.
Result<std::vector<FoldedLine>> parse_folded_lines(std::span<const std::string> lines,
                                                   const FlamegraphOptions& options) {
  std::vector<FoldedLine> parsed;
  parsed.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    auto line = parse_line(lines[i], options.reverse_stack_order);
    if (!line) return std::move(line.take_error()).context(fmt::format("line {}", i + 1));
    if (line.value().weight == 0) continue;
    parsed.push_back(std::move(line).value());
  }
  if (options.flame_chart) {
    std::reverse(parsed.begin(), parsed.end());
  } else if (!options.no_sort) {
    // Frame by frame, so that every line under one frame is adjacent.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const FoldedLine& a, const FoldedLine& b) { return a.frames < b.frames; });
  }
  return parsed;
}

// Keeps the open path. Frames shared with the previous line stay open, the rest close at x, new
// ones open at x, and then x grows by the line's weight. Frames are pushed as they close, so
// children come before parents, and the root comes first: "a;b 3" then "a;c 2" gives all [0,5), b
// [0,3), c [3,5), a [0,5).
Result<std::vector<Frame>> merge_frames(const std::vector<FoldedLine>& lines) {
  size_t most = 1;
  for (const FoldedLine& line : lines) most += line.frames.size();
  std::vector<Frame> frames;
  frames.reserve(most);
  frames.push_back(Frame{"all", 0, 0, 0});
  std::vector<Frame> open;  // the current path, outermost first
  uint64_t x = 0;
  auto close_down_to = [&](size_t keep) {
    while (open.size() > keep) {
      open.back().end = x;
      frames.push_back(open.back());
      open.pop_back();
    }
  };
  for (const FoldedLine& line : lines) {
    size_t common = 0;
    while (common < open.size() && common < line.frames.size() && open[common].name == line.frames[common]) {
      ++common;
    }
    close_down_to(common);
    for (size_t d = common; d < line.frames.size(); ++d) {
      open.push_back(Frame{line.frames[d], uint32_t(d + 1), x, x});
    }
    // On overflow the partly built frames are dropped and only the error is returned.
    if (__builtin_add_overflow(x, line.weight, &x)) return Error("the sample counts add up to more than 2^64");
  }
  close_down_to(0);
  frames.front().end = x;
  return frames;
}

}  // namespace korvane::render::flamegraph_detail
