// Lazily created globals: many threads asking at once get one value, created
// once; a re-initialised global creates a fresh value on next use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/lazy.h"

namespace korvane {
namespace {

std::atomic<int> CREATED{0};

struct Counter {
  int value = 0;
};

Counter* make_counter() {
  CREATED.fetch_add(1);
  return new Counter{42};
}

TEST(LazyGlobal, ConcurrentFirstUseCreatesOneValue) {
  static SafeLazyWrapper<Counter> global(&make_counter);
  CREATED = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<Counter*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &global.get();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(CREATED.load(), 1);
  for (Counter* c : seen) {
    EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(c->value, 42);
  }
}

TEST(LazyGlobal, ReinitializeGivesAFreshValue) {
  static SafeLazyWrapper<Counter> global(&make_counter);
  CREATED = 0;
  Counter* first = &global.get();
  global.reinitialize();
  Counter* second = &global.get();
  EXPECT_NE(first, second);
  EXPECT_EQ(CREATED.load(), 2);
}

}  // namespace
}  // namespace korvane
