#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <time.h>

#include "memory/command_queue.h"
#include "memory/mpsc_queue.h"

using korvane::memory::MpscQueue;
using korvane::memory::QuickPush;
using korvane::memory::Wake;
using namespace std::chrono_literals;

namespace {

struct Item {
  uint32_t producer;
  uint32_t sequence;
};

// Consumes until `expected` items arrived, sleeping like the state thread
// (a doze first, then a wait) whenever the queue is empty.
template <class T, class F>
void consume(MpscQueue<T>& queue, size_t expected, F&& f) {
  size_t received = 0;
  while (received < expected) {
    if (queue.try_consume([&](T& value) { f(value); })) {
      received++;
      continue;
    }
    queue.sleep_until(std::chrono::steady_clock::now() + 2ms, true);
    queue.sleep_until(std::chrono::steady_clock::now() + 1s, false);
  }
}

// Runs `producers` threads that each push `each` items through `push_one`
// (pausing now and then so that the consumer falls asleep), takes them all
// and checks that nothing is lost, nothing comes twice and every producer's
// items keep their order.
template <class PushOne>
void expect_every_producers_items_in_order(MpscQueue<Item>& queue, uint32_t producers, uint32_t each,
                                           PushOne push_one) {
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < producers; ++p) {
    threads.emplace_back([&push_one, p, each] {
      for (uint32_t i = 0; i < each; ++i) {
        push_one(p, i);
        if (i % 5000 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::vector<uint32_t> next(producers, 0);
  bool ordered = true;
  consume(queue, size_t(producers) * each, [&](Item& item) {
    ordered &= item.sequence == next[item.producer];
    next[item.producer] = item.sequence + 1;
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ordered);
  for (uint32_t p = 0; p < producers; ++p) EXPECT_EQ(next[p], each);
  EXPECT_FALSE(queue.ready());
}

// Many producers across many segments.
TEST(MpscQueue, ManyProducersLoseNothingAndKeepTheirOrder) {
  MpscQueue<Item> queue;
  expect_every_producers_items_in_order(queue, 6, 60000, [&queue](uint32_t p, uint32_t i) {
    queue.push(i % 1000 == 0 ? Wake::Now : Wake::Lazily, Item{p, i});
  });
}

// The order is global: what one thread pushed before it handed something to
// another thread comes out before what that thread pushes afterwards (a
// block freed by one thread and handed out again to another is removed
// before it is added again).
TEST(MpscQueue, HandOverOrderHoldsAcrossThreads) {
  MpscQueue<Item> queue;
  constexpr uint32_t ROUNDS = 20000;
  std::atomic<uint32_t> baton{0};
  auto player = [&](uint32_t me) {
    for (uint32_t round = me; round < 2 * ROUNDS; round += 2) {
      while (baton.load(std::memory_order_acquire) != round) {}
      queue.push(Wake::Lazily, Item{me, round});
      baton.store(round + 1, std::memory_order_release);
    }
  };
  std::thread a(player, 0), b(player, 1);
  uint32_t expected = 0;
  bool ordered = true;
  consume(queue, 2 * ROUNDS, [&](Item& item) { ordered &= item.sequence == expected++; });
  a.join();
  b.join();
  EXPECT_TRUE(ordered);
}

// The call-free push takes only positions of the newest segment: at a
// segment's end it leaves the push to push(), which links the next one.
TEST(MpscQueue, InPlacePushStopsAtTheNewestSegmentsEnd) {
  MpscQueue<Item> queue;
  constexpr uint32_t CELLS = MpscQueue<Item>::SEGMENT_CELLS;
  for (uint32_t i = 0; i < CELLS; ++i) ASSERT_EQ(queue.try_push_in_place(Item{0, i}), QuickPush::Done);
  EXPECT_EQ(queue.try_push_in_place(Item{0, CELLS}), QuickPush::NotDone);
  queue.push(Wake::Lazily, Item{0, CELLS});
  EXPECT_EQ(queue.try_push_in_place(Item{0, CELLS + 1}), QuickPush::Done);
  uint32_t expected = 0;
  while (queue.try_consume([&](Item& item) { EXPECT_EQ(item.sequence, expected); })) expected++;
  EXPECT_EQ(expected, CELLS + 2);
}

// Producers that push in place and fall back to push() on contention or at a
// segment's end, as the free hook does.
TEST(MpscQueue, InPlaceAndOrdinaryPushesShareOneOrder) {
  MpscQueue<Item> queue;
  constexpr uint32_t PRODUCERS = 4, EACH = 50000;
  std::atomic<uint32_t> fallbacks{0};
  expect_every_producers_items_in_order(queue, PRODUCERS, EACH, [&queue, &fallbacks](uint32_t p, uint32_t i) {
    QuickPush outcome = queue.try_push_in_place(Item{p, i});
    if (outcome == QuickPush::DoneWakeNeeded) queue.wake_after_push();
    if (outcome == QuickPush::NotDone) {
      fallbacks++;
      queue.push(Wake::Lazily, Item{p, i});
    }
  });
  EXPECT_GE(fallbacks.load(), PRODUCERS * EACH / MpscQueue<Item>::SEGMENT_CELLS - 1);
}

// A consumer that waits (no deadline worth the name) is woken by the call
// that a push in place asks for.
TEST(MpscQueue, InPlacePushAsksToWakeAWaitingConsumer) {
  MpscQueue<Item> queue;
  bool asked = false;
  for (uint32_t round = 0; round < 20 && !asked; ++round) {
    std::thread consumer([&] {
      while (!queue.ready()) queue.sleep_until(std::chrono::steady_clock::now() + 60s, false);
      queue.try_consume([](Item&) {});
    });
    std::this_thread::sleep_for(50ms);  // most rounds: the consumer waits by now
    auto start = std::chrono::steady_clock::now();
    QuickPush outcome = queue.try_push_in_place(Item{0, round});
    ASSERT_NE(outcome, QuickPush::NotDone);
    asked = outcome == QuickPush::DoneWakeNeeded;
    if (asked) queue.wake_after_push();
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_TRUE(asked);
}

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() noexcept { alive++; }
  Counted(const Counted&) = delete;
  ~Counted() { alive--; }
};

// Values are destroyed once consumed, and those never consumed with the queue.
TEST(MpscQueue, DestroysEveryValue) {
  {
    MpscQueue<Counted> queue;
    for (int i = 0; i < 3000; ++i) queue.push(Wake::Lazily);
    EXPECT_EQ(Counted::alive.load(), 3000);
    for (int i = 0; i < 2500; ++i) EXPECT_TRUE(queue.try_consume([](Counted&) {}));
    EXPECT_EQ(Counted::alive.load(), 500);
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

// A consumer that waits is woken by any push, and by notify().
TEST(MpscQueue, WaitingConsumerWakes) {
  MpscQueue<Item> queue;
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    queue.push(Wake::Lazily, Item{0, 7});
  });
  auto start = std::chrono::steady_clock::now();
  while (!queue.ready()) queue.sleep_until(std::chrono::steady_clock::now() + 30s, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  late.join();
  EXPECT_TRUE(queue.try_consume([](Item& item) { EXPECT_EQ(item.sequence, 7u); }));
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    queue.notify();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.sleep_until(std::chrono::steady_clock::now() + 30s, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  notifier.join();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A receiver with nothing to do sleeps (it must not spin), and still wakes
// for a command and for the last sender's close.
TEST(CommandQueueSleep, IdleReceiverSleepsAndWakes) {
  auto [sender, receiver] = korvane::memory::make_command_queue();
  std::atomic<double> cpu{0};
  std::atomic<int> ran{0};
  std::thread state_thread([&, r = receiver] {
    double start = thread_cpu_seconds();
    while (r->run_next([&](korvane::memory::TrackingCommandEnum&) { ran++; })) {}
    cpu = thread_cpu_seconds() - start;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sender->send(korvane::memory::Noop{1}));
  std::this_thread::sleep_for(300ms);
  sender->close();
  state_thread.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_LT(cpu.load(), 0.1);  // spinning would take most of the 0.6 s
}

}  // namespace
