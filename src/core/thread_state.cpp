#include "core/thread_state.h"

#include "core/panic.h"

namespace korvane {

constinit thread_local ThreadStateSlot THREAD_STATE __attribute__((tls_model("initial-exec")));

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
  set_thread_state(state.enable_tracking());
}

void reinitialize_THREAD_STATE() { set_thread_state(ThreadState::not_tracking()); }

std::optional<uint64_t> settle_sampling_decision(uint64_t size) {
  THREAD_STATE.sampling_budget += size;  // undo the hot path's subtraction
  uint64_t sample = 0;
  set_thread_state(current_thread_state().should_sample_allocation(size, sample));
  if (sample == 0) return std::nullopt;
  return sample;
}

}  // namespace korvane
