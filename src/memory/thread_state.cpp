/*
 * Holds each thread's tracking state in initial-exec TLS and the steps that move a thread from
 * NotTracking to Tracking at its start or put it back to NotTracking; debug_text renders a state
 * for the assertion message.
 */
#include "memory/thread_state.h"

#include "core/panic.h"

namespace korvane::memory {

constinit thread_local ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));

std::string ThreadState::debug_text() const {
  switch (kind) {
    case TrackingKind::NotTracking: return "NotTracking";
    case TrackingKind::Tracking:
      return "Tracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) + " }";
    case TrackingKind::TemporarilyNotTracking:
      return "TemporarilyNotTracking { unsampled_allocated_bytes: " +
             std::to_string(unsampled_allocated_bytes) +
             ", additional_no_tracking_counter: " + std::to_string(additional_no_tracking_counter) + " }";
  }
  // Reached only by a kind outside the three enumerators.
  return "?";
}

void enable_tracking_on_thread_start() {
#ifdef KORVANE_DEBUG
  if (!(THREAD_STATE == ThreadState::not_tracking())) {
    panic("assertion failed: `(left == right)`\n  left: `" + THREAD_STATE.debug_text() +
          "`,\n right: `NotTracking`");
  }
#endif
  // enable_tracking leaves any state other than NotTracking as it is, so a release build keeps a
  // thread's counters here.
  THREAD_STATE = THREAD_STATE.enable_tracking();
}

void reinitialize_THREAD_STATE() { THREAD_STATE = ThreadState::not_tracking(); }

}  // namespace korvane::memory
