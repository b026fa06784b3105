/*
 * Turns weighted callstacks into folded-stack lines, renders them with the report's standard or
 * given settings, and post-processes the SVG. With post_process, to_lines first registers every
 * wanted source line with one LineCacher and reads them in one batch, before it builds any line.
 * After rendering, the subtitle placeholder is replaced by the escaped subtitle and the
 * source-line escapes are undone.
 */
#include "render/flamegraph_prep.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include "render/callstack_text.h"

namespace korvane::render {
namespace {

// One left-to-right pass into a new string: inserted text is not scanned again, so a `to` that
// contains `from` cannot loop. An empty `from` leaves the text unchanged.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t found = text.find(from, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    out += to;
    pos = found + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

// cleaned keeps the order of weights_, so cleaned[i] pairs with weights_[i].second. Without
// post_process the LineCacher stays empty.
std::vector<std::string> FlamegraphCallstacks::to_lines(bool post_process) const {
  std::vector<python::Callstack> cleaned;
  cleaned.reserve(weights_.size());
  for (const auto& [callstack, weight] : weights_) cleaned.push_back(cleaner_->cleanup(callstack));
  LineCacher line_cacher;
  if (post_process) {
    for (const python::Callstack& callstack : cleaned) want_source_lines(callstack, *reader_, line_cacher);
    line_cacher.read_wanted();
  }
  std::vector<std::string> lines;
  lines.reserve(weights_.size());
  for (size_t i = 0; i < weights_.size(); ++i) {
    std::string line = callstack_as_string(cleaned[i], post_process, *reader_, ";", line_cacher);
    fmt::format_to(std::back_inserter(line), " {}", weights_[i].second);
    lines.push_back(std::move(line));
  }
  return lines;
}

FlamegraphOptions standard_flamegraph_options(bool reversed, std::string_view title, std::string_view count_name,
                                              bool post_process) {
  FlamegraphOptions options;
  options.title = std::string(title);
  if (reversed) options.title += ", Reversed";
  // The placeholder, not the real subtitle, is what gets rendered; get_flamegraph_with_options
  // swaps the real one in after rendering when it is given a subtitle.
  if (post_process) options.subtitle = std::string(SUBTITLE_PLACEHOLDER);
  options.count_name = std::string(count_name);
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = 0.2;
  options.reverse_stack_order = reversed;
  options.inverted = true;
  options.color_diffusion = true;
  options.pretty_xml = true;
  return options;
}

Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, std::string_view title,
                                   std::string_view subtitle, std::string_view count_name, bool post_process) {
  return get_flamegraph_with_options(lines, post_process,
                                     standard_flamegraph_options(reversed, title, count_name, post_process),
                                     std::string(subtitle));
}

// Each escape is undone in its own pass over the whole rendered document, so the restored
// characters show up in titles and labels as literal text.
std::string undo_source_line_escapes(std::string text) {
  replace_all(text, ESCAPED_SEMICOLON, ";");
  replace_all(text, ESCAPED_SPACE, "\u00a0");
  replace_all(text, SOURCE_LINE_MARK, "");
  return text;
}

Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool post_process,
                                                FlamegraphOptions options, const std::optional<std::string>& subtitle) {
  auto rendered = render_flamegraph(lines, options);
  if (!rendered) return Error(rendered.error().to_string());
  std::string svg = std::move(rendered).value();
  if (!post_process) return svg;
  if (!is_valid_utf8(svg)) return Error("rendered flamegraph is not valid UTF-8");
  // The subtitle is escaped like every other text, so it cannot break the
  // document (or add markup to it).
  if (subtitle) replace_all(svg, SUBTITLE_PLACEHOLDER, xml_escape(*subtitle, false));
  return undo_source_line_escapes(std::move(svg));
}

}  // namespace korvane::render
