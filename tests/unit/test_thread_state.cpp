#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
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

// Weights of sampled requests, s / (1 - exp(-s / 1 MiB)), worked out apart
// from the code: 1 byte weighs half a byte over 1 MiB, 1 MiB weighs
// 1 MiB / (1 - 1/e).
const std::vector<SamplingCase> SAMPLING_CASES = {
    {"below the countdown", ThreadState::tracking(0), MiB - 1, std::nullopt, ThreadState::tracking(MiB - 1)},
    {"the last byte of the countdown", ThreadState::tracking(MiB - 1), 1, 1048577, ThreadState::tracking(0)},
    {"a request past the countdown weighs only itself", ThreadState::tracking(100), MiB, 1658823,
     ThreadState::tracking(0)},
    {"just below the cut", ThreadState::tracking(MiB - 1), 2 * MiB - 1, 2425392, ThreadState::tracking(0)},
    {"the cut is always sampled, countdown untouched", ThreadState::tracking(100), 2 * MiB, 2 * MiB,
     ThreadState::tracking(100)},
    {"a large request weighs its own size", ThreadState::tracking(MiB - 1), 5 * MiB + 100, 5 * MiB + 100,
     ThreadState::tracking(MiB - 1)},
    {"max size", ThreadState::tracking(7), UINT64_MAX, UINT64_MAX, ThreadState::tracking(7)},
    {"zero bytes are never sampled", ThreadState::tracking(5), 0, std::nullopt, ThreadState::tracking(5)},
    {"not tracking never samples", ThreadState::not_tracking(), 5 * MiB, std::nullopt, ThreadState::not_tracking()},
    {"guarded request is not counted", ThreadState::temporarily_not_tracking(10, 2), 5 * MiB, std::nullopt,
     ThreadState::temporarily_not_tracking(10, 2)},
};

// The exact decisions, with every countdown 1 MiB long.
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

TEST_F(ThreadStateTest, ManySmallRequestsSampleOncePerFixedCountdown) {
  fix_sampling_threshold_for_testing(MiB);
  enable_tracking_on_thread_start();
  int samples = 0;
  for (int i = 0; i < 1024 * 3; ++i) {
    std::optional<uint64_t> sample = should_sample_allocation(1024);
    if (sample) {
      ++samples;
      EXPECT_EQ(*sample, 1049088u);  // 1024 / (1 - exp(-1/1024))
    }
  }
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(current_thread_state(), ThreadState::tracking(0));
}

// The thread's slot keeps the countdown as a budget (capped at the always-
// sampled size) for the allocator hook; random runs of requests and guards
// must agree with the pure model, countdowns longer than the cap included.
TEST_F(ThreadStateTest, ThreadSlotAgreesWithModel) {
  std::mt19937_64 random(7);
  const uint64_t sizes[] = {0, 1, 16, 600, 4096, MiB - 1, MiB, 2 * MiB - 1, 2 * MiB, 3 * MiB, UINT64_MAX};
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

// Requests of 1 MiB until one is sampled: ends the current countdown.
void end_countdown() {
  while (!should_sample_allocation(MiB)) {}
}

// Countdowns are exponential with a mean of 1 MiB: P(longer than x) is
// exp(-x / 1 MiB). A request of 2 MiB is sampled whatever is left of a
// countdown, also of one longer than that.
TEST_F(ThreadStateTest, CountdownsAreExponentialAndTheCutAlwaysSamples) {
  enable_tracking_on_thread_start();
  constexpr int DRAWS = 20000;
  int beyond_half = 0, beyond_one = 0, beyond_two = 0, long_ones_cut = 0;
  double sum = 0;
  for (int i = 0; i < DRAWS; ++i) {
    uint32_t threshold = current_sampling_threshold();
    ASSERT_GE(threshold, 1u);
    sum += threshold;
    beyond_half += threshold > MiB / 2;
    beyond_one += threshold > MiB;
    beyond_two += threshold > 2 * MiB;
    if (threshold > 2 * MiB) {
      ASSERT_FALSE(should_sample_allocation(MiB));
      ASSERT_EQ(should_sample_allocation(2 * MiB), 2 * MiB);
      ASSERT_EQ(current_thread_state(), ThreadState::tracking(uint32_t(MiB)));
      ++long_ones_cut;
    }
    end_countdown();
  }
  EXPECT_NEAR(sum / DRAWS, double(MiB), 0.03 * MiB);
  EXPECT_NEAR(beyond_half / double(DRAWS), std::exp(-0.5), 0.015);
  EXPECT_NEAR(beyond_one / double(DRAWS), std::exp(-1.0), 0.015);
  EXPECT_NEAR(beyond_two / double(DRAWS), std::exp(-2.0), 0.01);
  EXPECT_GT(long_ones_cut, 0);
}

// A request's chance of being sampled is 1 - exp(-s / 1 MiB), and its mean
// weight over many requests its own size.
TEST_F(ThreadStateTest, EachRequestSizeIsSampledByItsChanceAndWeighsItself) {
  enable_tracking_on_thread_start();
  const uint64_t sizes[] = {200, 1000, 100 << 10, MiB, 2 * MiB - 1, 4 * MiB};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // Enough requests for about 20,000 samples.
    double chance = size >= 2 * MiB ? 1.0 : -std::expm1(-double(size) / MiB);
    uint64_t requests = uint64_t(20000 / chance);
    uint64_t samples = 0;
    double weight = 0;
    for (uint64_t i = 0; i < requests; ++i) {
      if (std::optional<uint64_t> sample = should_sample_allocation(size)) {
        ++samples;
        weight += double(*sample);
      }
    }
    EXPECT_NEAR(double(samples) / double(requests), chance, 0.03 * chance);
    EXPECT_NEAR(weight / double(requests), double(size), 0.03 * double(size));
  }
}

std::vector<uint32_t> next_thresholds(int count) {
  std::vector<uint32_t> drawn;
  for (int i = 0; i < count; ++i) {
    drawn.push_back(current_sampling_threshold());
    end_countdown();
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

// Every thread draws its own countdowns, and a forked child does not repeat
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

// A loop that makes the same requests every turn: one kept, then temporaries
// (small ones, or chunks of a file that the turn reads and drops). The
// weights of the samples that land on the kept requests add up to their
// bytes, and those of the temporaries to theirs, within the sampling error
// (3 % or less here; 15 % allowed), whatever the mix: no request's weight
// may carry its neighbours' bytes.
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
      {"kept 100 KiB of each 1 MiB chunk", 100 << 10, {MiB}},
      {"kept 200 KiB of each 2 MiB chunk", 200 << 10, {2 * MiB}},
      {"kept 50 KiB of each 4 MiB chunk", 50 << 10, {4 * MiB}},
      {"kept 14 KiB beside 256 KiB", 14 << 10, {256 << 10}},
      {"kept 1 MiB of each 4 MiB chunk", MiB, {4 * MiB}},
  };
  enable_tracking_on_thread_start();
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    const uint64_t kept_total = 1024 * MiB;
    uint64_t kept_estimate = 0, temporary_estimate = 0, temporary_total = 0;
    for (uint64_t kept = 0; kept < kept_total; kept += loop.kept) {
      // The chunk is read before the part of it that is kept.
      for (uint64_t temporary : loop.temporaries) {
        temporary_estimate += should_sample_allocation(temporary).value_or(0);
        temporary_total += temporary;
      }
      kept_estimate += should_sample_allocation(loop.kept).value_or(0);
    }
    EXPECT_NEAR(double(kept_estimate) / double(kept_total), 1.0, 0.15);
    EXPECT_NEAR(double(temporary_estimate) / double(temporary_total), 1.0, 0.15);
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
