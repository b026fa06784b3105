// Runtime report files: time axis, native-thread charts, runtime flamegraph
// lines and thread timelines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "performance/native_chart.h"
#include "performance/runtime_report.h"
#include "performance/time_axis.h"
#include "fake_function_locations.h"

using namespace korvane;
using namespace korvane::performance;

namespace {

using korvane::testing::FakeReader;

// Bytecode index i becomes line i.
class FakeCleaner : public python::CallstackCleaner {
 public:
  // Returns a copy in which every bytecode index becomes a line number of the same value, so a
  // stack() frame for function f prints as line f.
  python::Callstack cleanup(const python::Callstack& callstack) const override {
    python::Callstack out = callstack;
    for (auto& call : out.calls) {
      if (!call.line_number.is_line_number()) {
        call.line_number = python::LineNumberInfo::line_number(uint32_t(call.line_number.as_bytecode_index()));
      }
    }
    return out;
  }
};

std::shared_ptr<const python::Callstack> stack(std::vector<uint64_t> functions) {
  std::vector<python::CallSiteId> calls;
  for (uint64_t f : functions)
    calls.push_back({python::FunctionId{f}, python::LineNumberInfo::bytecode_index(int32_t(f))});
  return std::make_shared<const python::Callstack>(python::Callstack::from_vec(std::move(calls)));
}

// Fills the four status slots in the order Running, Waiting, Uninterruptible, Other.
ThreadStatusCounts counts(float running, float waiting, float uninterruptible = 0, float other = 0) {
  ThreadStatusCounts c;
  c.counts = {running, waiting, uninterruptible, other};
  return c;
}

// Linear search over the archive's files in write order; returns null when no file has that path.
const std::string* file(const archive::InMemoryArchiver& archive, const std::string& path) {
  for (const auto& [p, bytes] : archive.files) {
    if (p == path) return &bytes;
  }
  return nullptr;
}

// xmllint must accept every SVG we write.
void expect_well_formed_xml(const std::string& text) {
  char path[] = "/tmp/korvane-xml-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  // xmllint reads a path, hence the temporary file; a missing xmllint also gives a nonzero status
  // and fails the check.
  int rc = system((std::string("xmllint --noout ") + path).c_str());
  unlink(path);
  EXPECT_EQ(rc, 0);
}

// The texts of the chart's labels of one class, in document order.
std::vector<std::string> axis_labels(const std::string& svg, const std::string& css_class) {
  std::vector<std::string> labels;
  const std::string start = "<text class=\"" + css_class + "\"";
  // Restarting at at + 1 finds every occurrence; the label is the text between the tag's closing >
  // and the next </text>.
  for (size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
    size_t open = svg.find('>', at) + 1;
    labels.push_back(svg.substr(open, svg.find("</text>", open) - open));
  }
  return labels;
}

bool has_non_number(const std::string& svg) {
  // Matches whole words in any case, so nan, NaN, inf and -inf are caught while longer words such
  // as info are not.
  return std::regex_search(svg, std::regex("\\b(nan|inf)\\b", std::regex::icase));
}

// The x of the rectangle of the first frame with the class.
double frame_x(const std::string& svg, const std::string& css_class) {
  // Returns -1 when the class or a rect after it is missing.
  size_t group = svg.find("class=\"" + css_class + "\"");
  if (group == std::string::npos) return -1;
  size_t rect = svg.find("<rect x=\"", group);
  if (rect == std::string::npos) return -1;
  // Skips the 9 characters of the rect x prefix; stod stops at the closing quote inside the 20
  // characters taken.
  return std::stod(svg.substr(rect + 9, 20));
}

struct Fixture {
  FakeReader reader;
  FakeCleaner cleaner;
  archive::InMemoryArchiver archive;
  Fixture() {
    // Ids 1 and 2 are python functions; 7 and 8 are native-thread labels whose path names a shared
    // library, 8's being libbar.
    reader.entries[1] = {"main", "/app/main.py", "/app/main.py"};
    reader.entries[2] = {"work", "/app/work.py", "/app/work.py"};
    reader.entries[7] = {"non-python-thread", "/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1"};
    reader.entries[8] = {"non-python-thread", "libbar", "libbar"};
  }
};

}  // namespace

// The total, not the elapsed time, picks the format: up to 60000 ms gives seconds with three
// decimals, up to 3600000 ms minutes and seconds, beyond that hours and minutes, so 0 of 60001
// prints as 0m 0s.
TEST(TimeAxisLabels, FormatFollowsTheTotal) {
  struct Case {
    uint64_t elapsed, total;
    const char* label;
  } cases[] = {
      {1050, 10000, "1.050s"},      {0, 0, "0.000s"},
      {60000, 60000, "60.000s"},    {60001, 60001, "1m 0s"},
      {0, 60001, "0m 0s"},          {95000, 600000, "1m 35s"},
      {3600000, 3600000, "60m 0s"}, {3600001, 3600001, "1h 0m"},
      {5400000, 7200000, "1h 30m"}, {7, 1234, "0.007s"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_ms_to_string(c.elapsed, c.total), c.label) << c.elapsed;
}

TEST(TimeAxis, ElevenTicksAcrossTheJob) {
  auto svg = dump_timeline_axis(1234);
  ASSERT_TRUE(svg.ok());
  const std::string& text = svg.value();
  // Captures each tick's x, anchor and label; the label sits on its own line after one space.
  std::regex label_re("<text x=\"(\\d+)\" y=\"24\" text-anchor=\"(\\w+)\">\n ([^\n]*)\n</text>");
  std::vector<std::string> labels, xs, anchors;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), label_re); it != std::sregex_iterator(); ++it) {
    xs.push_back((*it)[1]);
    anchors.push_back((*it)[2]);
    labels.push_back((*it)[3]);
  }
  // Tick i is at i × 1234 / 10 ms cut to whole milliseconds: 123.4 gives 0.123s, 493.6 gives
  // 0.493s and 1110.6 gives 1.110s.
  EXPECT_EQ(labels, (std::vector<std::string>{"0.000s", "0.123s", "0.246s", "0.370s", "0.493s", "0.617s", "0.740s",
                                              "0.863s", "0.987s", "1.110s", "1.234s"}));
  ASSERT_EQ(xs.size(), 11u);
  EXPECT_EQ(xs.front(), "0");
  // Ticks are 120 units apart, so tick 5 is at 600, but the last sits at 1199 to stay inside the
  // 1200-wide view box.
  EXPECT_EQ(xs[5], "600");
  EXPECT_EQ(xs.back(), "1199");
  EXPECT_EQ(anchors.front(), "start");
  EXPECT_EQ(anchors[1], "middle");
  EXPECT_EQ(anchors.back(), "end");
  EXPECT_NE(text.find("viewBox=\"0 0 1200 50\""), std::string::npos);
  EXPECT_NE(text.find("d=\"M 0 36 L 1199 36\""), std::string::npos);
  EXPECT_NE(text.find("d=\"M 1199 36 L 1199 26\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), "\n</svg>");
  expect_well_formed_xml(text);

  auto empty_job = dump_timeline_axis(0).value();
  size_t zero_labels = 0;
  // Counts the tick text where it stands alone on its own line.
  for (size_t at = empty_job.find("\n 0.000s\n"); at != std::string::npos; at = empty_job.find("\n 0.000s\n", at + 1)) {
    ++zero_labels;
  }
  // With a zero-length job every one of the eleven ticks reads 0.000s.
  EXPECT_EQ(zero_labels, 11u);
  // No overflow for an absurd duration.
  EXPECT_TRUE(dump_timeline_axis(UINT64_MAX).ok());
}

TEST(NativeChart, JsonFormat) {
  auto chart = NativeThreadStatusCountTimeline::create({counts(1, 0), counts(1, 2)}, "libfoo.so").value();
  // max_threads 3 is the largest per-sample total (1 running + 2 waiting); statuses zero in every
  // sample become null, and whole floats keep a .0.
  EXPECT_EQ(chart.to_json(),
            "{\"max_threads\":3,\"status_counts\":{\"Running\":[1.0,1.0],\"Waiting\":[0.0,2.0],"
            "\"Uninterruptible\":null,\"Other\":null},\"num_samples\":2,\"shared_library\":\"libfoo.so\"}");

  // The library name's quote and backslash must come out escaped in the JSON.
  auto fractional =
      NativeThreadStatusCountTimeline::create({counts(0.4f, 0.4f), counts(1.0f / 3, 0.5f)}, "a\"b\\").value();
  // Totals of 0.8 and about 0.83 still give max_threads 1; floats print in the shortest form that
  // reads back equal, hence 0.33333334.
  EXPECT_EQ(fractional.max_threads(), 1u);
  EXPECT_EQ(fractional.to_json(),
            "{\"max_threads\":1,\"status_counts\":{\"Running\":[0.4,0.33333334],\"Waiting\":[0.4,0.5],"
            "\"Uninterruptible\":null,\"Other\":null},\"num_samples\":2,\"shared_library\":\"a\\\"b\\\\\"}");
}

TEST(NativeChart, NonFiniteCountsBecomeJsonNullAndKeepTheChartDrawable) {
  auto chart =
      NativeThreadStatusCountTimeline::create({counts(NAN, 1), counts(INFINITY, 1), counts(2, 1e-30f)}, "lib").value();
  // Running still counts as a series although two of its values are not finite.
  EXPECT_TRUE(chart.series(ThreadStatus::Running).has_value());
  std::string json = chart.to_json();
  // NaN and infinity have no JSON form, so both become null; the tiny 1e-30 must survive rather
  // than round to 0.
  EXPECT_NE(json.find("\"Running\":[null,null,2.0]"), std::string::npos) << json;
  EXPECT_NE(json.find("1e-30"), std::string::npos) << json;
  // The argument is the milliseconds between samples that the time labels are built from.
  auto svg = chart.to_svg(47);
  ASSERT_TRUE(svg.ok());
  EXPECT_FALSE(has_non_number(svg.value()));
  // An infinite count makes max_threads the largest u32, yet the labels stay few.
  EXPECT_EQ(chart.max_threads(), UINT32_MAX);
  // The y labels stay at eleven or fewer even for the huge range.
  EXPECT_LE(axis_labels(svg.value(), "y-label").size(), 11u);
  expect_well_formed_xml(svg.value());
}

// Both axes carry labels: whole thread counts from 0 to the top of the range,
// and eleven times across the job in the time axis's format.
TEST(NativeChart, AxisLabels) {
  auto one_thread = NativeThreadStatusCountTimeline::create({counts(1, 0), counts(0, 1), counts(1, 0)}, "lib").value();
  std::string svg = one_thread.to_svg(47).value();
  // Samples total at most one thread, yet the y axis runs one step further, to 2.
  EXPECT_EQ(axis_labels(svg, "y-label"), (std::vector<std::string>{"0", "1", "2"}));
  std::vector<std::string> times = axis_labels(svg, "x-label");
  ASSERT_EQ(times.size(), 11u);
  EXPECT_EQ(times.front(), "0.000s");
  // The time axis spans the gaps between samples, (3 - 1) × 47 = 94 ms, so the middle tick reads
  // 0.047s.
  EXPECT_EQ(times[5], "0.047s");
  EXPECT_EQ(times.back(), "0.094s");
  expect_well_formed_xml(svg);

  // 500 samples of 94 ms (a doubled period): 47 s, minutes from 60 s on.
  std::vector<ThreadStatusCounts> many(500, counts(3, 9));
  auto busy = NativeThreadStatusCountTimeline::create(many, "lib").value();
  // 12 threads per sample (3 + 9) give labels in steps of 2 from 0 to 12.
  EXPECT_EQ(axis_labels(busy.to_svg(94).value(), "y-label"),
            (std::vector<std::string>{"0", "2", "4", "6", "8", "10", "12"}));
  // 499 gaps of 94 ms make 46906 ms, still under a minute, so seconds are used.
  EXPECT_EQ(axis_labels(busy.to_svg(94).value(), "x-label").back(), "46.906s");
  // At 470 ms the job lasts 234530 ms, past 60000, so tick 1 at 23453 ms prints in minutes.
  EXPECT_EQ(axis_labels(busy.to_svg(470).value(), "x-label")[1], "0m 23s");

  auto single = NativeThreadStatusCountTimeline::create({counts(1, 1)}, "lib").value();
  // A single sample spans no time, so only the 0.000s tick is drawn.
  EXPECT_EQ(axis_labels(single.to_svg(47).value(), "x-label"), std::vector<std::string>{"0.000s"});
}

TEST(NativeChart, SvgSeriesLegendAndRootElement) {
  std::vector<ThreadStatusCounts> items = {counts(1, 0, 0, 1), counts(2, 0, 0, 0), counts(0, 0, 0, 3)};
  auto chart = NativeThreadStatusCountTimeline::create(items, "libfoo.so").value();
  EXPECT_TRUE(chart.has_data());
  // Waiting is zero in every sample, so it has no series and no legend entry, while Running is
  // labelled CPU.
  EXPECT_FALSE(chart.series(ThreadStatus::Waiting).has_value());
  std::string svg = chart.to_svg(47).value();
  // The root takes the page's width at its own height; only the plot inside
  // it is stretched, and no text lies in the plot, so texts keep their size.
  EXPECT_EQ(svg.rfind("<svg height=\"288\" xmlns=\"http://www.w3.org/2000/svg\">\n", 0), 0u) << svg.substr(0, 200);
  // The plot is a nested svg filling its parent with a fixed 1150 × 288 view box and no
  // aspect-ratio lock.
  size_t plot = svg.find(
      "<svg class=\"plot\" width=\"100%\" height=\"100%\" viewBox=\"0 0 1150 288\" "
      "preserveAspectRatio=\"none\">");
  ASSERT_NE(plot, std::string::npos) << svg.substr(0, 300);
  std::string stretched = svg.substr(plot, svg.find("</svg>", plot) - plot);
  EXPECT_NE(stretched.find("stroke=\"#b2b2ff\""), std::string::npos);
  EXPECT_EQ(stretched.find("<text"), std::string::npos);
  EXPECT_NE(svg.find(">CPU</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Other</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">Waiting</text>"), std::string::npos);
  EXPECT_NE(svg.find("# threads"), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"#b2b2ff\""), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"#ffb264\""), std::string::npos);
  expect_well_formed_xml(svg);

  // One sample: no division by zero, no NaN.
  auto single = NativeThreadStatusCountTimeline::create({counts(1, 1)}, "lib").value().to_svg(47).value();
  EXPECT_FALSE(has_non_number(single));
  expect_well_formed_xml(single);

  // All-zero samples count as no data, and every status is null in the JSON.
  auto zeros = NativeThreadStatusCountTimeline::create({counts(0, 0), counts(0, 0)}, "lib").value();
  EXPECT_FALSE(zeros.has_data());
  EXPECT_NE(zeros.to_json().find("{\"Running\":null,\"Waiting\":null,\"Uninterruptible\":null,\"Other\":null}"),
            std::string::npos);
  // An empty sample list cannot make a chart at all.
  EXPECT_FALSE(NativeThreadStatusCountTimeline::create({}, "lib").ok());
}

TEST(RuntimeFlamegraphs, EmptyCountsWriteThePlaceholderLine) {
  Fixture f;
  // An unordered map with no initial buckets and a randomly seeded hash; each key pairs a shared
  // callstack with a status.
  RuntimeCounts none(0, RuntimeCountKeyHash{random_hash_seeds()});
  ASSERT_TRUE(runtime_report::dump_flamegraphs(none, f.archive, f.reader, f.cleaner).ok());
  ASSERT_EQ(f.archive.files.size(), 3u);
  EXPECT_EQ(f.archive.files[0].first, "performance.prof");
  // Without data the profile still holds one line, the placeholder text with a count of 1, and
  // both flamegraphs are still written.
  EXPECT_EQ(f.archive.files[0].second, "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_EQ(f.archive.files[1].first, "performance.svg");
  EXPECT_EQ(f.archive.files[2].first, "performance-reversed.svg");
  EXPECT_NE(f.archive.files[1].second.find("perhaps the job was too short-lived"), std::string::npos);
  EXPECT_NE(f.archive.files[2].second.find("Runtime flamegraph, Reversed"), std::string::npos);
}

TEST(RuntimeFlamegraphs, StatusesSplitEqualCallstacks) {
  Fixture f;
  RuntimeCounts counts_map(0, RuntimeCountKeyHash{random_hash_seeds()});
  counts_map[{stack({1, 2}), ThreadStatus::Running}] = 30;
  counts_map[{stack({1, 2}), ThreadStatus::Waiting}] = 10;
  // An equal callstack in another allocation is the same key.
  counts_map[{stack({1, 2}), ThreadStatus::Running}] += 5;
  // The key compares callstack contents, not pointers, so the += 5 above landed on the existing
  // Running entry: two keys, with 30 + 5 = 35.
  ASSERT_EQ(counts_map.size(), 2u);
  ASSERT_TRUE(runtime_report::dump_flamegraphs(counts_map, f.archive, f.reader, f.cleaner).ok());
  const std::string& prof = *file(f.archive, "performance.prof");
  // Each line is the frames as path:line (name) joined by ;, then a frame naming the status, then
  // the count; lines are joined by newlines with none at the end.
  EXPECT_EQ(prof,
            "/app/main.py:1 (main);/app/work.py:2 (work);➤ CPU ➤ 35\n"
            "/app/main.py:1 (main);/app/work.py:2 (work);⧗ Waiting ⧗ 10");
  const std::string& svg = *file(f.archive, "performance.svg");
  EXPECT_NE(svg.find("Left/right order has no semantic meaning"), std::string::npos);
  expect_well_formed_xml(svg);
}

TEST(ThreadTimelines, FilesElementsAndMarkers) {
  Fixture f;
  const ProcessUid P = 10, Q = 20;
  CallstackTimeline callstacks;
  callstacks.period = 4;
  using C = CallstackWithStatus;
  // Q's thread is the first key: Q comes first and its thread is thread 1.
  callstacks.data.push_back({{Q, 111}, {C::unstarted(), C::sampled(ThreadStatus::Running, stack({1}))}});
  // P's thread is waiting in its first sample and dead in the second, giving the dead-frame marker
  // checked below.
  callstacks.data.push_back({{P, 222}, {C::sampled(ThreadStatus::Waiting, stack({2})), C::dead()}});
  NativeTimeline natives;
  natives.period = 4;
  natives.data.push_back({{P, python::FunctionId{7}}, {counts(0, 0), counts(0, 0)}});  // takes number 1, no files
  natives.data.push_back({{P, python::FunctionId{8}}, {counts(1, 0), counts(0, 2)}});
  natives.data.push_back({{P, python::FunctionId{99}}, {counts(1, 0), counts(1, 0)}});  // unknown label

  auto result =
      runtime_report::dump_timelines(std::move(callstacks), std::move(natives), f.archive, f.reader, f.cleaner);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  std::vector<std::string> paths;
  for (const auto& [p, bytes] : f.archive.files) paths.push_back(p);
  // Thread timelines are numbered 1 and 2 in key order; native charts, each an svg plus a json,
  // are numbered on their own, so functions 8 and 99 get 2 and 3.
  EXPECT_EQ(paths, (std::vector<std::string>{"performance/thread-1.svg", "performance/thread-2.svg",
                                             "performance/nativethreads-2.svg", "performance/nativethreads-2.json",
                                             "performance/nativethreads-3.svg", "performance/nativethreads-3.json"}));

  const auto& elements = result.value();
  // Per process: a heading, then its thread timelines, then its native charts.
  ASSERT_EQ(elements.size(), 6u);
  EXPECT_EQ(std::get<ProcessHeading>(elements[0]).text, "Process 20");
  EXPECT_EQ(std::get<ThreadTimeline>(elements[1]).title, "Thread 111 timeline");
  EXPECT_EQ(std::get<ThreadTimeline>(elements[1]).path, "performance/thread-1.svg");
  EXPECT_EQ(std::get<ProcessHeading>(elements[2]).text, "Process 10");
  EXPECT_EQ(std::get<ThreadTimeline>(elements[3]).path, "performance/thread-2.svg");
  // A chart's title is the label's path from the reader followed by threads; an id the reader
  // lacks gives UNKNOWN.
  EXPECT_EQ(std::get<NativeThreadChart>(elements[4]).title, "libbar threads");
  EXPECT_EQ(std::get<NativeThreadChart>(elements[4]).path, "performance/nativethreads-2.svg");
  EXPECT_EQ(std::get<NativeThreadChart>(elements[5]).title, "UNKNOWN threads");

  const std::string& thread1 = *file(f.archive, "performance/thread-1.svg");
  const std::string& extra = runtime_report::extra_content_for_timeline_svg();
  ASSERT_GE(thread1.size(), extra.size());
  // Each thread timeline ends with the shared extra content, byte for byte.
  EXPECT_EQ(thread1.substr(thread1.size() - extra.size()), extra);
  // The monospace font style must not appear in the timeline.
  EXPECT_EQ(thread1.find("font-family:\"monospace\";"), std::string::npos);
  EXPECT_NE(thread1.find("class=\"unstarted-frame\""), std::string::npos);
  EXPECT_NE(thread1.find("class=\"running-frame\""), std::string::npos);
  // Each item stands for 4 x 47 ms.
  EXPECT_NE(thread1.find("188 ms"), std::string::npos);
  // The unstarted marker is drawn left of the later sample.
  EXPECT_LT(frame_x(thread1, "unstarted-frame"), frame_x(thread1, "running-frame"));
  // Thread 2 is P's thread 222, holding a waiting sample and the dead marker.
  const std::string& thread2 = *file(f.archive, "performance/thread-2.svg");
  EXPECT_NE(thread2.find("class=\"dead-frame\""), std::string::npos);
  EXPECT_NE(thread2.find("class=\"waiting-frame\""), std::string::npos);
  // Every SVG written, timelines and native charts alike, must parse.
  for (const auto& [p, bytes] : f.archive.files) {
    if (p.ends_with(".svg")) expect_well_formed_xml(bytes);
  }
}

TEST(ThreadTimelines, ExtraContentText) {
  const std::string& extra = runtime_report::extra_content_for_timeline_svg();
  // The extra content opens by closing one svg element and ends by closing another, with frame
  // colours and an empty zoom function in between.
  EXPECT_EQ(extra.substr(0, 8), "\n</svg>\n");
  EXPECT_NE(extra.find(".waiting-frame rect { fill: #ffb264; }\n"), std::string::npos);
  EXPECT_NE(extra.find(".running-frame rect { fill: #b2b2ff; }\n"), std::string::npos);
  EXPECT_NE(extra.find("function zoom(obj) {}\n"), std::string::npos);
  EXPECT_EQ(extra.substr(extra.size() - 7), "</svg>\n");
}

// Both timelines must share a period; 2 against 4 fails even with no data.
TEST(ThreadTimelines, DifferentPeriodsAreAnInternalError) {
  Fixture f;
  CallstackTimeline callstacks;
  callstacks.period = 2;
  NativeTimeline natives;
  natives.period = 4;
  EXPECT_FALSE(
      runtime_report::dump_timelines(std::move(callstacks), std::move(natives), f.archive, f.reader, f.cleaner).ok());
}

// Running alone is blue; every waiting or other status shares the orange.
TEST(ThreadStatusTexts, NamesAndColours) {
  EXPECT_EQ(get_css_color(ThreadStatus::Running), "#b2b2ff");
  for (ThreadStatus s : {ThreadStatus::Waiting, ThreadStatus::Uninterruptible, ThreadStatus::Other}) {
    EXPECT_EQ(get_css_color(s), "#ffb264");
  }
  EXPECT_EQ(get_extended_name(ThreadStatus::Uninterruptible), "⧗ Uninterruptible wait ⧗");
  EXPECT_EQ(display_name(ThreadStatus::Uninterruptible), "Uninterruptible wait");
}
