#pragma once
// Every change to the memory tracker is a command. Application threads (and,
// in a parent, the listener tasks that receive children's commands) queue
// them; the state thread runs them one at a time in arrival order.
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"
#include "memory/channel.h"
#include "python/callstack.h"

namespace korvane::memory {

struct TrackerState;

// The process id under which the tracker files allocations and mappings.
struct ProcessUid {
  uint32_t value = 0;
  auto operator<=>(const ProcessUid&) const = default;
};

// The answer to a memory query.
struct AllocatedMemory {
  uint64_t peak_bytes = 0;
  uint64_t current_bytes = 0;
  bool operator==(const AllocatedMemory&) const = default;
};

// One-message reply queues of the two waiting requests.
using DumpReplySender = ChannelSender<Unit>;
using MemoryReplySender = ChannelSender<AllocatedMemory>;

// Tells the finish_job that waits for a job's end that it is over, from
// whichever thread ends it. A finish_job that gave up waiting has closed the
// channel: the end then goes unheard, which is no fault.
struct DumpEnd {
  std::shared_ptr<DumpReplySender> sender;
  void answer() const {
    if (sender) (void)sender->send(Unit{});
  }
};

// The finished job handed to the state thread. The job code, a layer above,
// implements it: the state thread lends it the tracker state to write the
// report; the rest of the job's end (the upload and its wait, the unpacking,
// the result's hand-over) may go on beside the state thread, which meanwhile
// runs the next commands, and answers `ended` once it is over. Dropping it
// unrun drops the job.
class FinishedJob {
 public:
  FinishedJob() = default;
  FinishedJob(const FinishedJob&) = delete;
  FinishedJob& operator=(const FinishedJob&) = delete;
  virtual ~FinishedJob() = default;
  // Runs at most once, on the state thread; the tracker state is lent for
  // the call only.
  virtual void upload_report(TrackerState& state, DumpEnd ended) = 0;
};

struct AddAllocationCommand {
  ProcessUid pid;
  python::CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddAllocationCommand&) const = default;
  void run(TrackerState& state);
};

struct RemoveAllocationCommand {
  ProcessUid pid;
  uint64_t address = 0;
  bool operator==(const RemoveAllocationCommand&) const = default;
  void run(TrackerState& state);
};

struct AddMmapCommand {
  ProcessUid pid;
  python::CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddMmapCommand&) const = default;
  void run(TrackerState& state);
};

struct RemoveMmapCommand {
  ProcessUid pid;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const RemoveMmapCommand&) const = default;
  void run(TrackerState& state);
};

// A mapping moved or resized (mremap): whatever the process held of the old
// span goes, and if it held any of it, the new span is added under the
// callstack. A span it did not hold (a file mapping) stays unrecorded.
struct RemapMmapCommand {
  ProcessUid pid;
  python::CallstackFingerprint callstack_fingerprint;
  uint64_t old_address = 0;
  uint64_t old_size = 0;
  uint64_t new_address = 0;
  uint64_t new_size = 0;
  bool operator==(const RemapMmapCommand&) const = default;
  void run(TrackerState& state);
};

// A resize that failed: the block whose release was reported just before is
// still the caller's, so the record that release took goes back.
struct RestoreAllocationCommand {
  ProcessUid pid;
  uint64_t address = 0;
  bool operator==(const RestoreAllocationCommand&) const = default;
  void run(TrackerState& state);
};

struct RegisterFunctionCommand {
  python::FunctionId id;
  std::string filename;
  std::string function;
  python::Linetable linetable;
  bool operator==(const RegisterFunctionCommand&) const = default;
  void run(TrackerState& state);
};

struct RegisterCallstackCommand {
  python::CallstackFingerprint fingerprint;
  python::Callstack callstack;
  // Equality of the encoding: the cached id counts too.
  bool operator==(const RegisterCallstackCommand& o) const {
    return fingerprint == o.fingerprint && callstack == o.callstack &&
           callstack.cached_callstack_id == o.callstack.cached_callstack_id;
  }
  void run(TrackerState& state);
};

struct ResetCommand {
  bool operator==(const ResetCommand&) const = default;
  void run(TrackerState& state);
};

struct Noop {
  uint64_t value = 0;
  bool operator==(const Noop&) const = default;
  void run(TrackerState&) {}
};

struct DumpCommand {
  std::unique_ptr<FinishedJob> current_job;
  std::shared_ptr<DumpReplySender> sender;
  void run(TrackerState& state);
};

struct GetCurrentAllocatedMemoryCommand {
  std::shared_ptr<MemoryReplySender> sender;
  void run(TrackerState& state);
};

// A child process has ended: what it still held goes. Made only by the
// parent's listener, once the child's connection has ended and the process
// is gone, so the child's own last commands run first.
struct RemoveProcessCommand {
  ProcessUid pid;
  bool operator==(const RemoveProcessCommand&) const = default;
  void run(TrackerState& state);
};

// Variant indexes are the command tags (and the wire's variant indexes).
struct TrackingCommandEnum {
  std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
               RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, Noop, RemapMmapCommand,
               RestoreAllocationCommand, DumpCommand, GetCurrentAllocatedMemoryCommand, RemoveProcessCommand>
      command;

  template <class C>
  requires(!std::is_same_v<std::decay_t<C>, TrackingCommandEnum>) TrackingCommandEnum(C c)
  noexcept(std::is_nothrow_move_constructible_v<C>) : command(std::move(c)) {}

  size_t tag() const { return command.index(); }
  // The dump and the memory query: their senders wait for the answer.
  bool waits_for_reply() const {
    return std::holds_alternative<DumpCommand>(command) ||
           std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command);
  }
  void run(TrackerState& state) && {
    // The free hook's command, by far the most frequent, skips the jump table.
    if (auto* remove = std::get_if<RemoveAllocationCommand>(&command)) [[likely]]
      return remove->run(state);
    std::visit([&](auto& c) { std::move(c).run(state); }, command);
  }
};

// Variants 0 to 9 can cross process boundaries.
inline constexpr size_t ENCODABLE_COMMAND_COUNT = 10;

// The trace output's text of a command, e.g.
// `RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(7), address: 4096 })`.
std::string debug_text(const TrackingCommandEnum& command);
std::string debug_text(const python::Callstack& callstack);
std::string debug_text(const python::Linetable& linetable);
std::string debug_text(const python::CallstackFingerprint& fingerprint);

// Tracking commands compare by content; the two waiting requests never equal.
bool operator==(const TrackingCommandEnum& a, const TrackingCommandEnum& b);

}  // namespace korvane::memory
