// Native-thread labels: naming a start routine's image, the thread-label
// table and how a sample counts labelled threads.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "performance/process_sample.h"
#include "python/function_id.h"
#include "python/native_thread.h"
#include "wait_until_asleep.h"

using namespace korvane;
using namespace korvane::python::native_thread;

// Every dladdr of this test program, counted: naming an image is the costly
// part of a thread start, done once per start routine.
std::atomic<int> DLADDR_CALLS{0};
extern "C" int dladdr(const void* address, Dl_info* info) {
  using Dladdr = int (*)(const void*, Dl_info*);
  static Dladdr next = reinterpret_cast<Dladdr>(dlsym(RTLD_NEXT, "dladdr"));
  DLADDR_CALLS.fetch_add(1);
  return next(address, info);
}

namespace {
void* routine_in_test_program(void*) { return nullptr; }

std::string own_executable() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}
}  // namespace

TEST(NativeThreadLabels, ImageNames) {
  // The main program is named by its real path, not by the empty or relative
  // text the dynamic linker may give.
  EXPECT_EQ(get_dll_name(reinterpret_cast<const void*>(&routine_in_test_program)), own_executable());
  auto libc = get_dll_name(dlsym(RTLD_DEFAULT, "nanosleep"));
  ASSERT_TRUE(libc.has_value());
  EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;
  EXPECT_EQ(libc->front(), '/');
  EXPECT_EQ(get_dll_name(reinterpret_cast<const void*>(uintptr_t(16))), std::nullopt);
}

TEST(NativeThreadLabels, StartDecision) {
  NoTracking guard;
  // This library's code (linked into the test program here) gets no label.
  auto own = decide_thread_start(guard, &routine_in_test_program);
  EXPECT_FALSE(own.label.has_value());
  EXPECT_FALSE(own.no_tracking);
  auto libc_routine = reinterpret_cast<StartRoutine>(dlsym(RTLD_DEFAULT, "nanosleep"));
  auto first = decide_thread_start(guard, libc_routine);
  auto second = decide_thread_start(guard, libc_routine);
  ASSERT_TRUE(first.label.has_value());
  EXPECT_EQ(first.label, second.label);  // one id per image
  EXPECT_EQ(*first.label, python::function_id_hash(*get_dll_name(reinterpret_cast<const void*>(libc_routine)),
                                                   "non-python-thread", 0));
  EXPECT_FALSE(first.no_tracking);
}

TEST(NativeThreadLabels, AStartRoutineIsNamedOnce) {
  NoTracking guard;
  auto routine = reinterpret_cast<StartRoutine>(dlsym(RTLD_DEFAULT, "nanosleep"));
  auto first = decide_thread_start(guard, routine);
  int calls = DLADDR_CALLS.load();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(decide_thread_start(guard, routine).label, first.label);
  EXPECT_EQ(DLADDR_CALLS.load(), calls);
}

TEST(NativeThreadLabels, IdentifierFindsThreadsByHandleAndKernelId) {
  std::unordered_map<python::ThreadId, NativeThreadEntry> entries;
  entries[100] = {python::FunctionId{7}, 11, 1};
  entries[200] = {std::nullopt, 12, 2};
  entries[300] = {python::FunctionId{9}, 11, 3};  // a later thread that got kernel id 11
  // Ended threads: one whose kernel id a live thread has now, two that had
  // kernel id 14 in turn.
  RecentlyEndedThreads ended{};
  ended[0] = {python::FunctionId{5}, 11, 4};
  ended[1] = {python::FunctionId{6}, 14, 6};
  ended[2] = {python::FunctionId{8}, 14, 5};
  NativeThreadsIdentifier identifier(std::move(entries), ended);
  EXPECT_EQ(identifier.get_function_id(100), python::FunctionId{7});
  EXPECT_EQ(identifier.get_function_id(200), std::nullopt);
  EXPECT_EQ(identifier.get_function_id(999), python::FunctionId::unknown());
  EXPECT_EQ(identifier.label_of_kernel_tid(11), python::FunctionId{9});
  EXPECT_EQ(identifier.label_of_kernel_tid(12), std::nullopt);
  EXPECT_EQ(identifier.label_of_kernel_tid(14), python::FunctionId{6});
  EXPECT_EQ(identifier.label_of_kernel_tid(13), python::FunctionId::unknown());
}

TEST(NativeThreadLabels, SampleCountsThreadsUnderTheirLabels) {
  // Threads entered as the shim enters them (one labelled, one of this
  // library, one whose start routine has returned but whose kernel thread
  // has not ended yet), one never entered; this thread runs no Python code
  // either.
  std::promise<void> release;
  std::shared_future<void> stop = release.get_future().share();
  std::atomic<int> started{0};
  std::mutex tids_mutex;
  std::vector<pid_t> tids;
  enum class Kind { Labelled, Own, Ending, Unseen };
  auto body = [&](Kind kind) {
    {
      std::lock_guard lock(tids_mutex);
      tids.push_back(gettid());
    }
    if (kind == Kind::Labelled) register_current_thread(python::FunctionId{42});
    if (kind == Kind::Own) register_current_thread(std::nullopt);
    if (kind == Kind::Ending) unregister_current_thread(register_current_thread(python::FunctionId{43}));
    started++;
    stop.wait();
  };
  size_t labels_before = thread_label_count();
  std::thread labelled(body, Kind::Labelled);
  std::thread own(body, Kind::Own);
  std::thread ending(body, Kind::Ending);
  std::thread unseen(body, Kind::Unseen);
  while (started < 4) std::this_thread::yield();
  {
    std::lock_guard lock(tids_mutex);
    wait_until_asleep(tids);
  }

  performance::ProcessTable table;
  auto sample = performance::ProcessPerformanceSample::current_process(table);
  size_t labels_alive = thread_label_count();
  release.set_value();
  labelled.join();
  own.join();
  ending.join();
  unseen.join();

  EXPECT_EQ(labels_alive, labels_before + 2);  // the ended entry is gone
  ASSERT_EQ(sample.native_threads.size(), 3u);
  EXPECT_EQ(sample.native_threads.at(python::FunctionId{42})[performance::ThreadStatus::Waiting], 1.0f);
  EXPECT_EQ(sample.native_threads.at(python::FunctionId{43})[performance::ThreadStatus::Waiting], 1.0f);
  const auto& unknown = sample.native_threads.at(python::FunctionId::unknown());
  EXPECT_EQ(unknown[performance::ThreadStatus::Waiting], 1.0f);
  EXPECT_EQ(unknown[performance::ThreadStatus::Running], 1.0f);
}
