#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "core/thread_state.h"
#include "platform/threads.h"

using namespace korvane;

namespace {

constexpr uint64_t MiB = 1 << 20;

// Every test starts from a fresh thread state on the test thread.
class ThreadStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reinitialize_THREAD_STATE(); }
  void TearDown() override { reinitialize_THREAD_STATE(); }
};

struct SamplingCase {
  const char* name;
  ThreadState before;
  uint64_t size;
  std::optional<uint64_t> sample;
  ThreadState after;
};

const std::vector<SamplingCase> SAMPLING_CASES = {
    {"below threshold", ThreadState::tracking(0), MiB - 1, std::nullopt, ThreadState::tracking(MiB - 1)},
    {"reaches threshold", ThreadState::tracking(MiB - 1), 1, MiB, ThreadState::tracking(0)},
    {"large request carries old count", ThreadState::tracking(100), 5 * MiB, 5 * MiB + 100, ThreadState::tracking(0)},
    {"max size wraps to b - 1", ThreadState::tracking(7), UINT64_MAX, std::nullopt, ThreadState::tracking(6)},
    {"max size from zero samples", ThreadState::tracking(0), UINT64_MAX, UINT64_MAX, ThreadState::tracking(0)},
    {"wrap to exactly zero", ThreadState::tracking(1), UINT64_MAX, std::nullopt, ThreadState::tracking(0)},
    {"not tracking never samples", ThreadState::not_tracking(), 5 * MiB, std::nullopt, ThreadState::not_tracking()},
    {"guarded request is not counted", ThreadState::temporarily_not_tracking(10, 2), 5 * MiB, std::nullopt,
     ThreadState::temporarily_not_tracking(10, 2)},
};

// The exact boundaries, with every count ending at 1 MiB.
TEST_F(ThreadStateTest, SamplingDecisionPureAndOnThread) {
  fix_sampling_threshold_for_testing(MiB);
  for (const SamplingCase& c : SAMPLING_CASES) {
    SCOPED_TRACE(c.name);
    uint64_t pure_sample;
    EXPECT_EQ(c.before.should_sample_allocation(c.size, MiB, pure_sample), c.after);
    EXPECT_EQ(pure_sample == 0 ? std::nullopt : std::optional<uint64_t>(pure_sample), c.sample);

    // The thread-level fast path must make the same decision.
    set_thread_state(c.before);
    EXPECT_EQ(should_sample_allocation(c.size), c.sample);
    EXPECT_EQ(current_thread_state(), c.after);
  }
}

TEST_F(ThreadStateTest, ManySmallRequestsSampleOncePerFixedThreshold) {
  fix_sampling_threshold_for_testing(MiB);
  enable_tracking_on_thread_start();
  int samples = 0;
  for (int i = 0; i < 1024 * 3; ++i) {
    std::optional<uint64_t> sample = should_sample_allocation(1024);
    if (sample) {
      ++samples;
      EXPECT_EQ(*sample, MiB);
    }
  }
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(current_thread_state(), ThreadState::tracking(0));
}

// The thread's slot keeps the unsampled count as a budget for the allocator
// hook; random runs of requests and guards must agree with the pure model.
TEST_F(ThreadStateTest, ThreadSlotAgreesWithModel) {
  std::mt19937_64 random(7);
  const uint64_t sizes[] = {0, 1, 16, 600, 4096, MiB - 1, MiB, 3 * MiB, UINT64_MAX, UINT64_MAX - 5};
  for (int run = 0; run < 50; ++run) {
    reinitialize_THREAD_STATE();
    ThreadState model = ThreadState::not_tracking();
    std::vector<NoTracking> guards;
    for (int step = 0; step < 2000; ++step) {
      int choice = int(random() % 20);
      if (choice == 0 && model == ThreadState::not_tracking()) {
        enable_tracking_on_thread_start();
        model = model.enable_tracking();
      } else if (choice == 1) {
        guards.push_back(prevent_tracking());
        model = model.increment_prevent_tracking_counter();
      } else if (choice == 2 && !guards.empty()) {
        guards.pop_back();
        model = model.decrement_prevent_tracking_counter();
      } else {
        uint64_t size = choice < 6 ? sizes[random() % std::size(sizes)] : random() % 70000;
        uint64_t expected = 0;
        model = model.should_sample_allocation(size, current_sampling_threshold(), expected);
        std::optional<uint64_t> sample = should_sample_allocation(size);
        ASSERT_EQ(sample.value_or(0), expected) << "run " << run << " step " << step;
      }
      ASSERT_EQ(current_thread_state(), model) << "run " << run << " step " << step;
      ASSERT_EQ(should_track(), model.should_track());
    }
    while (!guards.empty()) guards.pop_back();
  }
}

// Counts end at thresholds drawn uniformly from 1 byte to 2 MiB, so a request
// of 2 MiB always ends the count it is in.
TEST_F(ThreadStateTest, ThresholdsAreDrawnUniformlyUpTo2MiB) {
  enable_tracking_on_thread_start();
  std::mt19937_64 random(11);
  constexpr int DRAWS = 4000;
  int quarters[4] = {};
  double sum = 0;
  for (int i = 0; i < DRAWS; ++i) {
    uint32_t threshold = current_sampling_threshold();
    ASSERT_GE(threshold, 1u);
    ASSERT_LE(threshold, 2 * MiB);
    sum += threshold;
    ++quarters[(threshold - 1) / (MiB / 2)];
    // Requests below the threshold, then one that reaches it or a 2 MiB one.
    uint64_t count = 0, step = 1 + random() % 8192;
    while (count + step < threshold) {
      ASSERT_FALSE(should_sample_allocation(step));
      count += step;
    }
    uint64_t last = i % 2 == 0 ? 2 * MiB : threshold - count;
    ASSERT_EQ(should_sample_allocation(last), count + last);
  }
  EXPECT_NEAR(sum / DRAWS, double(MiB), 0.05 * MiB);
  for (int quarter : quarters) EXPECT_NEAR(quarter, DRAWS / 4, DRAWS / 20);
}

std::vector<uint32_t> next_thresholds(int count) {
  std::vector<uint32_t> drawn;
  for (int i = 0; i < count; ++i) {
    drawn.push_back(current_sampling_threshold());
    (void)should_sample_allocation(2 * MiB);
  }
  return drawn;
}

std::vector<uint32_t> thresholds_of_a_new_thread() {
  std::vector<uint32_t> drawn;
  std::thread([&] {
    enable_tracking_on_thread_start();
    drawn = next_thresholds(8);
  }).join();
  return drawn;
}

// Every thread draws its own thresholds, and a forked child does not repeat
// its parent's.
TEST_F(ThreadStateTest, ThreadsAndForkedChildrenDrawTheirOwnThresholds) {
  EXPECT_NE(thresholds_of_a_new_thread(), thresholds_of_a_new_thread());

  enable_tracking_on_thread_start();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    reinitialize_THREAD_STATE();
    enable_tracking_on_thread_start();
    std::vector<uint32_t> drawn = next_thresholds(8);
    _exit(write(pipe_fds[1], drawn.data(), drawn.size() * sizeof(uint32_t)) == ssize_t(32) ? 0 : 1);
  }
  std::vector<uint32_t> parent = next_thresholds(8), in_child(8);
  ASSERT_EQ(read(pipe_fds[0], in_child.data(), 32), 32);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(parent, in_child);
}

// A loop that makes the same requests every turn: one kept, then temporaries.
// Where samples land must not follow the loop's phase: the samples that land
// on the kept request add up to its bytes within the sampling error (about
// 3 % here; 15 % allowed), for every mix. A fixed threshold of 1 MiB lands
// on the same request of the turn every time, for 0 or several times the
// kept bytes.
TEST_F(ThreadStateTest, RepeatingLoopsGetTheirShareOfSamples) {
  struct Loop {
    const char* name;
    uint64_t kept;
    std::vector<uint64_t> temporaries;
  };
  const Loop loops[] = {
      {"kept 1000, 500 dropped", 1000, {500}},
      {"kept 1000, 1000 dropped", 1000, {1000}},
      {"kept 1033, 533 + 1533 dropped", 1033, {533, 1533}},
      {"kept 1033, 2066 dropped", 1033, {2066}},
      {"kept 100 KiB, 300 KiB dropped", 100 << 10, {300 << 10}},
  };
  enable_tracking_on_thread_start();
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    const uint64_t kept_total = 1024 * MiB;
    uint64_t estimate = 0;
    for (uint64_t kept = 0; kept < kept_total; kept += loop.kept) {
      estimate += should_sample_allocation(loop.kept).value_or(0);
      for (uint64_t temporary : loop.temporaries) (void)should_sample_allocation(temporary);
    }
    EXPECT_NEAR(double(estimate) / double(kept_total), 1.0, 0.15);
  }
}

TEST_F(ThreadStateTest, GuardsOnNonTrackingThreadChangeNothing) {
  {
    NoTracking outer = prevent_tracking();
    NoTracking inner = prevent_tracking();
    EXPECT_EQ(current_thread_state(), ThreadState::not_tracking());
    EXPECT_FALSE(should_sample_allocation(10 * MiB));
  }
  EXPECT_EQ(current_thread_state(), ThreadState::not_tracking());
  EXPECT_FALSE(should_track());
}

TEST_F(ThreadStateTest, NestedGuardsKeepUnsampledCount) {
  enable_tracking_on_thread_start();
  EXPECT_FALSE(should_sample_allocation(500));
  {
    NoTracking outer = prevent_tracking();
    {
      NoTracking inner = prevent_tracking();
      EXPECT_EQ(current_thread_state(), ThreadState::temporarily_not_tracking(500, 1));
      EXPECT_FALSE(should_sample_allocation(2 * MiB));
      EXPECT_FALSE(should_track());
    }
    EXPECT_EQ(current_thread_state(), ThreadState::temporarily_not_tracking(500, 0));
  }
  EXPECT_EQ(current_thread_state(), ThreadState::tracking(500));
  EXPECT_TRUE(should_track());
}

TEST_F(ThreadStateTest, MovedGuardDropsOnce) {
  enable_tracking_on_thread_start();
  {
    NoTracking first = prevent_tracking();
    NoTracking moved = std::move(first);
    EXPECT_EQ(current_thread_state(), ThreadState::temporarily_not_tracking(0, 0));
  }
  EXPECT_EQ(current_thread_state(), ThreadState::tracking(0));
}

TEST(ThreadStateCounter, SaturatesAt65535) {
  ThreadState state = ThreadState::tracking(42);
  for (int i = 0; i < 65537; ++i) state = state.increment_prevent_tracking_counter();
  EXPECT_EQ(state, ThreadState::temporarily_not_tracking(42, 65535));
  // Tracking resumes after 65,536 drops although one more guard was taken.
  for (int i = 0; i < 65536; ++i) state = state.decrement_prevent_tracking_counter();
  EXPECT_EQ(state, ThreadState::tracking(42));
  EXPECT_EQ(state.decrement_prevent_tracking_counter(), ThreadState::tracking(42));
}

TEST_F(ThreadStateTest, ForeverStopsTrackingForGood) {
  enable_tracking_on_thread_start();
  NoTracking::forever(prevent_tracking());
  EXPECT_FALSE(should_track());
  { NoTracking another = prevent_tracking(); }
  EXPECT_FALSE(should_track());
  EXPECT_FALSE(should_sample_allocation(10 * MiB));
}

TEST_F(ThreadStateTest, EnableTwicePanicsInDebugBuild) {
  enable_tracking_on_thread_start();
  EXPECT_FALSE(should_sample_allocation(7));
  try {
    enable_tracking_on_thread_start();
    FAIL() << "expected a panic";
  } catch (const korvane::Panic& panic) {
    EXPECT_NE(panic.message.find("Tracking { unsampled_allocated_bytes: 7 }"), std::string::npos) << panic.message;
  }
  EXPECT_EQ(current_thread_state(), ThreadState::tracking(7));
}

// Threads started while a thread does the profiler's own work (inside a
// NoTracking section, or on one of the profiler's own threads, as libzstd's
// compression workers are) are the profiler's own too.
TEST_F(ThreadStateTest, ThreadsStartedForTheProfilerAreItsOwn) {
  EXPECT_FALSE(korvane::platform::creating_own_thread());
  enable_tracking_on_thread_start();
  EXPECT_FALSE(korvane::platform::creating_own_thread());
  {
    NoTracking guard = prevent_tracking();
    EXPECT_TRUE(korvane::platform::creating_own_thread());
  }
  EXPECT_FALSE(korvane::platform::creating_own_thread());

  std::promise<bool> on_own_thread;
  auto thread =
      korvane::platform::spawn_thread([&] { on_own_thread.set_value(korvane::platform::creating_own_thread()); },
                                      "own-test", false, korvane::platform::ThreadStack::Small);
  ASSERT_TRUE(thread.ok());
  EXPECT_TRUE(on_own_thread.get_future().get());
  pthread_join(thread.value(), nullptr);
}

}  // namespace
