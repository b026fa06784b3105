// How fast the state thread applies tracking commands, and how many bytes the
// tracker holds per live sampled allocation. Built and run by bench/state_thread.
#include <malloc.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "memory/api.h"
#include "memory/command_queue.h"
#include "memory/tracker_state.h"

using namespace korvane;
using namespace korvane::memory;

namespace {

constexpr size_t CALLSTACKS = 2000;
constexpr uint64_t MiB = 1 << 20;

python::Callstack stack_of(uint64_t i) {
  std::vector<python::CallSiteId> calls;
  for (uint64_t depth = 0; depth < 20; ++depth) {
    calls.push_back({python::FunctionId{i * 7919 + depth}, python::LineNumberInfo::bytecode_index(int32_t(depth))});
  }
  return python::Callstack::from_vec(calls);
}
python::CallstackFingerprint fingerprint_of(uint64_t i) { return {i + 1, i * 31 + 7}; }

// Addresses of sampled blocks: anywhere on the heap (16-byte aligned), or as
// large blocks get them, each from its own mapping (page-aligned plus the
// 16-byte chunk header), so that all share their low 12 bits.
enum class Addresses { Heap, LargeBlocks };

uint64_t next_address(std::mt19937_64& rng, Addresses kind) {
  if (kind == Addresses::Heap) return (rng() & 0x7fffffffff) << 4;
  return 0x7f0000000000 + ((rng() & 0xfffffff) << 12) + 16;
}

// A steady mix: adds of live blocks and removes of older ones, about one in
// eight removes taking the peak before it.
std::vector<TrackingCommandEnum> workload(size_t count, uint64_t seed, Addresses kind = Addresses::Heap) {
  std::mt19937_64 rng(seed);
  std::vector<TrackingCommandEnum> commands;
  commands.reserve(count);
  std::vector<uint64_t> live;
  ProcessUid pid{1234};
  while (commands.size() < count) {
    if (live.size() < 50000 || rng() % 2 == 0) {
      uint64_t address = next_address(rng, kind);
      live.push_back(address);
      commands.push_back(AddAllocationCommand{pid, fingerprint_of(rng() % CALLSTACKS), address, MiB + rng() % MiB});
    } else {
      size_t i = rng() % live.size();
      commands.push_back(RemoveAllocationCommand{pid, live[i]});
      live[i] = live.back();
      live.pop_back();
    }
  }
  return commands;
}

void register_callstacks(CommandSender& sender) {
  for (uint64_t i = 0; i < CALLSTACKS; ++i) sender.send(RegisterCallstackCommand{fingerprint_of(i), stack_of(i)});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Commands queued before the state thread starts: its own rate.
double drain_rate(size_t count, Addresses kind = Addresses::Heap, std::optional<HashSeeds> seeds = std::nullopt) {
  auto [sender, receiver] = make_command_queue();
  register_callstacks(*sender);
  for (auto& command : workload(count, 1, kind)) sender->send(std::move(command));
  sender.reset();
  TrackerState state = seeds ? TrackerState(*seeds) : TrackerState();
  auto start = std::chrono::steady_clock::now();
  run_state_thread_loop(*receiver, state, false);
  return double(count + CALLSTACKS) / seconds_since(start);
}

// One producer alone, the queue growing: the cost of a send.
double send_rate(size_t count) {
  auto [sender, receiver] = make_command_queue();
  auto commands = workload(count, 3);
  auto start = std::chrono::steady_clock::now();
  for (auto& command : commands) sender->send(std::move(command));
  return double(count) / seconds_since(start);
}

// Several producers sending while the state thread runs.
double concurrent_rate(size_t count, int producers) {
  auto [sender, receiver] = make_command_queue();
  register_callstacks(*sender);
  std::vector<std::vector<TrackingCommandEnum>> batches;
  for (int p = 0; p < producers; ++p) batches.push_back(workload(count / size_t(producers), uint64_t(p) + 10));
  TrackerState state;
  auto start = std::chrono::steady_clock::now();
  std::thread state_thread([&, r = receiver] { run_state_thread_loop(*r, state, false); });
  std::vector<std::thread> threads;
  for (auto& batch : batches) {
    threads.emplace_back([&batch, s = sender->clone()] {
      for (auto& command : batch) s->send(std::move(command));
    });
  }
  sender.reset();
  for (auto& t : threads) t.join();
  state_thread.join();
  return double(count + CALLSTACKS) / seconds_since(start);
}

// Prints the bytes per live allocation and returns the heap's count of them.
double live_allocation_bytes(size_t live) {
  AllocationTracker tracker(DEFAULT_REPORT_PATH, HashingFunctionLocations(), HashSeeds{1, 2, 3, 4});
  for (uint64_t i = 0; i < 64; ++i) tracker.get_callstack_id(stack_of(i));
  std::mt19937_64 rng(5);
  auto heap_in_use = [] {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // small blocks and mapped ones
  };
  size_t heap_before = heap_in_use();
  for (size_t i = 0; i < live; ++i) {
    tracker.add_allocation(ProcessUid{1}, (rng() & 0x7fffffffff) << 4, MiB, uint32_t(rng() % 64));
  }
  size_t heap_after = heap_in_use();
  size_t count = tracker.live_allocation_count();
  std::printf("  %8zu live: %5.1f bytes each in the table, %5.1f by the heap's count\n", count,
              double(tracker.live_allocation_memory_bytes()) / double(count),
              double(heap_after - heap_before) / double(count));
  return double(heap_after - heap_before) / double(count);
}

}  // namespace

// Prints MISSED after a figure that misses its target.
bool met(bool ok) {
  if (!ok) std::printf("  MISSED\n");
  return ok;
}

int main() {
  constexpr size_t COUNT = 4'000'000;
  constexpr double TARGET_RATE = 2e6;
  bool all_met = true;
  std::printf("state thread, commands applied per second (target >= 2,000,000):\n");
  double drained = drain_rate(COUNT);
  std::printf("  queued beforehand:        %12.0f  (%.2fx target)\n", drained, drained / TARGET_RATE);
  all_met &= met(drained >= TARGET_RATE);
  // Large blocks under random seeds and under the seeds PYTHONHASHSEED=0 gives.
  double large = drain_rate(COUNT, Addresses::LargeBlocks, random_hash_seeds());
  std::printf("  large blocks, random seeds: %10.0f  (%.2fx target)\n", large, large / TARGET_RATE);
  all_met &= met(large >= TARGET_RATE);
  double seed0 = drain_rate(COUNT, Addresses::LargeBlocks, hashmap_seeds_from(parse_hash_seed("0")));
  std::printf("  large blocks, PYTHONHASHSEED=0: %6.0f  (%.2fx target, %.2fx random seeds)\n", seed0,
              seed0 / TARGET_RATE, seed0 / large);
  all_met &= met(seed0 >= TARGET_RATE);
  double sends = send_rate(COUNT);
  std::printf("  (sends alone, no receiver: %12.0f per second)\n", sends);
  for (int producers : {1, 4}) {
    double rate = concurrent_rate(COUNT, producers);
    std::printf("  %d producer thread(s):     %12.0f  (%.2fx target)\n", producers, rate, rate / TARGET_RATE);
    all_met &= met(rate >= TARGET_RATE);
  }
  std::printf("tracker bytes per live sampled allocation (target <= 64 by the heap's count):\n");
  for (size_t live : {10'000, 100'000, 1'000'000, 1'572'864}) all_met &= met(live_allocation_bytes(live) <= 64);
  return all_met ? 0 : 1;
}
