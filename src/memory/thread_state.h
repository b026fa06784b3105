#pragma once
// Each thread's allocation-tracking state: plain data in initial-exec TLS, so
// the allocator hook reads and writes it without a lock, an allocation or a
// system call.
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::memory {

inline constexpr uint64_t SAMPLING_THRESHOLD = 1u << 20;  // 1 MiB

enum class TrackingKind : uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };

struct ThreadState {
  TrackingKind kind = TrackingKind::NotTracking;
  uint16_t additional_no_tracking_counter = 0;  // TemporarilyNotTracking only
  uint32_t unsampled_allocated_bytes = 0;       // Tracking and TemporarilyNotTracking

  static constexpr ThreadState not_tracking() { return {}; }
  static constexpr ThreadState tracking(uint32_t bytes) {
    return {TrackingKind::Tracking, 0, bytes};
  }
  static constexpr ThreadState temporarily_not_tracking(uint32_t bytes, uint16_t counter) {
    return {TrackingKind::TemporarilyNotTracking, counter, bytes};
  }

  bool operator==(const ThreadState&) const = default;

  bool should_track() const { return kind == TrackingKind::Tracking; }

  ThreadState enable_tracking() const {
    return kind == TrackingKind::NotTracking ? tracking(0) : *this;
  }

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
      return temporarily_not_tracking(unsampled_allocated_bytes,
                                      uint16_t(additional_no_tracking_counter - 1));
    }
    return tracking(unsampled_allocated_bytes);
  }

  // The sampling decision: the next state, and the sample's size (the whole
  // unsampled count) when the request completes 1 MiB; 0 means no sample
  // (a sample is always at least 1 MiB, so 0 is never one).
  ThreadState should_sample_allocation(uint64_t size, uint64_t& sample) const {
    sample = 0;
    if (kind != TrackingKind::Tracking) return *this;
    uint64_t total = uint64_t(unsampled_allocated_bytes) + size;  // wraps by design
    if (total >= SAMPLING_THRESHOLD) {
      sample = total;
      return tracking(0);
    }
    return tracking(uint32_t(total));
  }

  std::string debug_text() const;
};

// The calling thread's state. Zero-initialised TLS is NotTracking; constinit
// spares every access the TLS init-function check.
extern constinit thread_local ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));

// While a thread holds a NoTracking guard its allocations are not tracked.
// Guards nest; the outermost drop resumes tracking with the unsampled count
// kept. Functions that report to the state thread take a reference to a guard
// as proof that the caller holds one.
class [[nodiscard]] NoTracking {
 public:
  NoTracking() { THREAD_STATE = THREAD_STATE.increment_prevent_tracking_counter(); }
  ~NoTracking() {
    if (armed_) THREAD_STATE = THREAD_STATE.decrement_prevent_tracking_counter();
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

inline bool should_track() { return THREAD_STATE.should_track(); }

// Hot path: one TLS read and write. The same decision as
// ThreadState::should_sample_allocation, touching only the byte count.
inline std::optional<uint64_t> should_sample_allocation(uint64_t size) {
  ThreadState& state = THREAD_STATE;
  if (state.kind != TrackingKind::Tracking) return std::nullopt;
  uint64_t total = uint64_t(state.unsampled_allocated_bytes) + size;  // wraps by design
  if (__builtin_expect(total < SAMPLING_THRESHOLD, 1)) {
    state.unsampled_allocated_bytes = uint32_t(total);
    return std::nullopt;
  }
  state.unsampled_allocated_bytes = 0;
  return total;
}

// NotTracking -> Tracking(0); the debug build asserts the thread was NotTracking.
void enable_tracking_on_thread_start();
// TLS needs no creation; kept for the thread start shim's order of steps.
inline void initialize_thread_local() {}
void reinitialize_THREAD_STATE();

}  // namespace korvane::memory
