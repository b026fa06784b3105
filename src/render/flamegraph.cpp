/*
 * Renders folded-stack lines as an SVG flame graph and parses the per-frame attribute text that
 * the graph can attach to frames. Rendering validates the options, parses and merges the lines
 * into frames, and takes the sample total from the first merged frame. It then sizes a Layout,
 * drops frames too narrow to draw, and writes the SVG head, the chrome and one group per frame.
 * Attributes parsed by parse_frame_attributes are looked up by a frame's raw name when its group
 * is opened.
 */
#include "render/flamegraph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/escape.h"
#include "render/flamegraph_internal.h"

namespace korvane::render {
namespace fd = flamegraph_detail;
namespace {

// Horizontal padding on each side; validate's check that the image is wider than 20 keeps the
// inner width positive.
constexpr double XPAD = 10;

// Two decimals at most, without trailing zeros.
std::string num(double x) {
  // For example 12.50 becomes "12.5", 3.00 becomes "3", and -0.001 becomes "-0.00", then "-0",
  // then "0".
  std::string s = fmt::format("{:.2f}", x);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// A comma goes before each digit whose remaining count is a multiple of three: 1234567 gives
// "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Both functions clean the text first; attribute differs only in the true flag passed to
// escape::xml, and serves values inside quoted attributes.
std::string text_content(std::string_view raw) { return escape::xml(fd::xml_clean(raw), false); }
std::string attribute(std::string_view raw) { return escape::xml(fd::xml_clean(raw), true); }

// The font name inside the style's CSS string, then as XML text.
std::string css_string(std::string_view raw) { return text_content(escape::css_string(raw)); }

Status validate(const FlamegraphOptions& o) {
  // isfinite rejects NaN and infinities as well as values that are not positive.
  auto positive = [](double x) { return std::isfinite(x) && x > 0; };
  if (!positive(o.font_size)) return Error("the font size must be a positive number");
  if (!positive(o.font_width)) return Error("the font width must be a positive number");
  if (!positive(o.frame_height)) return Error("the frame height must be a positive number");
  // A minimum width of zero is allowed and drops no frame.
  if (!std::isfinite(o.min_width) || o.min_width < 0) return Error("the minimum width must not be negative");
  if (o.image_width <= 2 * XPAD) return Error("the image width must be more than 20 pixels");
  return ok_status();
}

struct Layout {
  double inner_width;
  double per_sample;  // pixels per sample
  double ypad1;       // above the frames: title, subtitle
  double ypad2;       // below: details line
  double height;
  uint64_t total;

  // With ypad1 36 and frame height 16: inverted, depth 2 lands at y 68; otherwise, with max_depth
  // 5, depth 2 lands at 36 + 3*16 = 84, so the root sits at the bottom.
  double frame_y(const FlamegraphOptions& o, uint32_t depth, uint32_t max_depth) const {
    if (o.inverted) return ypad1 + depth * o.frame_height;
    return ypad1 + (max_depth - depth) * o.frame_height;
  }
};

struct Drawn {
  std::vector<fd::Frame> frames;
  uint32_t max_depth = 0;
};

Drawn drawable_frames(std::vector<fd::Frame> frames, double per_sample, double min_width) {
  Drawn drawn;
  for (auto& frame : frames) {
    // Depth-0 frames are always kept; with per_sample 0.5 and min_width 1, a one-sample frame (0.5
    // px) is dropped. max_depth counts only kept frames, so dropped frames also shrink the image
    // height.
    if (frame.depth != 0 && double(frame.width()) * per_sample < min_width) continue;
    drawn.max_depth = std::max(drawn.max_depth, frame.depth);
    drawn.frames.push_back(frame);
  }
  return drawn;
}

class SvgWriter {
 public:
  explicit SvgWriter(bool pretty) : pretty_(pretty) {}
  // When pretty, each level indents by two spaces and each element ends its own line; otherwise
  // the elements are concatenated.
  void element(std::string_view text, int indent = 0) {
    if (pretty_) out_.append(size_t(indent) * 2, ' ');
    out_ += text;
    if (pretty_) out_ += '\n';
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  bool pretty_;
  std::string out_;
};

void write_head(SvgWriter& w, const FlamegraphOptions& o, const Layout& layout) {
  // Written raw, so the declaration ends with a newline whether or not the output is pretty.
  w.raw("<?xml version=\"1.0\" standalone=\"no\"?>\n");
  w.element(fmt::format(R"~(<svg version="1.1" width="{}" height="{}" onload="init(evt)" viewBox="0 0 {} {}" )~"
                        R"~(xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)~",
                        o.image_width, num(layout.height), o.image_width, num(layout.height)));
  // The gradient is defined only for a non-flat background; write_chrome then fills the background
  // with url(#background).
  if (!o.background.is_flat()) {
    const Rgb& top = o.background.top;
    const Rgb& bottom = o.background.bottom;
    w.element(
        fmt::format(R"~(<defs><linearGradient id="background" y1="0" y2="1" x1="0" x2="0">)~"
                    R"~(<stop stop-color="rgb({},{},{})" offset="5%"/><stop stop-color="rgb({},{},{})" offset="95%"/>)~"
                    R"~(</linearGradient></defs>)~",
                    top.r, top.g, top.b, bottom.r, bottom.g, bottom.b));
  }
  // Braces are doubled for fmt; the title font is 5 px larger than the frame font.
  w.element(
      fmt::format(R"~(<style type="text/css">text {{ font-family:"{}"; font-size:{}px; fill:rgb(0,0,0); }} )~"
                  R"~(#title {{ text-anchor:middle; font-size:{}px; }} #subtitle {{ text-anchor:middle; }} )~"
                  R"~(#search, #matched {{ text-anchor:end; }} #search, #unzoom {{ cursor:pointer; opacity:0.5; }} )~"
                  R"~(#search:hover, #search.show, #unzoom:hover {{ opacity:1; }} )~"
                  R"~(#frames > g {{ cursor:pointer; }} #frames > g:hover rect {{ stroke:black; stroke-width:0.5; }} )~"
                  R"~(.hide {{ display:none; }} .parent {{ opacity:0.5; }}</style>)~",
                  css_string(o.font_type), num(o.font_size), num(o.font_size + 5)));
  // The font width is formatted with fmt's default formatting, not with num.
  w.element(
      fmt::format("<script type=\"text/ecmascript\"><![CDATA[\nvar fontsize = {};\nvar fontwidth = {};\n"
                  "var inverted = {};{}]]></script>",
                  num(o.font_size), o.font_width, o.inverted ? "true" : "false", fd::script_text()));
}

void write_chrome(SvgWriter& w, const FlamegraphOptions& o, const Layout& layout) {
  // The background rect is written first, so everything after it is drawn on top.
  const Rgb& bg = o.background.top;
  w.element(
      o.background.is_flat()
          ? fmt::format(R"~(<rect x="0" y="0" width="100%" height="100%" fill="rgb({},{},{})"/>)~", bg.r, bg.g, bg.b)
          : std::string(R"~(<rect x="0" y="0" width="100%" height="100%" fill="url(#background)"/>)~"));
  double center = o.image_width / 2.0;
  double right = o.image_width - XPAD;
  // With font size 12, the title sits at y 24 and the subtitle at 42, inside a top pad of 54.
  double title_y = o.font_size * 2;
  double bottom_y = layout.height - layout.ypad2 / 2;
  w.element(
      fmt::format(R"~(<text id="title" x="{}" y="{}">{}</text>)~", num(center), num(title_y), text_content(o.title)));
  if (o.subtitle) {
    w.element(fmt::format(R"~(<text id="subtitle" x="{}" y="{}">{}</text>)~", num(center), num(o.font_size * 3.5),
                          text_content(*o.subtitle)));
  }
  w.element(fmt::format(R"~(<text id="details" x="{}" y="{}"> </text>)~", num(XPAD), num(bottom_y)));
  w.element(
      fmt::format(R"~(<text id="unzoom" class="hide" x="{}" y="{}">Reset Zoom</text>)~", num(XPAD), num(title_y)));
  w.element(fmt::format(R"~(<text id="search" x="{}" y="{}">Search</text>)~", num(right), num(title_y)));
  w.element(fmt::format(R"~(<text id="matched" class="hide" x="{}" y="{}"> </text>)~", num(right), num(bottom_y)));
}

std::string group_open(const FlamegraphOptions& o, std::string_view name) {
  // The lookup uses the frame's raw name; attribute values are escaped, while attribute names are
  // written as they stand.
  if (o.frame_attributes.empty()) return "<g>";
  auto found = o.frame_attributes.find(std::string(name));
  if (found == o.frame_attributes.end()) return "<g>";
  std::string open = "<g";
  for (const FrameAttribute& a : found->second) open += fmt::format(R"~( {}="{}")~", a.name, attribute(a.value));
  return open + ">";
}

void write_frame(SvgWriter& w, const FlamegraphOptions& o, const Layout& layout, const fd::Frame& frame,
                 uint32_t max_depth) {
  // Coordinates are relative to the nested frames svg, which starts at XPAD.
  double x = double(frame.start) * layout.per_sample;
  double width = double(frame.width()) * layout.per_sample;
  double y = layout.frame_y(o, frame.depth, max_depth);
  double share = double(frame.width()) / double(layout.total);
  std::string clean = fd::xml_clean(frame.name);
  Rgb c = fd::frame_color(frame.name, o.palette, o.color_diffusion, share);
  // Characters that fit after 6 px of padding: width 100, font 12 and font width 0.59 give
  // floor(94 / 7.08) = 13; the result is never below zero.
  auto max_chars = size_t(std::max(0.0, std::floor((width - 6) / (o.font_size * o.font_width))));

  w.element(group_open(o, frame.name), 1);
  w.element(fmt::format("<title>{} ({} {}, {}%)</title>", escape::xml(clean, false), grouped(frame.width()),
                        text_content(o.count_name), fmt::format("{:.2f}", share * 100)),
            2);
  // The height leaves a 1 px gap between rows.
  w.element(fmt::format(R"~(<rect x="{}" y="{}" width="{}" height="{}" fill="rgb({},{},{})" rx="2" ry="2"/>)~", num(x),
                        num(y), num(width), num(o.frame_height - 1), c.r, c.g, c.b),
            2);
  // The text starts 3 px in and sits at the row's middle, shifted down by 0.3 of the font size.
  w.element(fmt::format(R"~(<text x="{}" y="{}">{}</text>)~", num(x + 3),
                        num(y + (o.frame_height - 1) / 2 + o.font_size * 0.3),
                        escape::xml(fd::truncate_label(clean, max_chars), false)),
            2);
  w.element("</g>", 1);
}

}  // namespace

Result<std::string> render_flamegraph(std::span<const std::string> lines, const FlamegraphOptions& o) {
  if (auto valid = validate(o); !valid) return valid.take_error();
  auto parsed = fd::parse_folded_lines(lines, o);
  if (!parsed) return parsed.take_error();
  auto merged = fd::merge_frames(parsed.value());
  if (!merged) return merged.take_error();
  // The end of the first merged frame is taken as the sample total; a total of zero is refused,
  // which also keeps per_sample and share free of division by zero.
  uint64_t total = merged.value().front().end;
  if (total == 0) return Error("No stack counts found");

  Layout layout{};
  layout.total = total;
  layout.inner_width = o.image_width - 2 * XPAD;
  // For example, an image width of 1200 and a total of 600 give an inner width of 1180 and about
  // 1.967 px per sample.
  layout.per_sample = layout.inner_width / double(total);
  // Font 12 gives a top pad of 36, or 54 with a subtitle, and a bottom pad of 34.
  layout.ypad1 = o.font_size * (o.subtitle ? 4.5 : 3);
  layout.ypad2 = o.font_size * 2 + 10;
  Drawn drawn = drawable_frames(std::move(merged).value(), layout.per_sample, o.min_width);
  // With top pad 36, max_depth 4 and frame height 16: 36 + 5*16 + 34 = 150.
  layout.height = layout.ypad1 + (drawn.max_depth + 1) * o.frame_height + layout.ypad2;

  SvgWriter w(o.pretty_xml);
  write_head(w, o, layout);
  write_chrome(w, o, layout);
  w.element(fmt::format(R"~(<svg id="frames" x="{}" width="{}">)~", num(XPAD), num(layout.inner_width)));
  for (const fd::Frame& frame : drawn.frames) write_frame(w, o, layout, frame, drawn.max_depth);
  // The first closing tag ends the frames svg, the second the outer document.
  w.element("</svg>");
  w.element("</svg>");
  return w.take();
}

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':'; }

Status check_attribute_name(std::string_view name) {
  if (name.empty() || !is_name_start(name[0]) || !std::all_of(name.begin(), name.end(), is_name_char)) {
    return Error(fmt::format("\"{}\" is not an attribute name", xml_escape(name, true)));
  }
  // OR-ing with 0x20 lowercases ASCII letters, so "XmLns" is refused as well as "xmlns".
  if (name.size() >= 3 &&
      std::equal(name.begin(), name.begin() + 3, "xml", [](char a, char b) { return (a | 0x20) == b; })) {
    return Error("attribute names starting with \"xml\" are reserved");
  }
  return ok_status();
}

Result<FrameAttribute> parse_attribute(std::string_view field) {
  // The name ends at the first '=', so the value may contain more of them: href="a=b" gives name
  // href and value a=b.
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return Error("an attribute without \"=\"");
  std::string_view name = field.substr(0, eq);
  std::string_view value = field.substr(eq + 1);
  if (auto ok = check_attribute_name(name); !ok) return ok.take_error();
  // Quotes are stripped only when present at both ends; a lone '"' stays, and the value is escaped
  // later when written.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return FrameAttribute{std::string(name), std::string(value)};
}

// Later attributes of the same name replace earlier ones (an element may
// carry each name once).
void set_attribute(std::vector<FrameAttribute>& attributes, FrameAttribute a) {
  for (auto& existing : attributes) {
    if (existing.name == a.name) {
      existing.value = std::move(a.value);
      return;
    }
  }
  attributes.push_back(std::move(a));
}

Status parse_attribute_line(std::string_view line, FrameAttributes& out) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return Error("no tab after the frame name");
  // A line reads "frame<TAB>name=value<TAB>...", and several lines for the same frame name add to
  // one list. A trailing tab leaves an empty field, which fails as an attribute without "=".
  std::vector<FrameAttribute>& attributes = out[std::string(line.substr(0, tab))];
  std::string_view rest = line.substr(tab + 1);
  while (true) {
    size_t next = rest.find('\t');
    auto a = parse_attribute(rest.substr(0, next));
    if (!a) return a.take_error();
    set_attribute(attributes, std::move(a).value());
    if (next == std::string_view::npos) return ok_status();
    rest = rest.substr(next + 1);
  }
}

}  // namespace

Result<FrameAttributes> parse_frame_attributes(std::string_view text) {
  FrameAttributes out;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // CRLF line ends are accepted as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto ok = parse_attribute_line(line, out); !ok) {
      return std::move(ok.take_error()).context(fmt::format("frame attributes, line {}", number));
    }
  }
  return out;
}

}  // namespace korvane::render
