/*
 * Runs each command against the tracker state. Allocation and mapping commands turn their
 * callstack fingerprint into the tracker's callstack id through fingerprint_to_callstack_id, which
 * RegisterCallstackCommand fills. A callstack's registration therefore has to run before the
 * commands that carry its fingerprint. Function registrations feed the tracker's function
 * locations and the callstack cleanup. The two waiting requests answer their reply senders, and
 * command enums compare by content.
 */
#include "memory/commands.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/failpoint.h"
#include "core/log.h"
#include "memory/known_functions.h"
#include "memory/tracker_state.h"

namespace korvane::memory {

void AddAllocationCommand::run(TrackerState& state) {
  auto id = state.fingerprint_to_callstack_id.get_callstack_id(callstack_fingerprint);
  if (!id) return;  // its registration was dropped or never arrived
  state.tracker.add_allocation(pid, address, size, *id);
}

void RemoveAllocationCommand::run(TrackerState& state) { state.tracker.free_allocation(pid, address); }

void RestoreAllocationCommand::run(TrackerState& state) { state.tracker.restore_allocation(pid, address); }

void AddMmapCommand::run(TrackerState& state) {
  auto id = state.fingerprint_to_callstack_id.get_callstack_id(callstack_fingerprint);
  // As with allocations, a mapping with an unknown fingerprint is not recorded.
  if (!id) return;
  state.tracker.add_anon_mmap(pid, address, size, *id);
}

void RemoveMmapCommand::run(TrackerState& state) { state.tracker.free_anon_mmap(pid, address, size); }

void RemapMmapCommand::run(TrackerState& state) {
  auto id = state.fingerprint_to_callstack_id.get_callstack_id(callstack_fingerprint);
  // Unlike the add commands, this one passes the id on as an optional even when the lookup found
  // nothing.
  state.tracker.remap_anon_mmap(pid, old_address, old_size, new_address, new_size, id);
}

void RegisterFunctionCommand::run(TrackerState& state) {
  KV_FAILPOINT("register_function_command");
  // A function carrying the entry-point name is also marked as the entry point for the callstack
  // cleanup.
  if (function == ENTRY_POINT_FUNCTION_NAME) state.callstack_cleanup.insert_entrypoint_function(id);
  state.tracker.function_locations().add_function(id, std::move(filename), std::move(function));
  state.callstack_cleanup.insert_function_linetable(id, std::move(linetable));
  KNOWN_FUNCTION_IDS.insert(id.value);
}

void RegisterCallstackCommand::run(TrackerState& state) {
  uint32_t id = state.tracker.get_callstack_id(callstack);
  state.fingerprint_to_callstack_id.register_id(fingerprint, id);
}

void ResetCommand::run(TrackerState& state) { state.tracker.reset(DEFAULT_REPORT_PATH); }

void DumpCommand::run(TrackerState& state) {
  KV_FAILPOINT("dump_command");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // ended carries the reply sender. With no job it answers at once; otherwise the job takes it and
  // answers when its end is over, possibly on another thread. std::exchange leaves current_job
  // null once the job is handed over.
  DumpEnd ended{std::move(sender)};
  if (!current_job) return ended.answer();
  std::exchange(current_job, nullptr)->upload_report(state, std::move(ended));
}

void GetCurrentAllocatedMemoryCommand::run(TrackerState& state) {
  state.tracker.check_if_new_peak();
  AllocatedMemory answer{state.tracker.get_peak_allocated_bytes(), state.tracker.get_current_allocated_bytes()};
  // send returns false only when the asker has closed its reply channel; the figures are then only
  // logged.
  if (!sender->send(answer)) {
    KV_LOG_ERROR("korvane::memory::api", "korvane: Notification of allocation size failed: {}", SEND_ON_CLOSED_CHANNEL);
  }
}

void RemoveProcessCommand::run(TrackerState& state) { state.tracker.remove_process(pid); }

void FingerprintToCallstackId::register_id(python::CallstackFingerprint fingerprint, uint32_t id) {
  // A repeated fingerprint is expected to map to the same id, which the debug assertion checks;
  // the id is then stored again.
  auto [it, inserted] = map_.try_emplace(fingerprint, id);
  if (inserted) return;
  KV_DEBUG_ASSERT_MSG(it->second == id, "assertion failed: previous.is_none() || previous == Some(id)");
  it->second = id;
}

bool operator==(const TrackingCommandEnum& a, const TrackingCommandEnum& b) {
  // Commands with different tags are never equal; with the same tag, the alternatives compare with
  // their own operator==.
  if (a.tag() != b.tag()) return false;
  return std::visit(
      [&](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        // These two hold a job and a reply sender and declare no operator==, so they give false
        // even when a command is compared with itself.
        if constexpr (std::is_same_v<T, DumpCommand> || std::is_same_v<T, GetCurrentAllocatedMemoryCommand>) {
          return false;
        } else {
          return left == std::get<T>(b.command);
        }
      },
      a.command);
}

}  // namespace korvane::memory
