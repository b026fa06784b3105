#pragma once
// Pieces of the flamegraph renderer, apart so that they can be tested alone.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render/flamegraph.h"

namespace korvane::render::flamegraph_detail {

struct FoldedLine {
  std::vector<std::string_view> frames;  // outermost first (after any reversal)
  uint64_t weight = 0;
};

// Parses the lines (views into `lines`), drops zero weights and orders them
// as the options ask: sorted by frames, kept, or reversed for flame charts.
Result<std::vector<FoldedLine>> parse_folded_lines(std::span<const std::string> lines,
                                                   const FlamegraphOptions& options);

// One drawn frame: `depth` 0 is the root ("all"); [start, end) in samples.
struct Frame {
  std::string_view name;
  uint32_t depth = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t width() const { return end - start; }
};

// Merges adjacent equal prefixes into frames, the root first; the total is
// the root's end. Fails when the total overflows.
Result<std::vector<Frame>> merge_frames(const std::vector<FoldedLine>& lines);

// Valid UTF-8 without the characters XML forbids: invalid bytes become U+FFFD,
// forbidden control characters and U+FFFE/U+FFFF are dropped.
std::string xml_clean(std::string_view text);
// At most `max_chars` code points of clean text: longer texts keep
// `max_chars - 2` and end in ".."; fewer than 3 allowed gives "".
std::string truncate_label(std::string_view clean, size_t max_chars);

Rgb frame_color(std::string_view name, Palette palette, bool diffusion, double share);

// The embedded script: click-to-zoom, search and details.
std::string_view script_text();

}  // namespace korvane::render::flamegraph_detail
