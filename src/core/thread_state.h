#pragma once
// Each thread's allocation-tracking state: plain data in initial-exec TLS, so
// the allocator hook reads and writes it without a lock, an allocation or a
// system call.
#include <cstdint>
#include <optional>
#include <string>

#include "core/small_rng.h"

namespace korvane {

// Sampling is a Poisson process over the bytes a tracking thread requests:
// every byte has the same chance of being the next sample, whatever came
// before. Each thread counts down an exponentially distributed number of
// bytes (mean 1 MiB); the request that exhausts the countdown is sampled and
// a fresh countdown is drawn. A sampled request of s bytes weighs
// s / (1 - exp(-s / 1 MiB)), its size divided by its chance of being
// sampled, so each request's expected weight is its own size whatever its
// neighbours. Requests of 2 MiB or more are always sampled, at their own
// size, and leave the countdown alone.
inline constexpr uint32_t MEAN_SAMPLING_INTERVAL = 1u << 20;
inline constexpr uint32_t ALWAYS_SAMPLED_SIZE = 2u << 20;

// The weight of a sampled request of `size` bytes (below ALWAYS_SAMPLED_SIZE):
// its size over its chance of being sampled. Computed only on a sample.
uint64_t sample_weight(uint64_t size);

enum class TrackingKind : uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };

struct ThreadState {
  TrackingKind kind = TrackingKind::NotTracking;
  uint16_t additional_no_tracking_counter = 0;  // TemporarilyNotTracking only
  uint32_t unsampled_allocated_bytes = 0;       // Tracking and TemporarilyNotTracking

  static constexpr ThreadState not_tracking() { return {}; }
  static constexpr ThreadState tracking(uint32_t bytes) { return {TrackingKind::Tracking, 0, bytes}; }
  static constexpr ThreadState temporarily_not_tracking(uint32_t bytes, uint16_t counter) {
    return {TrackingKind::TemporarilyNotTracking, counter, bytes};
  }

  bool operator==(const ThreadState&) const = default;

  bool should_track() const { return kind == TrackingKind::Tracking; }

  ThreadState enable_tracking() const { return kind == TrackingKind::NotTracking ? tracking(0) : *this; }

  ThreadState increment_prevent_tracking_counter() const {
    switch (kind) {
      case TrackingKind::NotTracking: return *this;
      case TrackingKind::Tracking: return temporarily_not_tracking(unsampled_allocated_bytes, 0);
      case TrackingKind::TemporarilyNotTracking: {
        uint16_t c = additional_no_tracking_counter;
        return temporarily_not_tracking(unsampled_allocated_bytes, c == 0xFFFF ? c : uint16_t(c + 1));
      }
    }
    return *this;
  }

  ThreadState decrement_prevent_tracking_counter() const {
    if (kind != TrackingKind::TemporarilyNotTracking) return *this;
    if (additional_no_tracking_counter > 0) {
      return temporarily_not_tracking(unsampled_allocated_bytes, uint16_t(additional_no_tracking_counter - 1));
    }
    return tracking(unsampled_allocated_bytes);
  }

  // The sampling decision for a request, given where the current countdown
  // ends (`threshold` bytes after its start; `unsampled_allocated_bytes` of
  // it are spent): the next state, and the sample's weight when the request
  // is sampled; 0 means no sample (a weight is at least the request's size,
  // and a request of 0 bytes is never sampled). A request that exhausts the
  // countdown starts the next one at 0; an always-sampled one leaves it as
  // it is.
  ThreadState should_sample_allocation(uint64_t size, uint32_t threshold, uint64_t& sample) const {
    sample = 0;
    if (kind != TrackingKind::Tracking || size == 0) return *this;
    if (size >= ALWAYS_SAMPLED_SIZE) {
      sample = size;
      return *this;
    }
    uint64_t total = uint64_t(unsampled_allocated_bytes) + size;
    if (total >= threshold) {
      sample = sample_weight(size);
      return tracking(0);
    }
    return tracking(uint32_t(total));
  }

  std::string debug_text() const;
};

// The calling thread's state, as the allocator hook reads it. While the thread
// tracks, `sampling_budget` holds the bytes it may still request before the
// slow path must look: the rest of the countdown, but never more than
// ALWAYS_SAMPLED_SIZE, so that an always-sampled request spends it too. The
// hook's whole decision is one subtraction from this word: a request that
// does not exhaust it is neither sampled nor anything else. In every other
// state the budget is huge, and whenever it is spent (also in the
// zero-initialised slot of a thread seen for the first time) the slow path
// settles the exact decision.
struct ThreadStateSlot {
  uint64_t sampling_budget = 0;
  TrackingKind kind = TrackingKind::NotTracking;
  uint16_t additional_no_tracking_counter = 0;
  uint32_t unsampled_allocated_bytes = 0;  // not kept current while Tracking; see load()
  // Where the current countdown ends; 0 until the thread's first countdown is
  // drawn (the generator is seeded then).
  uint32_t sampling_threshold = 0;
  // While Tracking: the part of the countdown beyond the budget.
  uint32_t countdown_beyond_budget = 0;
  uint32_t fixed_sampling_threshold = 0;  // tests only: every countdown is this long
  SmallRng threshold_random;

  static constexpr uint64_t IDLE_BUDGET = UINT64_MAX;

  // The slot lives in TLS, never at null. GCC 12's sanitizer builds check a
  // TLS object's address for null on stale condition flags (those of ASan's
  // shadow test) and report a null `this` that is not there; these two have
  // no undefined behaviour to find (unsigned arithmetic only).
  __attribute__((no_sanitize_undefined)) ThreadState load() const {
    ThreadState state{kind, additional_no_tracking_counter, unsampled_allocated_bytes};
    uint64_t remaining = sampling_budget + countdown_beyond_budget;
    if (kind == TrackingKind::Tracking && sampling_budget != 0 && remaining <= sampling_threshold) {
      state.unsampled_allocated_bytes = uint32_t(sampling_threshold - remaining);
    }
    return state;
  }

  __attribute__((no_sanitize_undefined)) void store(ThreadState state) {
    kind = state.kind;
    additional_no_tracking_counter = state.additional_no_tracking_counter;
    unsampled_allocated_bytes = state.unsampled_allocated_bytes;
    countdown_beyond_budget = 0;
    if (kind != TrackingKind::Tracking) {
      sampling_budget = IDLE_BUDGET;
    } else if (state.unsampled_allocated_bytes < sampling_threshold) {
      uint32_t remaining = sampling_threshold - state.unsampled_allocated_bytes;
      sampling_budget = remaining < ALWAYS_SAMPLED_SIZE ? remaining : ALWAYS_SAMPLED_SIZE;
      countdown_beyond_budget = uint32_t(remaining - sampling_budget);
    } else {
      sampling_budget = 0;  // the next request settles in the slow path
    }
  }
};

// Zero-initialised TLS is NotTracking; constinit spares every access the TLS
// init-function check.
extern constinit thread_local ThreadStateSlot THREAD_STATE __attribute__((tls_model("initial-exec")));

inline ThreadState current_thread_state() { return THREAD_STATE.load(); }
inline void set_thread_state(ThreadState state) { THREAD_STATE.store(state); }

// While a thread holds a NoTracking guard its allocations are not tracked.
// Guards nest; the outermost drop resumes tracking with the countdown where it
// was. Functions that report to the state thread take a reference to a guard
// as proof that the caller holds one.
class [[nodiscard]] NoTracking {
 public:
  // A tracking thread entering its only section (every report of the
  // allocator hook) takes the short way; the rest goes through ThreadState.
  NoTracking() {
    ThreadStateSlot& slot = THREAD_STATE;
    if (slot.kind == TrackingKind::Tracking) [[likely]] {
      slot.store(ThreadState::temporarily_not_tracking(slot.load().unsampled_allocated_bytes, 0));
    } else {
      slot.store(slot.load().increment_prevent_tracking_counter());
    }
  }
  ~NoTracking() {
    if (!armed_) return;
    ThreadStateSlot& slot = THREAD_STATE;
    if (slot.kind == TrackingKind::TemporarilyNotTracking && slot.additional_no_tracking_counter == 0) [[likely]] {
      slot.store(ThreadState::tracking(slot.unsampled_allocated_bytes));
    } else {
      slot.store(slot.load().decrement_prevent_tracking_counter());
    }
  }
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
  NoTracking(NoTracking&& other) noexcept : armed_(other.armed_) { other.armed_ = false; }
  NoTracking& operator=(NoTracking&&) = delete;

  // Consumes the guard without ending the section: the thread never tracks
  // again (until a fork re-creates its state).
  static void forever(NoTracking&& guard) { guard.armed_ = false; }

 private:
  bool armed_ = true;
};

inline NoTracking prevent_tracking() { return NoTracking(); }

inline bool should_track() { return THREAD_STATE.kind == TrackingKind::Tracking; }

// Hot path, the first half of the sampling decision: takes the request from
// the thread's budget and tells whether the slow path must settle it (the
// request may complete a sample, or the thread does not track and its budget
// needs refilling). No branch but this one, and no other memory touched.
inline bool sampling_budget_spent(uint64_t size) {
#if defined(__x86_64__)
  // One read-modify-write of the TLS word whose flags give the answer
  // (borrow or zero: the request was at least the budget).
  bool spent;
  asm("subq %[size], %[budget]" : [budget] "+m"(THREAD_STATE.sampling_budget), "=@ccbe"(spent) : [size] "r"(size));
  return __builtin_expect(spent, 0);
#else
  uint64_t& budget = THREAD_STATE.sampling_budget;
  uint64_t before = budget;
  budget = before - size;
  return __builtin_expect(size >= before, 0);
#endif
}

// The slow half: gives back what the hot path took, then applies
// ThreadState::should_sample_allocation exactly; a request that exhausts the
// countdown draws the next one.
std::optional<uint64_t> settle_sampling_decision(uint64_t size);

// The whole decision: the sample's weight when the request is sampled.
inline std::optional<uint64_t> should_sample_allocation(uint64_t size) {
  if (!sampling_budget_spent(size)) [[likely]]
    return std::nullopt;
  return settle_sampling_decision(size);
}

// NotTracking -> Tracking(0), with the first countdown drawn; the debug build
// asserts the thread was NotTracking.
void enable_tracking_on_thread_start();
// NotTracking, with a generator that is seeded again on the next draw (a
// forked child must not repeat its parent's countdowns).
void reinitialize_THREAD_STATE();

// Where the calling thread's current countdown ends, counted from its start
// (0 before its first draw).
inline uint32_t current_sampling_threshold() { return THREAD_STATE.sampling_threshold; }
// Tests: every countdown of the calling thread is `threshold` bytes long from
// now on, until reinitialize_THREAD_STATE.
void fix_sampling_threshold_for_testing(uint32_t threshold);

}  // namespace korvane
