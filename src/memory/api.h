#pragma once
// The client of the state thread: the only way into the memory tracker.
// Senders never wait for the state thread. The reports of the allocator hook
// go into the queue without a lock; every other send happens under the
// client's mutex. The state thread sees commands in the order in which they
// took their place in the queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/lazy.h"
#include "memory/command_queue.h"
#include "memory/commands.h"
#include "core/thread_state.h"
#include "python/callstack.h"

namespace korvane::config {
class Configuration;
}  // namespace korvane::config

namespace korvane::python {
class InterpreterWait;
}  // namespace korvane::python

namespace korvane::memory {

inline constexpr uint64_t DUMP_WAIT_LIMIT_MS = 300'000;
inline constexpr uint64_t MEMORY_QUERY_WAIT_LIMIT_MS = 10'000;

// The free hook's way into the running queue, published by the process-wide
// client while it runs. Never freed: a hook that read it just before the
// client stopped may still send on it.
struct FreeReportPath {
  HookSender sender;
  uint32_t pid;

  QuickPush try_report(uint64_t address) const {
    return sender.try_send_in_place(RemoveAllocationCommand{ProcessUid{pid}, address});
  }
};

// A child's tracking queue: the client sends on it and the IPC thread
// forwards what arrives to the parent, then sets `flushed`. Made once per
// configuration (so again after a Python-level fork).
struct ChildCommandQueue {
  std::mutex mutex;
  std::shared_ptr<CommandSender> sender;  // taken once by the state-thread client
  std::shared_ptr<CommandReceiver> receiver;
  std::shared_ptr<std::atomic<bool>> flushed = std::make_shared<std::atomic<bool>>(false);
};
ChildCommandQueue& child_command_queue();
void reinitialize_CHILD_COMMAND_QUEUE_static();

class SendToStateThread {
 public:
  enum class State { NotStarted, Running, Stopped };

  SendToStateThread() = default;
  // A client that publishes its free report path in `free_report_path`
  // while it runs (the process-wide one).
  explicit SendToStateThread(std::atomic<const FreeReportPath*>* free_report_path)
      : free_report_path_(free_report_path) {}

  // Parent: starts the state thread on a new queue. Child: adopts the
  // sender of child_command_queue() (whose queue the IPC thread forwards).
  void start_thread(config::Configuration& configuration);
  // The child's start on the given queue.
  void start_child_client(ChildCommandQueue& queue, bool trace);
  // Starts the state thread on a new queue whatever the mode (tests, benches).
  void start_parent_state_thread(bool trace);
  // A sending end of the running queue; on a client that is not running, one
  // on which every send fails.
  std::shared_ptr<CommandSender> get_sender();
  bool is_tracking();
  State state();

  void add_allocation(const NoTracking& guard, uint64_t address, uint64_t size);
  void remove_allocation(const NoTracking& guard, uint64_t address);
  // A resize failed after the release of its block was reported.
  void restore_allocation(const NoTracking& guard, uint64_t address);
  void add_mmap(const NoTracking& guard, uint64_t address, uint64_t size);
  void remove_mmap(const NoTracking& guard, uint64_t address, uint64_t size);
  // A mapping moved or resized: on a tracking thread the new span replaces
  // the old one under the caller's callstack; otherwise the old one goes.
  void remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size, uint64_t new_address,
                  uint64_t new_size, bool tracking);
  void register_function(const NoTracking& guard, python::FunctionId id, std::string filename, std::string function,
                         python::Linetable linetable);
  void register_callstack(const NoTracking& guard, python::CallstackFingerprint fingerprint,
                          python::Callstack callstack);
  void reset(const NoTracking& guard);

  // Hands the finished job to the state thread, calls `queued` once the dump
  // has its place in the queue, then waits up to 300 s (by the clock) for the
  // job's end: the report written, uploaded and unpacked, the result handed
  // over. The interpreter lock is released meanwhile. True when the wait ran
  // out before the job's end.
  bool dump_finished_job(const NoTracking& guard, std::unique_ptr<FinishedJob> job,
                         const std::function<void()>& queued = {});

  // Peak and current tracked bytes; none when the state thread does not
  // answer within 10 s or is not running.
  std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);
  // Stops the client; in a child, then waits up to 1 s until the IPC thread
  // has forwarded what the queue held (a warning when it has not; no wait
  // once profiling is broken).
  void shutdown();
  void abort_profiling();

 private:
  bool try_send(TrackingCommandEnum command);
  // Once profiling is broken, the allocator hook's next report, on any
  // thread, stops the client (and that thread's tracking) instead of sending:
  // a failure that broke profiling (memory running out, say) would otherwise
  // fail again in every later report.
  bool stopped_as_broken();
  // The allocator hook's reports: straight into the running queue; try_send
  // when the client is not running or the send fails. Nothing once broken.
  template <class C>
  void send_report(C command);
  template <class MakeCommand>
  void send_with_callstack(const NoTracking& guard, MakeCommand make);
  void stop();
  // Under the mutex, once Running.
  void publish_running();
  // Whether the state thread has ended under a running client.
  bool state_thread_gone();
  template <class T>
  std::optional<T> wait_for_recv(ChannelReceiver<T>& receiver, uint64_t limit_ms, bool* timed_out = nullptr,
                                 python::InterpreterWait* host = nullptr);
  template <class T>
  std::optional<T> wait_without_interpreter_lock(ChannelReceiver<T>& receiver, uint64_t limit_ms,
                                                 bool* timed_out = nullptr);

  std::mutex mutex_;
  State state_ = State::NotStarted;
  // Kept after Stopped (closed), so that `running_` never dangles.
  std::shared_ptr<CommandSender> sender_;
  // The sending end while Running, else null; read without the mutex.
  std::atomic<CommandSender*> running_{nullptr};
  std::atomic<const FreeReportPath*>* free_report_path_ = nullptr;
  // A child's client leaves out the registrations of functions that the
  // state thread receiving its commands already held when it forked.
  std::atomic<bool> skips_known_functions_{false};
};

// The process-wide client (re-created in a forked child).
extern SafeLazyWrapper<SendToStateThread> UPDATE_STATE;
inline SendToStateThread& update_state() { return UPDATE_STATE.get(); }

// The process-wide client's free report path; null while it does not run.
extern constinit std::atomic<const FreeReportPath*> FREE_REPORT_PATH;
inline const FreeReportPath* free_report_path() { return FREE_REPORT_PATH.load(std::memory_order_acquire); }
// The free hook's send without a call; never done in the debug build, whose
// sends all pass the failpoint.
inline QuickPush try_quick_free_report(const FreeReportPath& path, uint64_t address) {
#ifdef KORVANE_DEBUG
  (void)path;
  (void)address;
  return QuickPush::NotDone;
#else
  return path.try_report(address);
#endif
}
// The state thread's registrations in the form the callstack layer calls them.
void register_function_with_state_thread(const NoTracking& guard, python::FunctionId id, std::string filename,
                                         std::string function, python::Linetable linetable);
void register_callstack_with_state_thread(const NoTracking& guard, python::CallstackFingerprint fingerprint,
                                          python::Callstack callstack);
void reinitialize_UPDATE_STATE_static();

// The process id of every add and remove command (re-created after a fork).
uint32_t pid();
void reinitialize_PID_static();

// The state thread's body: runs every command until every sender is gone.
void run_parent_state_thread(std::shared_ptr<CommandReceiver> receiver);
// The body with an explicit trace flag.
void run_state_thread(CommandReceiver& receiver, bool trace);
// The command loop on a caller's state.
void run_state_thread_loop(CommandReceiver& receiver, TrackerState& state, bool trace);

// The trace line of a command, written with one write to standard output.
void write_trace_line(const TrackingCommandEnum& command);

}  // namespace korvane::memory
