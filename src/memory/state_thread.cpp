// The state thread: applies every command of the queue to the tracker state.
#include "config/config.h"
#include "core/failpoint.h"
#include "memory/api.h"
#include "memory/tracker_state.h"

namespace korvane::memory {

void run_parent_state_thread(std::shared_ptr<CommandReceiver> receiver) {
  run_state_thread(*receiver, config::configuration().trace);
}

// The tracker state is built on the thread itself: an unusable
// PYTHONHASHSEED panics here, ending the thread, and the next send stops the
// client.
void run_state_thread(CommandReceiver& receiver, bool trace) {
  NoTracking::forever(prevent_tracking());
  KV_FAILPOINT("run_state_thread");
  TrackerState state;
  run_state_thread_loop(receiver, state, trace);
}

// Each command runs where it lies in the queue.
void run_state_thread_loop(CommandReceiver& receiver, TrackerState& state, bool trace) {
  auto run = [&](TrackingCommandEnum& command) {
    if (trace) write_trace_line(command);
    std::move(command).run(state);
  };
  while (receiver.run_next(run)) {}
}

}  // namespace korvane::memory
