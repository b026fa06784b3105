// Thread run states from /proc and the own process's sample.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "performance/process_sample.h"
#include "platform/run_states.h"
#include "platform/threads.h"
#include "wait_until_asleep.h"

using namespace korvane;
using namespace korvane::performance;

// The state letter is the character after the space that follows the last ")". The command name
// may contain spaces and parentheses, hence the cases with ")" inside the name. A missing space or
// missing letter gives nullopt.
TEST(RunStates, StateLetterFollowsTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::optional<char> state;
  } cases[] = {
      {"123 (python3.10) R 1 2 3", 'R'},
      {"123 (a) b (c)) S 1 2", 'S'},
      {"123 (name with spaces) D 1", 'D'},
      {"123 ()) T 1", 'T'},
      {"123 (x) Z", 'Z'},
      {"123 no parenthesis S", std::nullopt},
      {"123 (x)", std::nullopt},
      {"123 (x)S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(platform::parse_stat_state(c.stat), c.state);
  }
}

TEST(RunStates, KernelLettersMapToStatuses) {
  EXPECT_EQ(run_state_to_threadstatus('R'), ThreadStatus::Running);
  EXPECT_EQ(run_state_to_threadstatus('S'), ThreadStatus::Waiting);
  EXPECT_EQ(run_state_to_threadstatus('D'), ThreadStatus::Uninterruptible);
  // Every letter other than R, S and D maps to Other.
  for (char other : {'T', 't', 'Z', 'X', 'I', 'P', '?'})
    EXPECT_EQ(run_state_to_threadstatus(other), ThreadStatus::Other);
}

TEST(RunStates, OwnTasksAreListedWithTheirStates) {
  // Blocked on a future: asleep in the kernel until released (a polling
  // thread could be caught runnable on a busy machine).
  std::promise<void> release;
  // The future is shared so the waiting thread can block on a copy while the test keeps the
  // promise.
  std::shared_future<void> stop = release.get_future().share();
  std::atomic<pid_t> sleeper_tid{0};
  std::thread sleeper([&] {
    sleeper_tid = platform::current_tid();
    stop.wait();
  });
  while (sleeper_tid == 0) std::this_thread::yield();
  // The snapshot is taken only after wait_until_asleep has returned for the sleeper's tid.
  wait_until_asleep({sleeper_tid});

  // Taken before release, so the sleeper is still blocked when its state is read.
  auto states = platform::own_task_run_states();
  release.set_value();
  sleeper.join();
  ASSERT_TRUE(states.ok()) << states.error().to_string();
  bool saw_self = false, saw_sleeper = false;
  for (const auto& s : states.value()) {
    if (s.tid == platform::current_tid()) {
      saw_self = true;
      // The reading thread is itself running while it reads.
      EXPECT_EQ(s.state, 'R');
    }
    if (s.tid == sleeper_tid) {
      saw_sleeper = true;
      EXPECT_EQ(s.state, 'S');
    }
  }
  EXPECT_TRUE(saw_self);
  EXPECT_TRUE(saw_sleeper);
}

TEST(ProcessSample, NativeThreadsCountUnderTheUnknownLabelButOwnThreadsDoNot) {
  // No Python frames are tracked here, so every thread is native.
  std::promise<void> release;
  std::shared_future<void> stop = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<pid_t> tids[3] = {};
  auto wait_body = [&] {
    // started++ hands each of the three threads its own slot, 0, 1 or 2.
    tids[started++] = platform::current_tid();
    stop.wait();
  };
  std::thread a(wait_body), b(wait_body);
  auto own = platform::spawn_thread(wait_body, "test-own", false, platform::ThreadStack::Small);
  ASSERT_TRUE(own.ok());
  while (started < 3 || !tids[0] || !tids[1] || !tids[2]) std::this_thread::yield();
  wait_until_asleep({tids[0], tids[1], tids[2]});

  ProcessTable table;
  // Sampled while all three threads are still blocked. Releasing and joining comes after, so the
  // counts cannot change under the sample.
  auto sample = ProcessPerformanceSample::current_process(table);
  release.set_value();
  a.join();
  b.join();
  pthread_join(own.value(), nullptr);

  EXPECT_EQ(sample.pid, ProcessUid(getpid()));
  EXPECT_TRUE(sample.python_thread_callstacks.empty());
  ASSERT_EQ(sample.native_threads.size(), 1u);
  const auto& counts = sample.native_threads.at(python::FunctionId::unknown());
  // This thread runs, the two std::threads wait; the spawned one is ours.
  EXPECT_EQ(counts[ThreadStatus::Running], 1.0f);
  // Two waiting, not three: the thread from spawn_thread is excluded from the count.
  EXPECT_EQ(counts[ThreadStatus::Waiting], 2.0f);
}

// Opened ahead (on the thread that starts the profiler), the table samples
// without making a descriptor: it still reads the run states when no number
// is left to take.
TEST(ProcessSample, ATableOpenedAheadSamplesWithoutMakingADescriptor) {
  ProcessTable table;
  // Opened before the descriptor limit is lowered, so the sample below needs no new descriptor.
  table.open_now();

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::vector<int> taken{filler};
  rlimit lowered = before;
  // Worked: with filler at 5 the soft limit becomes 64 + 16 = 80, and duplicating until fcntl
  // fails takes every free number below 80.
  lowered.rlim_cur = rlim_t(std::max(filler, 64) + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = fcntl(filler, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  ProcessPerformanceSample sample = ProcessPerformanceSample::current_process(table);
  // Descriptors are closed and the limit restored before any assertion, so a failing check does
  // not leave the process without descriptors.
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);

  // This thread is native here (no Python frames), counted running.
  ASSERT_EQ(sample.native_threads.size(), 1u);
  EXPECT_EQ(sample.native_threads.at(python::FunctionId::unknown())[ThreadStatus::Running], 1.0f);
}

TEST(RunStates, ReaderFollowsThreadsThatEndAndStartBetweenReads) {
  // One reader is used for both reads, so the second read must take account of threads that ended
  // and started since the first.
  platform::TaskStateReader reader;
  auto has = [](const std::vector<platform::TaskRunState>& states, pid_t tid) {
    for (const auto& s : states) {
      if (s.tid == tid) return true;
    }
    return false;
  };
  std::atomic<pid_t> first_tid{0};
  std::atomic<bool> stop{false};
  std::thread first([&] {
    first_tid = platform::current_tid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (first_tid == 0) std::this_thread::yield();
  auto before = reader.read();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(has(before.value(), first_tid));
  stop = true;
  first.join();

  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> stop_second{false};
  std::thread second([&] {
    second_tid = platform::current_tid();
    while (!stop_second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (second_tid == 0) std::this_thread::yield();
  auto after = reader.read();
  stop_second = true;
  second.join();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(has(after.value(), second_tid));
  // The kernel may give the new thread the ended thread's tid. Only when the tids differ must the
  // ended thread be absent.
  if (second_tid != first_tid) {
    EXPECT_FALSE(has(after.value(), first_tid));
  }
  EXPECT_TRUE(has(after.value(), platform::current_tid()));
}

TEST(OwnThreads, RegisteredWhileRunningAndForgottenInAForkedChild) {
  std::promise<void> release;
  std::shared_future<void> stop = release.get_future().share();
  std::atomic<pid_t> tid{0};
  auto own = platform::spawn_thread(
      [&] {
        tid = platform::current_tid();
        stop.wait();
      },
      "test-own", false, platform::ThreadStack::Small);
  ASSERT_TRUE(own.ok());
  while (tid == 0) std::this_thread::yield();
  // A thread made by spawn_thread is registered as the program's own, while the test's own thread
  // is not.
  EXPECT_TRUE(platform::is_own_thread(tid));
  EXPECT_FALSE(platform::is_own_thread(platform::current_tid()));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the forked child only the forking thread exists, so the registry must no longer list the
  // spawned thread. _exit skips exit handlers and test teardown in the child.
  if (child == 0) _exit(platform::is_own_thread(tid) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  release.set_value();
  pthread_join(own.value(), nullptr);
  // After the thread has ended and been joined, it is no longer registered.
  EXPECT_FALSE(platform::is_own_thread(tid));
}
