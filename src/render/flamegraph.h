#pragma once
// Our own flamegraph renderer: folded-stack lines ("a;b;c 123") in, one SVG
// document out.
//
// Structure that callers edit afterwards (pinned by tests):
// - the frames live in a nested `<svg id="frames">` that is the last child of
//   the root, so without pretty-printing the document ends in "</svg></svg>";
// - each frame is a `<g>` holding `<title>`, `<rect>` and `<text>`; the `<g>`
//   carries the per-frame attributes of its name and nothing else;
// - the style sheet writes the font as `font-family:"<font type>";`;
// - a click on a frame calls the global script function `zoom(g)`, so a
//   later script may replace it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvane::render {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class Palette { Hot, Mem, Io, Red, Green, Blue, Aqua, Yellow, Purple, Orange };

// Background: a vertical gradient between two colours, or one flat colour.
struct Background {
  Rgb top{0xee, 0xee, 0xee};
  Rgb bottom{0xee, 0xee, 0xb0};
  static Background flat(Rgb c) { return Background{c, c}; }
  bool is_flat() const { return top == bottom; }
};

struct FrameAttribute {
  std::string name;
  std::string value;
};
// Frame name -> attributes put on the `<g>` of every frame of that name.
using FrameAttributes = std::unordered_map<std::string, std::vector<FrameAttribute>>;

// Reads per-frame attributes: one line per frame name, "name\tkey=value"
// with further tab-separated key=value pairs; a value may be double-quoted.
// Empty lines are skipped; anything else malformed is an error.
Result<FrameAttributes> parse_frame_attributes(std::string_view text);

struct FlamegraphOptions {
  std::string title = "Flame Graph";
  std::optional<std::string> subtitle;
  std::string count_name = "samples";
  std::string font_type = "Verdana";
  double font_size = 12;     // pixels
  double font_width = 0.59;  // average glyph width as a share of font_size
  double frame_height = 16;  // pixels
  double min_width = 0.1;    // pixels; narrower frames (and their children) are left out
  uint32_t image_width = 1200;
  // Each line's frames are taken innermost first.
  bool reverse_stack_order = false;
  // Icicle graph: the outermost frames at the top.
  bool inverted = false;
  // Colours also vary with a frame's share of the total: wide frames are
  // deeper in hue than narrow ones.
  bool color_diffusion = false;
  Palette palette = Palette::Hot;
  // Keep the lines' order: no sorting, only adjacent equal prefixes merge.
  bool no_sort = false;
  // Time on the horizontal axis: lines laid out in reverse of the given order
  // without sorting (implies no_sort).
  bool flame_chart = false;
  Background background;
  FrameAttributes frame_attributes;
  // Newlines and indentation between elements.
  bool pretty_xml = false;
};

// Renders folded-stack lines. A line's weight follows its last space and is a
// decimal unsigned integer; frames are separated by ";". Empty lines are
// skipped. Errors: a malformed line (its number is named), weights that
// overflow, or no weight at all.
Result<std::string> render_flamegraph(std::span<const std::string> lines, const FlamegraphOptions& options);

// Text made safe for XML element content (quote = false) or an attribute value
// (quote = true): & < > (and " ') escaped, invalid UTF-8 replaced by U+FFFD,
// characters that XML forbids dropped; other non-ASCII text is kept.
std::string xml_escape(std::string_view text, bool quote);

}  // namespace korvane::render
