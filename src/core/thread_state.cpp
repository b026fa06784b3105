#include "core/thread_state.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "core/failpoint.h"
#include "core/panic.h"

namespace korvane {

constinit thread_local ThreadStateSlot THREAD_STATE __attribute__((tls_model("initial-exec")));

namespace {

// Seeds that differ between threads (the slot's address, a process-wide
// sequence) and between processes (the clock, read through the vDSO: no
// system call). Called once per thread, and again in a forked child.
uint64_t fresh_seed(const ThreadStateSlot& slot) {
  static std::atomic<uint64_t> sequence{0};
  uint64_t order = sequence.fetch_add(1, std::memory_order_relaxed);
  uint64_t clock = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  SmallRng mix(clock ^ (reinterpret_cast<uintptr_t>(&slot) << 16) ^ (order * 0xd1b54a32d192ed03ULL));
  return mix.next_u64();
}

// The length of the next countdown: exponential with a mean of 1 MiB, from a
// uniform draw in (0, 1] (53 bits: at most about 37 MiB), at least 1 byte.
uint32_t draw_sampling_threshold(ThreadStateSlot& slot) {
  if (slot.fixed_sampling_threshold != 0) return slot.fixed_sampling_threshold;
  // The debug build's tests of exact decisions make every countdown 1 MiB.
  if (KV_FAILPOINT_ACTIVE("fixed_sampling_threshold")) return MEAN_SAMPLING_INTERVAL;
  if (slot.sampling_threshold == 0) slot.threshold_random = SmallRng(fresh_seed(slot));
  double uniform = double((slot.threshold_random.next_u64() >> 11) + 1) * 0x1p-53;
  double length = std::ceil(-std::log(uniform) * MEAN_SAMPLING_INTERVAL);
  return length < 1.0 ? 1u : uint32_t(length);
}

void start_sampling_counts(ThreadStateSlot& slot) {
  if (slot.sampling_threshold == 0) slot.sampling_threshold = draw_sampling_threshold(slot);
}

}  // namespace

uint64_t sample_weight(uint64_t size) {
  if (size == 0) return 0;
  if (size >= ALWAYS_SAMPLED_SIZE) return size;
  // The chance that the countdown ends inside the request.
  double chance = -std::expm1(-double(size) / MEAN_SAMPLING_INTERVAL);
  return uint64_t(std::llround(double(size) / chance));
}

std::string ThreadState::debug_text() const {
  switch (kind) {
    case TrackingKind::NotTracking: return "NotTracking";
    case TrackingKind::Tracking:
      return "Tracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) + " }";
    case TrackingKind::TemporarilyNotTracking:
      return "TemporarilyNotTracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) +
             ", additional_no_tracking_counter: " + std::to_string(additional_no_tracking_counter) + " }";
  }
  return "?";
}

void enable_tracking_on_thread_start() {
  ThreadState state = current_thread_state();
#ifdef KORVANE_DEBUG
  if (!(state == ThreadState::not_tracking())) {
    panic("assertion failed: `(left == right)`\n  left: `" + state.debug_text() + "`,\n right: `NotTracking`");
  }
#endif
  start_sampling_counts(THREAD_STATE);
  set_thread_state(state.enable_tracking());
}

void reinitialize_THREAD_STATE() { THREAD_STATE = ThreadStateSlot{}; }

void fix_sampling_threshold_for_testing(uint32_t threshold) {
  ThreadStateSlot& slot = THREAD_STATE;
  ThreadState state = slot.load();
  slot.fixed_sampling_threshold = slot.sampling_threshold = threshold;
  slot.store(state);
}

std::optional<uint64_t> settle_sampling_decision(uint64_t size) {
  ThreadStateSlot& slot = THREAD_STATE;
  slot.sampling_budget += size;  // undo the hot path's subtraction
  ThreadState state = slot.load();
  if (!state.should_track()) {
    slot.store(state);  // a first look at the thread, or a budget to refill
    return std::nullopt;
  }
  // A thread made Tracking without the thread start (a test) draws here.
  start_sampling_counts(slot);
  uint64_t sample = 0;
  ThreadState next = state.should_sample_allocation(size, slot.sampling_threshold, sample);
  bool countdown_ended = sample != 0 && size < ALWAYS_SAMPLED_SIZE;
  if (countdown_ended) slot.sampling_threshold = draw_sampling_threshold(slot);
  slot.store(next);
  if (sample == 0) return std::nullopt;
  return sample;
}

}  // namespace korvane
