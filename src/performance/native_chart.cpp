#include "performance/native_chart.h"

#include <fmt/format.h>

#include "core/checked.h"
#include "core/escape.h"
#include "performance/time_axis.h"
#include "render/flamegraph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvane::performance {

namespace {

constexpr int CHART_WIDTH = 1150;
constexpr int CHART_HEIGHT = 288;
constexpr int LABEL_AREA = 35;  // overlaps the plotting area
constexpr int MARGIN_TOP = 10;
constexpr int MARGIN_BOTTOM = 10;
constexpr int X_LABEL_AREA = 22;  // below the plotting area: the time labels
constexpr uint64_t MAX_Y_STEPS = 10;
constexpr int X_TICKS = 11;

uint32_t round_up_to_u32(float value) {
  float up = std::ceil(value);
  if (!(up > 0.0f)) return 0;  // negative and NaN
  if (up >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(up);
}

std::string css_rgb(ThreadStatus s) {
  Rgb c = get_color(s);
  return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// Maps sample indexes and thread counts to canvas pixels. A single sample (or
// an empty y range) must not divide by zero: it is drawn at the left edge.
struct Plot {
  double left = 0, right = CHART_WIDTH, top = MARGIN_TOP, bottom = CHART_HEIGHT - MARGIN_BOTTOM - X_LABEL_AREA;
  double x_max = 0, y_max = 1;

  double x(double i) const { return x_max > 0 ? left + (right - left) * i / x_max : left; }
  double y(double v) const { return y_max > 0 ? bottom - (bottom - top) * v / y_max : bottom; }
};

// Paths through the finite points only; a NaN or infinite count breaks the line.
std::string series_path(const Plot& plot, const std::vector<float>& values) {
  std::string d;
  bool pen_down = false;
  for (uint32_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      pen_down = false;
      continue;
    }
    d += fmt::format("{}{:.2f} {:.2f} ", pen_down ? "L " : "M ", plot.x(i), plot.y(values[i]));
    if (values.size() == 1) d += fmt::format("L {:.2f} {:.2f} ", plot.right, plot.y(values[i]));
    pen_down = true;
  }
  if (!d.empty()) d.pop_back();
  return d;
}

// The smallest of 1, 2, 5, 10, 20, 50, ... that divides 0..top into at most
// MAX_Y_STEPS steps.
uint64_t y_label_step(uint64_t top) {
  for (uint64_t scale = 1;; scale *= 10) {
    for (uint64_t step : {scale, 2 * scale, 5 * scale}) {
      if (top / step <= MAX_Y_STEPS) return step;
    }
  }
}

// The chart is drawn at the page's width: the plot (lines, ticks, series) is
// stretched to it, while every text keeps its size. Texts therefore lie
// outside the stretched plot, placed in percentages of the chart (which
// follow the stretch) or in pixels from an edge.
std::string percent_x(double x) { return fmt::format("{:.3f}%", 100.0 * x / CHART_WIDTH); }
std::string percent_y(double y) { return fmt::format("{:.3f}%", 100.0 * y / CHART_HEIGHT); }

// Whole thread counts from 0 up to the top of the y range, with the axis line
// at a fixed distance from the left edge (unstretched, beside its labels).
std::string y_axis(const Plot& plot, uint64_t top) {
  std::string out = fmt::format(
      "<line x1=\"{x}\" y1=\"{t}\" x2=\"{x}\" y2=\"{b}\" stroke=\"#000000\" shape-rendering=\"crispEdges\"/>\n",
      fmt::arg("x", LABEL_AREA), fmt::arg("t", percent_y(plot.top)), fmt::arg("b", percent_y(plot.bottom)));
  uint64_t step = y_label_step(top);
  for (uint64_t v = 0; v <= top; v += step) {
    out += fmt::format(
        "<text class=\"y-label\" x=\"{}\" y=\"{}\" font-family=\"monospace\" font-size=\"12\" "
        "text-anchor=\"end\" dominant-baseline=\"middle\">{}</text>\n",
        LABEL_AREA - 4, percent_y(plot.y(double(v))), v);
    if (top - v < step) break;
  }
  // Turned to run upwards about the left edge's middle.
  out += fmt::format(
      "<svg x=\"0\" y=\"{}\" overflow=\"visible\"><text x=\"0\" y=\"12\" font-family=\"monospace\" "
      "font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90)\"># threads</text></svg>\n",
      percent_y((plot.top + plot.bottom) / 2));
  return out;
}

struct XAxis {
  std::string lines;   // stretched with the plot
  std::string labels;  // unstretched
};

// Eleven ticks over the samples, labelled with the time since the job
// started in the time axis's format; sample i began i * sample_ms in.
XAxis x_axis(const Plot& plot, uint32_t num_samples, uint64_t sample_ms) {
  XAxis out;
  out.lines = fmt::format(
      "<line x1=\"{l:.2f}\" y1=\"{b:.2f}\" x2=\"{r:.2f}\" y2=\"{b:.2f}\" stroke=\"#000000\" "
      "vector-effect=\"non-scaling-stroke\"/>\n",
      fmt::arg("l", plot.left), fmt::arg("r", plot.right), fmt::arg("b", plot.bottom));
  uint64_t total_ms = saturating_mul<uint64_t>(num_samples, sample_ms);
  int ticks = num_samples > 1 ? X_TICKS : 1;
  for (int k = 0; k < ticks; ++k) {
    double position = ticks > 1 ? plot.x_max * k / (ticks - 1) : 0.0;
    double elapsed = std::min(position * double(sample_ms), double(total_ms));
    std::string_view anchor = k == 0 ? "start" : (k == ticks - 1 ? "end" : "middle");
    out.lines += fmt::format(
        "<line x1=\"{x:.2f}\" y1=\"{b:.2f}\" x2=\"{x:.2f}\" y2=\"{t:.2f}\" stroke=\"#000000\" "
        "vector-effect=\"non-scaling-stroke\"/>\n",
        fmt::arg("x", plot.x(position)), fmt::arg("b", plot.bottom), fmt::arg("t", plot.bottom + 4));
    out.labels += fmt::format(
        "<text class=\"x-label\" x=\"{x}\" y=\"{ly}\" font-family=\"monospace\" font-size=\"12\" "
        "text-anchor=\"{anchor}\">{label}</text>\n",
        fmt::arg("x", percent_x(plot.x(position))), fmt::arg("ly", percent_y(plot.bottom + 17)),
        fmt::arg("anchor", anchor), fmt::arg("label", elapsed_ms_to_string(uint64_t(std::llround(elapsed)), total_ms)));
  }
  return out;
}

}  // namespace

std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Result<NativeThreadStatusCountTimeline> NativeThreadStatusCountTimeline::create(
    const std::vector<ThreadStatusCounts>& items, std::string_view shared_library) {
  if (items.empty()) return Error("internal error: a native-thread group without samples");
  NativeThreadStatusCountTimeline chart;
  chart.num_samples_ = uint32_t(std::min<size_t>(items.size(), std::numeric_limits<uint32_t>::max()));
  chart.shared_library_ = std::string(shared_library);
  std::array<std::vector<float>, NUM_THREAD_STATUSES> series;
  for (auto& s : series) s.reserve(items.size());
  for (const auto& item : items) {
    float total = 0.0f;
    for (float c : item.counts) total += c;
    chart.max_threads_ = std::max(chart.max_threads_, round_up_to_u32(total));
    for (size_t s = 0; s < NUM_THREAD_STATUSES; ++s) series[s].push_back(item.counts[s]);
  }
  for (size_t s = 0; s < NUM_THREAD_STATUSES; ++s) {
    float sum = 0.0f;
    for (float v : series[s]) sum += v;
    if (sum != 0.0f) chart.status_counts_[s] = std::move(series[s]);  // NaN counts as non-zero
  }
  return chart;
}

bool NativeThreadStatusCountTimeline::has_data() const {
  return std::any_of(status_counts_.begin(), status_counts_.end(), [](const auto& s) { return s.has_value(); });
}

std::string NativeThreadStatusCountTimeline::to_json() const {
  std::string out = fmt::format("{{\"max_threads\":{},\"status_counts\":{{", max_threads_);
  for (ThreadStatus s : ALL_THREAD_STATUSES) {
    if (s != ThreadStatus::Running) out += ',';
    out += fmt::format("\"{}\":", variant_name(s));
    const auto& values = status_counts_[index_of(s)];
    if (!values) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < values->size(); ++i) {
      if (i) out += ',';
      out += json_float((*values)[i]);
    }
    out += ']';
  }
  out +=
      fmt::format("}},\"num_samples\":{},\"shared_library\":{}}}", num_samples_, escape::json_string(shared_library_));
  return out;
}

Result<std::string> NativeThreadStatusCountTimeline::to_svg(uint64_t sample_ms) const {
  if (num_samples_ == 0) return Error("no samples").context("Failed to create grid");
  Plot plot;
  plot.x_max = double(num_samples_ - 1);
  plot.y_max = double(max_threads_) + 1.0;

  // The root has no width (the page gives it its own) and no view box, so its
  // user units stay pixels; the plot is a nested view box stretched over it.
  std::string svg = fmt::format(
      "<svg height=\"{h}\" xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<svg class=\"plot\" width=\"100%\" height=\"100%\" viewBox=\"0 0 {w} {h}\" "
      "preserveAspectRatio=\"none\">\n"
      "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
      fmt::arg("w", CHART_WIDTH), fmt::arg("h", CHART_HEIGHT));

  XAxis x_labelled = x_axis(plot, num_samples_, sample_ms);
  svg += x_labelled.lines;

  // One line per status with data; the legend lists them in the same order.
  std::string legend;
  int legend_row = 0;
  for (ThreadStatus s : ALL_THREAD_STATUSES) {
    const auto& values = status_counts_[index_of(s)];
    if (!values) continue;
    std::string color = css_rgb(s);
    std::string d = series_path(plot, *values);
    if (!d.empty()) {
      svg += fmt::format(
          "<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\"/>\n", d,
          color);
    }
    int ly = 24 + 18 * legend_row++;
    legend += fmt::format(
        "<rect x=\"-190\" y=\"{}\" width=\"10\" height=\"1\" fill=\"{}\" stroke=\"{}\"/>\n"
        "<text x=\"-174\" y=\"{}\" font-family=\"monospace\" font-size=\"12\" "
        "dominant-baseline=\"middle\">{}</text>\n",
        ly, color, color, ly, render::xml_escape(display_name(s), true));
  }
  svg += "</svg>\n";

  // The y axis (a line near the left edge, whole thread counts, its
  // description) lies inside the overlapping label area; the time labels
  // below the plotting area.
  svg += y_axis(plot, uint64_t(max_threads_) + 1);
  svg += x_labelled.labels;
  // The legend keeps its size in the top right corner.
  if (legend_row > 0) {
    svg += fmt::format(
        "<svg x=\"100%\" y=\"0\" overflow=\"visible\">\n"
        "<rect x=\"-200\" y=\"12\" width=\"180\" height=\"{}\" fill=\"#ffffff\" fill-opacity=\"0.8\" "
        "stroke=\"#000000\"/>\n",
        18 * legend_row + 6);
    svg += legend;
    svg += "</svg>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace korvane::performance
