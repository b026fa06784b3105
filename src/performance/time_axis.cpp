/*
 * Builds the SVG ruler drawn above the thread timelines. It writes a fixed header, with a baseline
 * and a script that keeps text at one on-screen size, then eleven ticks at tenths of the job's
 * duration. Each tick is labelled in a format chosen from the total duration.
 */
#include "performance/time_axis.h"

#include <fmt/format.h>

#include "render/flamegraph.h"

#include <array>

#include "core/checked.h"

namespace korvane::performance {

namespace {

constexpr uint64_t AXIS_WIDTH = 1200;
constexpr uint64_t AXIS_HEIGHT = 30;
constexpr uint64_t AXIS_MARGIN = 10;
// Layout is in viewBox units: the baseline is 36 below the top, ticks rise 10 above it and labels
// sit 12 above it.
constexpr uint64_t BASELINE_Y = AXIS_MARGIN + 26;
constexpr uint64_t TICK_TOP_Y = BASELINE_Y - 10;
constexpr uint64_t LABEL_Y = BASELINE_Y - 12;
constexpr int TICKS = 11;

std::string axis_head() {
  std::string head;
  auto line = [&](std::string_view text) {
    head += text;
    head += '\n';
  };
  line(R"(<?xml version="1.0" standalone="no"?>)");
  line("<svg");
  line(R"(  id="svg")");
  line(R"(  width="100%")");
  line(R"(  height="100%")");
  // The height includes a margin on both sides: 30 + 2*10 = 50.
  line(fmt::format(R"(  viewBox="0 0 {} {}")", AXIS_WIDTH, AXIS_HEIGHT + 2 * AXIS_MARGIN));
  line(R"(  xmlns="http://www.w3.org/2000/svg")");
  line("  >");
  line("  <style><![CDATA[");
  line("  text {");
  line("      font-size: 14px;");
  line(R"(      font-family: "monospace";)");
  line("      fill: #000000;");
  line("  }");
  line("  svg {");
  line("      background-color: #fcfcfc;");
  line("  }");
  line("  ]]>");
  line("  </style>");
  line("  <script><![CDATA[");
  line("  // Make sure font size doesn't change even as the SVG scales.");
  line("  var update_font_size = function() {");
  line(R"(      var svg_width = document.getElementById("svg").getBoundingClientRect().width;)");
  line("      document.querySelectorAll('text').forEach(element => {");
  // Scales the 14px font by 1200 over the rendered width (1200 matches AXIS_WIDTH), so text keeps
  // its size as the SVG stretches.
  line(R"(          element.style.fontSize = Math.round((1200 / svg_width) * 14) + "px";)");
  line("      });");
  line("  };");
  line("  window.addEventListener('resize', function() {");
  line("      update_font_size();");
  line("  });");
  line("  window.onload = update_font_size;");
  line("  ]]></script>");
  line("  ");
  line(fmt::format(R"(  <path stroke="#000000" stroke-width="1" fill="none"  d="M 0 {} L {} {}" )"
                   R"(vector-effect="non-scaling-stroke" shape-rendering="crispEdges" />)",
                   BASELINE_Y, AXIS_WIDTH - 1, BASELINE_Y));
  head += "  ";
  return head;
}

std::string tick(int i, std::string_view label) {
  // Ticks sit at 120*i for i from 0 to 9; the i/10 term is 1 only at i = 10, giving 1199, so the
  // last tick lands on the baseline's end at AXIS_WIDTH - 1.
  uint64_t x = uint64_t(i) * AXIS_WIDTH / 10 - uint64_t(i) / 10;
  // The first and last labels anchor inward so they stay inside the viewBox.
  std::string_view anchor = i == 0 ? "start" : (i == TICKS - 1 ? "end" : "middle");
  return fmt::format(
      "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M {x} {base} L {x} {top}\" "
      "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
      "<text x=\"{x}\" y=\"{label_y}\" text-anchor=\"{anchor}\">\n {label}\n</text>\n",
      fmt::arg("x", x), fmt::arg("base", BASELINE_Y), fmt::arg("top", TICK_TOP_Y), fmt::arg("label_y", LABEL_Y),
      fmt::arg("anchor", anchor), fmt::arg("label", render::xml_escape(label, true)));
}

}  // namespace

std::string elapsed_ms_to_string(uint64_t elapsed_ms, uint64_t total_ms) {
  // E.g. an elapsed time of 1050 gives "1.050s" with a total of 60000 but "0m 1s" with a total of
  // 90000.
  if (total_ms <= 60'000) return fmt::format("{}.{:03}s", elapsed_ms / 1000, elapsed_ms % 1000);
  if (total_ms <= 3'600'000) {
    uint64_t seconds = elapsed_ms / 1000;
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  }
  // Totals over an hour truncate to whole minutes, e.g. 5,430,000 ms gives "1h 30m".
  uint64_t minutes = elapsed_ms / 60'000;
  return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

Result<std::string> dump_timeline_axis(uint64_t duration_ms) {
  std::string svg = axis_head();
  for (int i = 0; i < TICKS; ++i) {
    // Multiplies before dividing, so each tick is an exact tenth rounded down, e.g. 12345 ms at i
    // = 3 gives 3703; saturation keeps a huge duration from wrapping.
    uint64_t elapsed = saturating_mul<uint64_t>(duration_ms, uint64_t(i)) / 10;
    svg += tick(i, elapsed_ms_to_string(elapsed, duration_ms));
  }
  // Closes the root svg element opened in axis_head.
  svg += "\n</svg>";
  return svg;
}

}  // namespace korvane::performance
