#pragma once
// From weighted callstacks to the flamegraph files of a report: choosing the
// callstacks worth drawing, folded-stack lines, the report's standard
// renderer settings and the post-processing of the rendered SVG.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "python/function_locations.h"
#include "python/callstack.h"
#include "render/flamegraph.h"

namespace korvane::render {

// Given to the renderer as the subtitle and replaced after rendering.
inline constexpr std::string_view SUBTITLE_PLACEHOLDER = "__ZIB-SUBTITLE-HERE__";

inline constexpr size_t MAX_USEFUL_CALLSTACKS = 10000;
inline constexpr int32_t MIN_USEFUL_CALLSTACKS = 100;

// The heaviest pairs that together cover 99% of `total` (the caller's sum of
// all weights), at least 100 of them when there are, never more than 10000.
// Zero weights are dropped; equal weights keep their input order.
template <class K>
std::vector<std::pair<K, uint64_t>> filter_to_useful_callstacks(std::vector<std::pair<K, uint64_t>> pairs,
                                                                uint64_t total) {
  const uint64_t threshold = total * 99 / 100;
  std::erase_if(pairs, [](const auto& p) { return p.second == 0; });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (pairs.size() > MAX_USEFUL_CALLSTACKS) pairs.resize(MAX_USEFUL_CALLSTACKS);

  bool reached = false;
  int32_t given_out = 0;
  uint64_t running_sum = 0;
  size_t keep = 0;
  for (const auto& pair : pairs) {
    if (reached && given_out >= MIN_USEFUL_CALLSTACKS) break;
    running_sum += pair.second;
    reached = running_sum > threshold;
    ++given_out;
    ++keep;
  }
  pairs.resize(keep);
  return pairs;
}

// The memory report's kept callstacks with their weights (bytes), turned into
// folded-stack lines. Owns the weights and the reader, borrows the cleaner.
class FlamegraphCallstacks {
 public:
  FlamegraphCallstacks(std::vector<std::pair<python::Callstack, uint64_t>> weights,
                       std::unique_ptr<const python::ReadFunctionLocations> reader,
                       const python::CallstackCleaner& cleaner)
      : weights_(std::move(weights)), reader_(std::move(reader)), cleaner_(&cleaner) {}

  // One line per callstack: the cleaned callstack's text, a space, the weight.
  // With `post_process` the frames carry escaped source lines, for rendering.
  std::vector<std::string> to_lines(bool post_process) const;

  const python::ReadFunctionLocations& reader() const { return *reader_; }

 private:
  std::vector<std::pair<python::Callstack, uint64_t>> weights_;
  std::unique_ptr<const python::ReadFunctionLocations> reader_;
  const python::CallstackCleaner* cleaner_;
};

// The report's standard settings: monospace 16, frames 22 px high, 0.2 px
// minimum width, inverted, colour diffusion, pretty-printed; ", Reversed"
// added to the title when `reversed`. With `post_process` the subtitle goes in
// through the placeholder; otherwise no subtitle is shown.
FlamegraphOptions standard_flamegraph_options(bool reversed, std::string_view title, std::string_view count_name,
                                              bool post_process);

Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, std::string_view title,
                                   std::string_view subtitle, std::string_view count_name, bool post_process);

// Renders with the caller's settings; with `post_process` the placeholder is
// replaced by `subtitle` (XML-escaped) and the source-line escapes are undone.
Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool post_process,
                                                FlamegraphOptions options, const std::optional<std::string>& subtitle);

// Undoes the source-line escapes in rendered text: U+FF1B -> ";",
// U+12E4 -> U+00A0, U+2800 removed.
std::string undo_source_line_escapes(std::string text);

}  // namespace korvane::render
