#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <random>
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

TEST_F(ThreadStateTest, SamplingDecisionPureAndOnThread) {
  for (const SamplingCase& c : SAMPLING_CASES) {
    SCOPED_TRACE(c.name);
    uint64_t pure_sample;
    EXPECT_EQ(c.before.should_sample_allocation(c.size, pure_sample), c.after);
    EXPECT_EQ(pure_sample == 0 ? std::nullopt : std::optional<uint64_t>(pure_sample), c.sample);

    // The thread-level fast path must make the same decision.
    set_thread_state(c.before);
    EXPECT_EQ(should_sample_allocation(c.size), c.sample);
    EXPECT_EQ(current_thread_state(), c.after);
  }
}

TEST_F(ThreadStateTest, ManySmallRequestsSampleOncePerMiB) {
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
        model = model.should_sample_allocation(size, expected);
        std::optional<uint64_t> sample = should_sample_allocation(size);
        ASSERT_EQ(sample.value_or(0), expected) << "run " << run << " step " << step;
      }
      ASSERT_EQ(current_thread_state(), model) << "run " << run << " step " << step;
      ASSERT_EQ(should_track(), model.should_track());
    }
    while (!guards.empty()) guards.pop_back();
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
