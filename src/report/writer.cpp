/*
 * Writes a job's report into an archive: the memory graphs and profile, the performance profile
 * and the index.html page. take_memory_snapshot first captures the tracker's peak and its combined
 * callstacks, together with the cleanup setting in use. write_report then writes the memory files
 * from that snapshot and passes the snapshot's callstack reader and cleanup to the performance
 * tracker's dump. It then gathers job and system facts into a ReportTemplate for
 * render_report_page. A failed step returns its error at once, so index.html is added only after
 * every earlier file was written.
 */
#include "report/writer.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <ctime>

#include "python/startup.h"
#include "memory/tracker_state.h"
#include "performance/performance_tracker.h"
#include "platform/system_info.h"
#include "render/flamegraph_prep.h"
#include "report/page.h"

namespace korvane::report {

namespace {

constexpr const char* MEMORY_SUBTITLE = "⟲ Left/right order has no semantic meaning in this graph ⟲";
// The lines carry bytes and are drawn unscaled, so the frames say "bytes".
constexpr const char* MEMORY_COUNT_NAME = "bytes";

// Draws one memory flamegraph from the prepared lines and adds it to the archive under path; a
// drawing error is passed on as its text.
Status add_memory_graph(archive::Archiver& archiver, const std::string& path, const std::vector<std::string>& lines,
                        bool reversed, const std::string& title) {
  auto svg = render::get_flamegraph(lines, reversed, title, MEMORY_SUBTITLE, MEMORY_COUNT_NAME, true);
  if (!svg) return Error(svg.error().to_string());
  return archiver.add_file(path, svg.value());
}

// Joins with newlines and adds no trailing newline; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// An empty list becomes a single NO_DATA_LINE, so every graph and the .prof file get content.
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
  if (lines.empty()) lines.emplace_back(NO_DATA_LINE);
  return lines;
}

std::string peak_memory_title(uint64_t peak_bytes) {
  // Divides by 1048576 and keeps one decimal: 3670016 bytes gives 3.5 MiB.
  return fmt::format("Peak tracked memory usage ({:.1f} MiB)", double(peak_bytes) / 1048576.0);
}

std::string format_report_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Split into whole seconds and microseconds. Integer division truncates toward zero, so times
  // before the epoch get a negative fraction, which is moved into range. For example, -1500000 µs
  // gives seconds -1 and fraction -500000, corrected to -2 and 500000, which is 1.5 s before the
  // epoch.
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  time_t whole = time_t(seconds);
  struct tm utc;
  // Years outside 0 to 9999 are refused because the output form has exactly four year digits.
  if (gmtime_r(&whole, &utc) == nullptr || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) {
    return "error-getting-time";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string format_os(const std::optional<std::string>& long_version, const std::optional<std::string>& kernel) {
  // A missing part shows as ?.
  return fmt::format("{} ({})", long_version.value_or("?"), kernel.value_or("?"));
}

std::string format_command(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // Arguments are joined with single spaces and not quoted, so an argument holding a space
    // cannot be told apart from two; each one is appended through append_lossy_utf8.
    append_lossy_utf8(out, args[i]);
  }
  return out;
}

std::unique_ptr<MemorySnapshot> take_memory_snapshot(memory::TrackerState& state) {
  auto snapshot = std::make_unique<MemorySnapshot>();
  // Checked before the peak is read, so the current allocation level counts if it is the highest
  // yet.
  state.tracker.check_if_new_peak();
  snapshot->peak_bytes = state.tracker.get_peak_allocated_bytes();
  // Kept with the snapshot so that the performance dump later uses the same cleanup as the memory
  // callstacks.
  snapshot->cleanup = state.callstack_cleanup;
  snapshot->callstacks.emplace(state.tracker.combine_callstacks(true, snapshot->cleanup).into_flamegraph());
  return snapshot;
}

Status write_memory_profiling(const MemorySnapshot& memory, archive::Archiver& archiver) {
  std::string title = peak_memory_title(memory.peak_bytes);
  // Dereferenced without a check; snapshots made by take_memory_snapshot always hold callstacks.
  const render::FlamegraphCallstacks& callstacks = *memory.callstacks;

  // Both SVGs are drawn from the same lines; only the reversed flag differs.
  std::vector<std::string> svg_lines = ensure_not_empty(callstacks.to_lines(true));
  if (auto s = add_memory_graph(archiver, "peak-memory.svg", svg_lines, false, title); !s) return s.take_error();
  if (auto s = add_memory_graph(archiver, "peak-memory-reversed.svg", svg_lines, true, title); !s) {
    return s.take_error();
  }
  // The .prof file gets its own lines from to_lines(false), joined as plain text.
  std::string prof = join_lines(ensure_not_empty(callstacks.to_lines(false)));
  return archiver.add_file("peak-memory.prof", prof);
}

Status write_report(const MemorySnapshot& memory, performance::PerformanceTracker& performance,
                    archive::Archiver& archiver, const JobFacts& job) {
  ReportTemplate page;
  // Taken before any file is written, so the finish time does not include writing the report.
  page.job_finished = format_report_time(std::chrono::system_clock::now());
  page.job_id = job.id;
  {
    // The memory files are written first; the performance dump then uses the same snapshot's
    // callstack reader and cleanup.
    if (auto written = write_memory_profiling(memory, archiver); !written) return written.take_error();
    auto elements = performance.dump_profile(archiver, memory.callstacks->reader(), memory.cleanup);
    if (!elements) return elements.take_error();
    page.elements = std::move(elements.value());
  }
  page.command = format_command(job.command);
  page.job_started = format_report_time(job.started);
  // An unknown CPU count shows as 1, and an unknown host name as ?.
  page.cpus = platform::available_cpus().value_or(1);
  page.python_version = python::python_version();
  page.os = format_os(platform::os_long_version(), platform::kernel_version());
  page.hostname = platform::host_name().value_or("?");
  auto html = render_report_page(page);
  if (!html) return html.take_error();
  return archiver.add_file("index.html", html.value());
}

}  // namespace korvane::report
