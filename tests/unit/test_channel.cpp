// The channel's wake-up handshake: a blocking receiver dozes, then sleeps
// until woken; lazily sent values must never be left unseen while it sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "memory/api.h"
#include "memory/channel.h"
#include "memory/command_queue.h"
#include "memory/tracker_state.h"

using namespace korvane;
using namespace korvane::memory;
using namespace std::chrono_literals;

namespace {

// Runs `body` on its own thread; a body that has not finished after a
// minute has hung (a lost wake-up), which ends the test program.
template <class F>
void finishes(F body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread([&body, &done] {
    body();
    done.set_value();
  }).detach();
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "hung: a receiver was never woken";
    std::_Exit(1);
  }
}

// Gaps around the doze, so sends land before, during and after it.
std::chrono::microseconds gap(std::mt19937& rng) {
  static constexpr int MICROSECONDS[] = {0, 0, 0, 10, 500, 1900, 2000, 2100, 3000, 6000};
  return std::chrono::microseconds(MICROSECONDS[rng() % std::size(MICROSECONDS)]);
}

// Each value is sent only after the previous one was received, so a lazy send
// that fails to wake a sleeping receiver is never followed by another event.
TEST(ChannelWakeUp, LazySendAfterTheReceiverFellAsleepIsReceived) {
  finishes([] {
    auto [sender, receiver] = make_channel<int>();
    std::atomic<int> received{0};
    std::thread consumer([&receiver, &received] {
      while (std::optional<int> value = receiver->recv()) {
        EXPECT_EQ(*value, received.load());
        received.fetch_add(1);
      }
    });
    for (int i = 0; i < 40; ++i) {
      // From before the doze ends to long after it (the receiver then waits).
      std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 20)));
      EXPECT_TRUE(sender->send(i, Wake::Lazily));
      while (received.load() <= i) std::this_thread::sleep_for(50us);
    }
    sender.reset();  // wakes the receiver, which sees every sender gone
    consumer.join();
  });
}

TEST(ChannelWakeUp, ManyProducersWithPausesLoseNothingAndKeepTheirOrder) {
  finishes([] {
    constexpr int PRODUCERS = 8, EACH = 3000;
    auto [sender, receiver] = make_channel<uint64_t>();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([p, s = std::make_shared<ChannelSender<uint64_t>>(*sender)] {
        std::mt19937 rng{unsigned(p)};
        for (int i = 0; i < EACH; ++i) {
          if (i % 100 == 0) std::this_thread::sleep_for(gap(rng));
          Wake wake = rng() % 50 == 0 ? Wake::Now : Wake::Lazily;
          ASSERT_TRUE(s->send(uint64_t(p) << 32 | uint64_t(i), wake));
        }
      });
    }
    sender.reset();
    std::vector<uint64_t> next(PRODUCERS, 0);
    int received = 0;
    bool ordered = true;
    while (std::optional<uint64_t> value = receiver->recv()) {
      ordered = ordered && (*value & 0xFFFFFFFF) == next[*value >> 32]++;
      received++;
    }
    EXPECT_TRUE(ordered);
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, PRODUCERS * EACH);
  });
}

// The state thread between bursts of lazily sent commands: every memory query
// is answered (it wakes the thread), and counts every add its thread sent
// before it.
TEST(ChannelWakeUp, MemoryQueriesAreAnsweredWhileProducersSendLazily) {
  finishes([] {
    auto [sender, receiver] = make_command_queue();
    TrackerState state(HashSeeds{1, 2, 3, 4});
    std::thread state_thread([&, r = receiver] { run_state_thread_loop(*r, state, false); });
    python::CallstackFingerprint fingerprint{5, 6};
    EXPECT_TRUE(sender->send(RegisterCallstackCommand{
        fingerprint, python::Callstack::from_vec(
                         {python::CallSiteId{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(2)}})}));
    constexpr int PRODUCERS = 4, ROUNDS = 30;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([p, fingerprint, s = sender->clone()] {
        std::mt19937 rng{unsigned(p) + 100};
        uint64_t base = uint64_t(p + 1) << 40;
        for (int round = 0; round < ROUNDS; ++round) {
          for (int i = 0; i < 20; ++i) {
            uint64_t address = base + uint64_t(round * 20 + i) * 4096;
            ASSERT_TRUE(s->send(AddAllocationCommand{ProcessUid{1}, fingerprint, address, 1}));
          }
          std::this_thread::sleep_for(gap(rng));
          auto [reply_sender, reply_receiver] = make_channel<AllocatedMemory>();
          ASSERT_TRUE(s->send(GetCurrentAllocatedMemoryCommand{std::move(reply_sender)}));
          RecvOutcome<AllocatedMemory> answer = reply_receiver->recv_timeout(30s);
          ASSERT_EQ(answer.status, RecvStatus::Message);
          EXPECT_GE(answer.value->current_bytes, uint64_t(round + 1) * 20);
        }
      });
    }
    for (auto& t : producers) t.join();
    sender.reset();
    state_thread.join();
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), uint64_t(PRODUCERS * ROUNDS * 20));
  });
}

// A receiver that also serves a descriptor (a child's IPC thread) sleeps in
// poll(): a lazy send (before, during or after its doze), the descriptor
// becoming readable and the last sender's close each wake it. Each event
// comes only after the previous one was seen, so a lost wake-up hangs.
TEST(ChannelWakeUp, WaitWithWakesForSendsTheOtherDescriptorAndTheClose) {
  finishes([] {
    auto [sender, receiver] = make_command_queue();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::atomic<int> commands{0}, readable{0};
    std::thread consumer([&, r = receiver] {
      for (;;) {
        switch (r->wait_with(pipe_ends[0], 2ms)) {
          case CommandReceiver::Woken::Disconnected: return;
          case CommandReceiver::Woken::Other: {
            char byte;
            ASSERT_EQ(read(pipe_ends[0], &byte, 1), 1);
            readable.fetch_add(1);
            break;
          }
          case CommandReceiver::Woken::Command:
            if (r->try_recv()) commands.fetch_add(1);
            break;
        }
      }
    });
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 20)));
      if (i % 2 == 0) {
        ASSERT_TRUE(sender->send(ResetCommand{}));
        while (commands.load() <= i / 2) std::this_thread::sleep_for(50us);
      } else {
        ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
        while (readable.load() <= i / 2) std::this_thread::sleep_for(50us);
      }
    }
    sender.reset();  // wakes the receiver, which sees every sender gone
    consumer.join();
    close(pipe_ends[0]);
    close(pipe_ends[1]);
  });
}

}  // namespace
