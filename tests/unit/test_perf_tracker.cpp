// The sampling thread: its schedule, stop and join, and what a short job dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "performance/performance_tracker.h"
#include "core/small_rng.h"
#include "performance/sampling_schedule.h"

using namespace korvane;
using namespace korvane::performance;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MS = 1'000'000;

class NoNames : public python::ReadFunctionLocations {
 public:
  std::string unknown = "UNKNOWN";
  python::FunctionLocation get_function_and_filename_and_display_filename(python::FunctionId) const override {
    return {unknown, unknown, unknown};
  }
};

class Identity : public python::CallstackCleaner {
 public:
  python::Callstack cleanup(const python::Callstack& c) const override { return c; }
};

// Counts the samples a schedule takes between two times, with a stall
// (sampling itself taking `stall_ns`) at the first sample.
int samples_between(uint64_t end_ns, uint64_t stall_ns, std::vector<uint64_t>* times = nullptr) {
  SamplingSchedule schedule(0, 47 * MS, SmallRng(47));
  uint64_t now = 0;
  int samples = 0;
  while (now < end_ns) {
    if (!schedule.due(now)) {
      EXPECT_GT(schedule.next_ns(), now);
      now = schedule.next_ns() + 20'000;  // woken a little late
      continue;
    }
    if (times) times->push_back(now);
    ++samples;
    now += samples == 1 ? stall_ns : 50'000;  // a sample costs 50 µs
    schedule.sampled();
  }
  return samples;
}

}  // namespace

TEST(SamplingSchedule, OneSampleInEachIntervalAndNoDrift) {
  std::vector<uint64_t> times;
  // 100 intervals after the first give 100 samples, however long each sample
  // takes, the i-th within the i-th interval (or just after, when woken late).
  EXPECT_EQ(samples_between(101 * 47 * MS, 50'000, &times), 100);
  for (size_t i = 0; i < times.size(); ++i) {
    uint64_t interval_start = (i + 1) * 47 * MS;
    EXPECT_GE(times[i], interval_start);
    EXPECT_LT(times[i], interval_start + 47 * MS + MS);
  }
}

TEST(SamplingSchedule, LateSamplesAreCaughtUpBackToBack) {
  std::vector<uint64_t> times;
  // The first sample stalls for 200 ms: the sampling times that passed
  // meanwhile (those of intervals 2 to 4 at least) are taken at once, and
  // the schedule is met again afterwards.
  samples_between(600 * MS, 200 * MS, &times);
  ASSERT_GE(times.size(), 11u);
  uint64_t stall_end = times[0] + 200 * MS;
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_GE(times[i], stall_end) << i;
    EXPECT_LT(times[i], stall_end + MS) << i;
  }
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], (i + 1) * 47 * MS) << i;  // never ahead of the schedule
    if (times[i] > stall_end + MS) {
      EXPECT_LT(times[i], (i + 2) * 47 * MS + MS) << i;
    }
  }
}

// A program that works 20 ms of every 94 ms, in step with the interval: a
// sample at the same point of every interval would see it always working or
// never; samples at random points of their intervals see it working about
// 21 % of the time.
TEST(SamplingSchedule, AProgramInStepWithTheIntervalIsSeenAsItIs) {
  for (uint64_t seed : {1, 2, 3}) {
    SamplingSchedule schedule(0, 47 * MS, SmallRng(seed));
    const uint64_t phase = seed * 13 * MS;
    int working = 0, samples = 0;
    for (; samples < 4000; ++samples) {
      working += (schedule.next_ns() + phase) % (94 * MS) < 20 * MS;
      schedule.sampled();
    }
    EXPECT_NEAR(double(working) / samples, 20.0 / 94, 0.03) << seed;
  }
}

TEST(PerformanceTracker, SamplesEveryFortySevenMillisecondsUntilStopped) {
  auto started = std::chrono::steady_clock::now();
  auto tracker = PerformanceTracker::create();
  std::this_thread::sleep_for(1000ms);
  uint64_t before_stop = tracker->samples_taken();
  auto stop_time = std::chrono::steady_clock::now();
  tracker->stop();
  tracker->join();
  auto joined = std::chrono::steady_clock::now();
  uint64_t taken = tracker->samples_taken();
  // Ends at its next sampling time: at most the sample in progress is added,
  // and stop wakes the thread rather than leaving it to a long wait.
  EXPECT_LE(taken, before_stop + 1);
  EXPECT_LT(joined - stop_time, 1s);
  // Never ahead of the schedule; the exact schedule, catching up included,
  // is checked on a fake clock above. How far behind a busy machine leaves
  // the real thread is not ours to bound tightly.
  auto ran_ms = std::chrono::duration_cast<std::chrono::milliseconds>(joined - started).count();
  EXPECT_LE(taken, uint64_t(ran_ms / 47) + 1);
  EXPECT_GE(taken, 10u);

  // A second join returns at once; sampling stays stopped.
  tracker->join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tracker->samples_taken(), taken);

  NoNames reader;
  Identity cleaner;
  archive::InMemoryArchiver archive;
  auto elements = tracker->dump_profile(archive, reader, cleaner);
  ASSERT_TRUE(elements.ok()) << elements.error().to_string();
  ASSERT_GE(archive.files.size(), 4u);
  EXPECT_EQ(archive.files[0].first, "performance.prof");
  EXPECT_EQ(archive.files[3].first, "performance/timeline_axis.svg");
  // Only native threads here (this one and the sampler is ours): one chart
  // under the unknown label, in the process heading.
  ASSERT_EQ(elements.value().size(), 2u);
  EXPECT_EQ(std::get<ProcessHeading>(elements.value()[0]).text, "Process " + std::to_string(getpid()));
  EXPECT_EQ(std::get<NativeThreadChart>(elements.value()[1]).title, "UNKNOWN threads");
  EXPECT_EQ(archive.files.back().first, "performance/nativethreads-1.json");

  // The stores were replaced by fresh ones: a second dump has no timelines.
  archive::InMemoryArchiver again;
  auto second = tracker->dump_profile(again, reader, cleaner);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value().empty());
}

TEST(PerformanceTracker, JobShorterThanOneIntervalHasNoSamples) {
  auto tracker = PerformanceTracker::create();
  tracker->stop();
  tracker->join();
  EXPECT_EQ(tracker->samples_taken(), 0u);
  NoNames reader;
  Identity cleaner;
  archive::InMemoryArchiver archive;
  auto elements = tracker->dump_profile(archive, reader, cleaner);
  ASSERT_TRUE(elements.ok()) << elements.error().to_string();
  EXPECT_TRUE(elements.value().empty());
  ASSERT_EQ(archive.files.size(), 4u);
  EXPECT_EQ(archive.files[0].second, "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_NE(archive.files[3].second.find("\n 0.000s\n</text>\n\n</svg>"), std::string::npos);
}
