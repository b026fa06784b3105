/*
 * Turns sampled runtime data into report files in an archive. runtime_lines folds whole-job
 * callstack counts into flamegraph lines, which dump_flamegraphs stores once as plain text and
 * renders twice as SVG. dump_timelines first reads source lines for every distinct sampled
 * callstack into one shared LineCacher. It then renders one flame-chart SVG per thread, patching
 * in status styling, and one chart with JSON data per native group that has data. Every item of
 * both timelines gets one width in ms, derived from their shared period, and the page elements
 * come back grouped by process in first-seen order.
 */
#include "performance/runtime_report.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/checked.h"
#include "performance/native_chart.h"
#include "performance/performance_tracker.h"
#include "render/callstack_text.h"
#include "render/flamegraph_prep.h"

namespace korvane::performance::runtime_report {

namespace {

// Replaces every occurrence, resuming the search just past each inserted text so a replacement
// that contains `from` is not matched again; e.g. replacing "ab" with "xab" in "abab" gives
// "xabxab".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Starts with a newline and ends with the two </svg> tags that render_thread_timeline replaces, so
// the style and script land after the frames group but still inside the document.
std::string build_extra_content() {
  std::string out = "\n";
  auto line = [&](const std::string& text) {
    out += text;
    out += '\n';
  };
  line("</svg>");
  line("<style type=\"text/css\">");
  // The colours come from get_css_color, so timeline frames match the status colours used
  // elsewhere in the report.
  line(fmt::format(".waiting-frame rect {{ fill: {}; }}", get_css_color(ThreadStatus::Waiting)));
  line(".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }");
  line(fmt::format(".running-frame rect {{ fill: {}; }}", get_css_color(ThreadStatus::Running)));
  // Clips each frame rect to a right-pointing arrow; max() keeps the start of the point at least
  // 10px from the left edge on narrow frames.
  line(
      "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) "
      "100%, 0% 100%); }");
  line("#title { font-size: 18px !important; }");
  line("</style>");
  line("<script type=\"text/ecmascript\"><![CDATA[");
  line("// Hacky disabling of built-in zoom() functionality:");
  line("function zoom(obj) {}");
  line("]]></script>");
  line("</svg>");
  return out;
}

// One line per frame name, with the name and class separated by a tab, read back by
// parse_frame_attributes in timeline_options.
std::string build_frame_attributes() {
  std::string out;
  auto line = [&](std::string_view name, std::string_view css_class) {
    out += fmt::format("{}\tclass={}\n", name, css_class);
  };
  line(UNSTARTED_THREAD_FRAME, "unstarted-frame");
  line(get_extended_name(ThreadStatus::Running), "running-frame");
  line(get_extended_name(ThreadStatus::Waiting), "waiting-frame");
  // The three statuses other than Running share the waiting-frame class, and both markers of
  // threads not alive get the faded white style.
  line(get_extended_name(ThreadStatus::Uninterruptible), "waiting-frame");
  line(get_extended_name(ThreadStatus::Other), "waiting-frame");
  line(FINISHED_THREAD_FRAME, "dead-frame");
  return out;
}

render::FlamegraphOptions timeline_options() {
  render::FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.inverted = true;
  options.color_diffusion = true;
  // With flame_chart and no_sort the lines keep the time order timeline_lines gives them; each
  // count is labelled in ms because it is the item's duration.
  options.no_sort = true;
  options.flame_chart = true;
  options.background = render::Background::flat({252, 252, 252});
  auto attributes = render::parse_frame_attributes(timeline_frame_attributes());
  // If the attribute text fails to parse, frame_attributes is left at its default and rendering
  // goes on.
  if (attributes.ok()) options.frame_attributes = std::move(attributes).value();
  options.subtitle = std::nullopt;
  return options;
}

// Newest item first: the flame-chart layout reverses the lines, so the oldest
// ends up at the left edge.
std::vector<std::string> timeline_lines(const std::vector<CallstackWithStatus>& items, uint64_t ms,
                                        const python::ReadFunctionLocations& reader,
                                        const python::CallstackCleaner& cleaner,
                                        const render::LineCacher& line_cacher) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    switch (it->kind) {
      case CallstackWithStatus::Kind::Unstarted:
        // Marker items become one-frame lines; every line of any kind carries the same ms, so each
        // item gets equal width.
        lines.push_back(fmt::format("{} {}", UNSTARTED_THREAD_FRAME, ms));
        break;
      case CallstackWithStatus::Kind::Dead: lines.push_back(fmt::format("{} {}", FINISHED_THREAD_FRAME, ms)); break;
      case CallstackWithStatus::Kind::Sampled: {
        python::Callstack cleaned = cleaner.cleanup(*it->callstack);
        // The status is appended as the last frame after the ';'-joined callstack, followed by the
        // width, e.g. a running stack a;b with a 20 ms width gives "a;b;➤ CPU ➤ 20".
        lines.push_back(fmt::format("{};{} {}", render::callstack_as_string(cleaned, true, reader, ";", line_cacher),
                                    get_extended_name(it->status), ms));
        break;
      }
    }
  }
  return lines;
}

Result<std::string> render_thread_timeline(const std::vector<CallstackWithStatus>& items, uint64_t ms,
                                           const python::ReadFunctionLocations& reader,
                                           const python::CallstackCleaner& cleaner,
                                           const render::LineCacher& line_cacher) {
  auto svg = render::get_flamegraph_with_options(timeline_lines(items, ms, reader, cleaner, line_cacher), true,
                                                 timeline_options(), std::nullopt);
  // Render errors are passed up unchanged; dump_timelines adds the context.
  if (!svg.ok()) return svg.take_error();
  std::string text = std::move(svg).value();
  // The patch depends on the frames group and the document closing back to back; without that
  // marker the styles cannot be inserted, so this returns an error instead of an unstyled chart.
  if (text.find("</svg></svg>") == std::string::npos) {
    return Error("internal error: the rendered timeline does not end its frames group where expected");
  }
  text = replace_all(std::move(text), "</svg></svg>", extra_content_for_timeline_svg());
  // Removes the quotes the renderer puts around the monospace font name in font-family styles.
  return replace_all(std::move(text), "font-family:\"monospace\";", "font-family:monospace;");
}

// The source lines of every thread's timeline, read together: samples of a
// thread share their callstack objects while it stays put, so each is cleaned
// for this once.
render::LineCacher timeline_source_lines(const CallstackTimeline& callstacks,
                                         const python::ReadFunctionLocations& reader,
                                         const python::CallstackCleaner& cleaner) {
  render::LineCacher line_cacher;
  // Keyed by object address, so only a shared object is skipped; equal callstacks held in separate
  // objects are each cleaned and requested.
  std::unordered_set<const python::Callstack*> seen;
  for (const auto& [key, items] : callstacks.data) {
    for (const CallstackWithStatus& item : items) {
      // Markers carry no callstack, so only sampled items are read; insert().second is false for
      // an object already seen.
      if (item.kind != CallstackWithStatus::Kind::Sampled || !seen.insert(item.callstack.get()).second) continue;
      render::want_source_lines(cleaner.cleanup(*item.callstack), reader, line_cacher);
    }
  }
  // All wanted lines are read in one pass; every thread's render then shares the returned cacher
  // read-only.
  line_cacher.read_wanted();
  return line_cacher;
}

std::string library_name(const python::ReadFunctionLocations& reader, python::FunctionId label) {
  const std::string& display = reader.get_function_and_filename_and_display_filename(label).display_filename;
  size_t slash = display.rfind('/');
  // Keeps the text after the last '/', e.g. "lib/libfoo.so" gives "libfoo.so"; a name without a
  // slash is kept whole.
  return slash == std::string::npos ? display : display.substr(slash + 1);
}

// Per process (in order of first appearance) its elements.
struct ElementsByProcess {
  std::vector<std::pair<ProcessUid, std::vector<TimelineHTMLElement>>> processes;

  void append(ProcessUid pid, TimelineHTMLElement element) {
    // A linear search keeps first-appearance order without a second index; its cost grows with the
    // number of processes.
    for (auto& [p, elements] : processes) {
      if (p == pid) {
        elements.push_back(std::move(element));
        return;
      }
    }
    processes.push_back({pid, {}});
    processes.back().second.push_back(std::move(element));
  }

  // Rvalue-qualified because it moves the elements out; each process's group is preceded by a
  // "Process <pid>" heading.
  std::vector<TimelineHTMLElement> flatten() && {
    std::vector<TimelineHTMLElement> out;
    for (auto& [pid, elements] : processes) {
      out.push_back(ProcessHeading{fmt::format("Process {}", pid)});
      for (auto& e : elements) out.push_back(std::move(e));
    }
    return out;
  }
};

}  // namespace

const std::string& extra_content_for_timeline_svg() {
  // Built on the first call under the language's once-only static initialisation; the string is
  // never deleted, so the returned reference stays valid until the program ends, even during
  // static destruction.
  static const std::string* text = new std::string(build_extra_content());
  return *text;
}

const std::string& timeline_frame_attributes() {
  static const std::string* text = new std::string(build_frame_attributes());
  return *text;
}

std::vector<std::string> runtime_lines(const RuntimeCounts& counts, bool post_process,
                                       const python::ReadFunctionLocations& reader,
                                       const python::CallstackCleaner& cleaner) {
  // An empty count map gives one placeholder line instead of none, so callers always get at least
  // one line.
  if (counts.empty()) return {NO_RUNTIME_DATA_LINE};
  uint64_t total = 0;
  std::vector<std::pair<const RuntimeCountKey*, uint64_t>> pairs;
  pairs.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    // Saturates at the uint64 maximum instead of wrapping, so the total passed to the filter is
    // never smaller than any single count.
    total = saturating_add(total, count);
    // These pointers into `counts` stay valid because the map is not modified during this call.
    pairs.emplace_back(&key, count);
  }
  auto kept = render::filter_to_useful_callstacks(std::move(pairs), total);
  std::vector<python::Callstack> cleaned;
  cleaned.reserve(kept.size());
  // cleaned[i] belongs to kept[i]; the formatting loop below relies on this index pairing.
  for (const auto& [key, count] : kept) cleaned.push_back(cleaner.cleanup(*key->callstack));
  render::LineCacher line_cacher;
  // Source lines are read only when post_process is set; the .prof text passes false and leaves
  // the cacher empty.
  if (post_process) {
    for (const python::Callstack& callstack : cleaned) render::want_source_lines(callstack, reader, line_cacher);
    line_cacher.read_wanted();
  }
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    // Each line is the cleaned stack, then the status frame, then the count, e.g. "main;work;⧗
    // Waiting ⧗ 7".
    lines.push_back(fmt::format("{};{} {}",
                                render::callstack_as_string(cleaned[i], post_process, reader, ";", line_cacher),
                                get_extended_name(kept[i].first->status), kept[i].second));
  }
  return lines;
}

Status dump_flamegraphs(const RuntimeCounts& counts, archive::Archiver& archiver,
                        const python::ReadFunctionLocations& reader, const python::CallstackCleaner& cleaner) {
  std::string prof;
  for (const auto& line : runtime_lines(counts, false, reader, cleaner)) {
    // Lines are joined with '\n' and no trailing newline.
    if (!prof.empty()) prof += '\n';
    prof += line;
  }
  if (Status added = archiver.add_file("performance.prof", prof); !added.ok()) return added;

  // Computed once and rendered twice, as the normal and the reversed chart; the first failure is
  // returned.
  std::vector<std::string> svg_lines = runtime_lines(counts, true, reader, cleaner);
  for (bool reversed : {false, true}) {
    auto svg = render::get_flamegraph(svg_lines, reversed, "Runtime flamegraph",
                                      "⟲ Left/right order has no semantic meaning in this graph ⟲", "samples", true);
    if (!svg.ok()) return svg.take_error();
    Status added = archiver.add_file(reversed ? "performance-reversed.svg" : "performance.svg", svg.value());
    if (!added.ok()) return added;
  }
  return ok_status();
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(CallstackTimeline callstacks, NativeTimeline natives,
                                                        archive::Archiver& archiver,
                                                        const python::ReadFunctionLocations& reader,
                                                        const python::CallstackCleaner& cleaner) {
  // Both stores must share one period because one ms width is applied to thread timelines and
  // native charts alike.
  if (callstacks.period != natives.period) {
    return Error(
        fmt::format("internal error: timelines with different periods ({} and {})", callstacks.period, natives.period));
  }
  // Item width is the sampling interval count times the period, e.g. an interval of 10 and a
  // period of 4 give 40; it saturates instead of wrapping.
  const uint64_t ms = saturating_mul<uint64_t>(uint64_t(SAMPLING_INTERVAL.count()), callstacks.period);
  ElementsByProcess elements;

  // Built before the loop so the source lines of all threads are read only once.
  const render::LineCacher line_cacher = timeline_source_lines(callstacks, reader, cleaner);
  uint64_t thread_number = 0;
  for (const auto& [key, items] : callstacks.data) {
    // Numbers start at 1 and follow callstacks.data, which holds keys in order of first
    // occurrence.
    thread_number = saturating_add<uint64_t>(thread_number, 1);
    auto svg = render_thread_timeline(items, ms, reader, cleaner, line_cacher);
    if (!svg.ok()) return svg.take_error().context("Failed to generate callstack timeline");
    std::string path = fmt::format("performance/thread-{}.svg", thread_number);
    if (Status added = archiver.add_file(path, svg.value()); !added.ok()) return added.take_error();
    // key.first is the process and key.second the thread id shown in the title.
    elements.append(key.first, ThreadTimeline{fmt::format("Thread {} timeline", key.second), path});
  }

  uint64_t group_number = 0;
  for (const auto& [key, items] : natives.data) {
    group_number = saturating_add<uint64_t>(group_number, 1);  // groups without data take a number too
    std::string library = library_name(reader, key.second);
    auto chart = NativeThreadStatusCountTimeline::create(items, library);
    if (!chart.ok()) return chart.take_error().context("Failed to generate native threadstatus count SVG");
    // Such a group produces no files and no page element, only a used number.
    if (!chart.value().has_data()) continue;
    std::string svg_path = fmt::format("performance/nativethreads-{}.svg", group_number);
    auto svg = chart.value().to_svg(ms);
    if (!svg.ok()) return svg.take_error().context("Failed to generate native threadstatus count SVG");
    if (Status added = archiver.add_file(svg_path, svg.value()); !added.ok()) return added.take_error();
    std::string json_path = fmt::format("performance/nativethreads-{}.json", group_number);
    // The JSON of the same chart is stored with the same number as its SVG.
    if (Status added = archiver.add_file(json_path, chart.value().to_json()); !added.ok()) return added.take_error();
    elements.append(key.first, NativeThreadChart{library + " threads", svg_path});
  }
  // Rvalue call: the grouped elements are moved out in process order.
  return std::move(elements).flatten();
}

}  // namespace korvane::performance::runtime_report
