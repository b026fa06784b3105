#include "memory/api.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "config/config.h"
#include "core/failpoint.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"
#include "memory/known_functions.h"
#include "memory/tracker_state.h"
#include "platform/fd.h"
#include "platform/threads.h"
#include "python/frames.h"
#include "python/pyutil.h"

namespace korvane::memory {

namespace {
constexpr const char* LOG_TARGET = "korvane::memory::api";
constexpr const char* SUPPORT_EMAIL = "support@korvane.dev";
constexpr const char* FLUSH_GAVE_UP =
    "=korvane= The exit flush gave up after 1 s: the last tracking commands did not reach the parent";

SafeLazyWrapper<uint32_t> PID([] { return new uint32_t(uint32_t(getpid())); });
SafeLazyWrapper<ChildCommandQueue> CHILD_COMMAND_QUEUE([] { return new ChildCommandQueue(); });

void write_stderr(const std::string& text) { log::write_standard_error(text); }
}  // namespace

constinit std::atomic<const FreeReportPath*> FREE_REPORT_PATH{nullptr};
SafeLazyWrapper<SendToStateThread> UPDATE_STATE([] { return new SendToStateThread(&FREE_REPORT_PATH); });
void register_function_with_state_thread(const NoTracking& guard, python::FunctionId id, std::string filename,
                                         std::string function, python::Linetable linetable) {
  update_state().register_function(guard, id, std::move(filename), std::move(function), std::move(linetable));
}

void register_callstack_with_state_thread(const NoTracking& guard, python::CallstackFingerprint fingerprint,
                                          python::Callstack callstack) {
  update_state().register_callstack(guard, fingerprint, std::move(callstack));
}
// The parent's queue has no reader in the child.
void reinitialize_UPDATE_STATE_static() {
  FREE_REPORT_PATH.store(nullptr, std::memory_order_release);
  UPDATE_STATE.reinitialize();
}
uint32_t pid() { return PID.get(); }
void reinitialize_PID_static() { PID.reinitialize(); }

ChildCommandQueue& child_command_queue() { return CHILD_COMMAND_QUEUE.get(); }
void reinitialize_CHILD_COMMAND_QUEUE_static() { CHILD_COMMAND_QUEUE.reinitialize(); }

void SendToStateThread::start_thread(config::Configuration& configuration) {
  if (configuration.child() != nullptr) return start_child_client(child_command_queue(), configuration.trace);
  start_parent_state_thread(configuration.trace);
}

void SendToStateThread::start_child_client(ChildCommandQueue& queue, bool trace) {
  std::lock_guard lock(mutex_);
  if (state_ != State::NotStarted) return;
  std::shared_ptr<CommandSender> sender;
  {
    std::lock_guard queue_lock(queue.mutex);
    if (!queue.sender && !queue.receiver) {
      // The IPC thread takes the receiving end and forwards what arrives to
      // the parent.
      auto [queue_sender, queue_receiver] = make_command_queue();
      queue.sender = std::move(queue_sender);
      queue.receiver = std::move(queue_receiver);
    }
    sender = std::move(queue.sender);
    queue.sender.reset();
  }
  if (sender) {
    sender_ = std::move(sender);
    // A trace shows every command sent, so a traced child sends them all.
    skips_known_functions_.store(!trace, std::memory_order_relaxed);
    publish_running();
  } else {
    write_stderr(std::string("=Korvane= No IPC sender; this is a bug in memory profiling startup, email ") +
                 SUPPORT_EMAIL + "\n");
  }
}

void SendToStateThread::start_parent_state_thread(bool trace) {
  std::lock_guard lock(mutex_);
  if (state_ != State::NotStarted) return;
  auto [sender, receiver] = make_command_queue();
  auto spawned =
      platform::spawn_thread([receiver = std::move(receiver), trace]() mutable { run_state_thread(*receiver, trace); },
                             "", true, platform::ThreadStack::Deep);
  if (!spawned.ok()) {
    // The closure (and the receiving end) is gone: nothing can be tracked.
    state_ = State::Stopped;
    return;
  }
  sender_ = std::move(sender);
  publish_running();
}

void SendToStateThread::publish_running() {
  state_ = State::Running;
  running_.store(sender_.get(), std::memory_order_release);
  if (free_report_path_ != nullptr) {
    free_report_path_->store(new FreeReportPath{HookSender(*sender_), pid()}, std::memory_order_release);
  }
}

std::shared_ptr<CommandSender> SendToStateThread::get_sender() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Running && sender_) return sender_->clone();
  }
  auto [sender, receiver] = make_command_queue();
  receiver.reset();  // every send on this end fails
  return sender;
}

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return state_ == State::Running;
}

SendToStateThread::State SendToStateThread::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

bool SendToStateThread::stopped_as_broken() {
  if (!PROFILING_BROKEN.is_broken()) [[likely]]
    return false;
  abort_profiling();
  return true;
}

template <class C>
void SendToStateThread::send_report(C command) {
  if (stopped_as_broken()) return;
  if (CommandSender* sender = running_.load(std::memory_order_acquire)) [[likely]] {
    KV_FAILPOINT("api_try_send");
    if (sender->send(std::move(command))) [[likely]]
      return;
  }
  try_send(std::move(command));
}

bool SendToStateThread::try_send(TrackingCommandEnum command) {
  bool sent = true;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Running) {
      KV_FAILPOINT("api_try_send");
      sent = sender_->send(std::move(command));
    }
  }
  if (!sent) {
    KV_LOG_ERROR(LOG_TARGET, "Sending to korvane state thread failed SendError(..), stopping tracking.");
    abort_profiling();
  }
  return sent;
}

// Sends the command `make` builds for this process and the calling thread's
// callstack; with profiling broken, ends profiling instead.
template <class MakeCommand>
void SendToStateThread::send_with_callstack(const NoTracking& guard, MakeCommand make) {
  if (stopped_as_broken()) return;
  panic_barrier([&] {
    ProcessUid p{pid()};
    send_report(make(p, python::get_current_thread_callstack_fingerprint(guard)));
  });
}

void SendToStateThread::add_allocation(const NoTracking& guard, uint64_t address, uint64_t size) {
  send_with_callstack(guard, [&](ProcessUid p, python::CallstackFingerprint fingerprint) {
    return AddAllocationCommand{p, fingerprint, address, size};
  });
}

void SendToStateThread::add_mmap(const NoTracking& guard, uint64_t address, uint64_t size) {
  send_with_callstack(guard, [&](ProcessUid p, python::CallstackFingerprint fingerprint) {
    return AddMmapCommand{p, fingerprint, address, size};
  });
}

void SendToStateThread::remove_allocation(const NoTracking&, uint64_t address) {
  panic_barrier([&] { send_report(RemoveAllocationCommand{ProcessUid{pid()}, address}); });
}

void SendToStateThread::restore_allocation(const NoTracking&, uint64_t address) {
  panic_barrier([&] { send_report(RestoreAllocationCommand{ProcessUid{pid()}, address}); });
}

void SendToStateThread::remove_mmap(const NoTracking&, uint64_t address, uint64_t size) {
  panic_barrier([&] { send_report(RemoveMmapCommand{ProcessUid{pid()}, address, size}); });
}

void SendToStateThread::remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size,
                                   uint64_t new_address, uint64_t new_size, bool tracking) {
  if (!tracking) return remove_mmap(guard, old_address, old_size);
  send_with_callstack(guard, [&](ProcessUid p, python::CallstackFingerprint fingerprint) {
    return RemapMmapCommand{p, fingerprint, old_address, old_size, new_address, new_size};
  });
}

void SendToStateThread::register_function(const NoTracking&, python::FunctionId id, std::string filename,
                                          std::string function, python::Linetable linetable) {
  // A forked child: the parent's state thread had this function before the
  // fork.
  if (skips_known_functions_.load(std::memory_order_relaxed) && KNOWN_FUNCTION_IDS.contains(id.value)) return;
  panic_barrier([&] {
    try_send(RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
  });
}

void SendToStateThread::register_callstack(const NoTracking&, python::CallstackFingerprint fingerprint,
                                           python::Callstack callstack) {
  panic_barrier([&] { try_send(RegisterCallstackCommand{fingerprint, std::move(callstack)}); });
}

void SendToStateThread::reset(const NoTracking&) {
  panic_barrier([&] { try_send(ResetCommand{}); });
}

bool SendToStateThread::dump_finished_job(const NoTracking&, std::unique_ptr<FinishedJob> job,
                                          const std::function<void()>& queued) {
  bool timed_out = false;
  panic_barrier([&] {
    KV_FAILPOINT("dump_svgs");
    auto [reply_sender, reply_receiver] = make_channel<Unit>();
    std::shared_ptr<DumpReplySender> reply(std::move(reply_sender));
    if (!try_send(DumpCommand{std::move(job), std::move(reply)})) return;
    if (queued) queued();
    // Debug builds: a short wait, for tests of a report that takes too long.
    uint64_t limit_ms =
        KV_FAILPOINT_ACTIVE("short_dump_wait") || KV_FAILPOINT_ACTIVE("slow_source_lines") ? 2'000 : DUMP_WAIT_LIMIT_MS;
    wait_without_interpreter_lock(*reply_receiver, limit_ms, &timed_out);
  });
  return timed_out;
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking&) {
  auto [reply_sender, reply_receiver] = make_channel<AllocatedMemory>();
  std::shared_ptr<MemoryReplySender> reply(std::move(reply_sender));
  if (!try_send(GetCurrentAllocatedMemoryCommand{std::move(reply)})) return std::nullopt;
  return wait_without_interpreter_lock(*reply_receiver, MEMORY_QUERY_WAIT_LIMIT_MS);
}

bool SendToStateThread::state_thread_gone() {
  std::lock_guard lock(mutex_);
  return state_ == State::Running && sender_ && sender_->is_disconnected();
}

template <class T>
std::optional<T> SendToStateThread::wait_for_recv(ChannelReceiver<T>& receiver, uint64_t limit_ms, bool* timed_out,
                                                  python::InterpreterWait* host) {
  KV_FAILPOINT("wait_for_recv");
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // A host looks often for work the state thread asked of it.
  const milliseconds slice(host != nullptr ? 1 : 10);
  // Read on a clock, not summed from the slices: on a loaded machine each
  // slice lasts longer than asked, and so would the wait.
  const Clock::time_point deadline = Clock::now() + milliseconds(limit_ms);
  milliseconds left(limit_ms);
  do {
    if (state_thread_gone()) {
      abort_profiling();
      return std::nullopt;
    }
    auto outcome = receiver.recv_timeout(std::min(slice, left));
    if (outcome.status == RecvStatus::Message) return std::move(outcome.value);
    if (outcome.status == RecvStatus::Disconnected) return std::nullopt;
    if (host != nullptr) host->serve();
    left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  } while (left > milliseconds::zero());
  if (timed_out != nullptr) *timed_out = true;
  return std::nullopt;
}

// The state thread needs the interpreter for the report and the hand-back:
// this Python thread runs that work for it while it waits, and no thread of
// ours touches the interpreter once the wait has ended, here or at its limit
// (the interpreter may then be finalised at any moment).
template <class T>
std::optional<T> SendToStateThread::wait_without_interpreter_lock(ChannelReceiver<T>& receiver, uint64_t limit_ms,
                                                                  bool* timed_out) {
  if (!Py_IsInitialized() || PyGILState_GetThisThreadState() == nullptr) {
    return wait_for_recv(receiver, limit_ms, timed_out);
  }
  // The lock is let go for the wait, so that the program's threads run on,
  // except at the interpreter's exit: busy threads would make each take of
  // it wait for them, and they have nothing left to do.
  std::optional<python::ReleasedGil> released;
  if (PyGILState_Check() && !python::interpreter_is_exiting()) released.emplace();
  python::InterpreterWait host;
  host.serve();  // a result that outlasted an earlier wait, before anything else
  return wait_for_recv(receiver, limit_ms, timed_out, &host);
}

void SendToStateThread::shutdown() {
  NoTracking guard = prevent_tracking();
  stop();
  if (config::configuration().child() == nullptr) return;
  const std::shared_ptr<std::atomic<bool>>& flushed = child_command_queue().flushed;
  // A flush usually takes about a millisecond: look often at first. Broken
  // profiling may have ended the IPC thread without a flush: nothing to wait for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; !flushed->load(std::memory_order_acquire); ++i) {
    if (PROFILING_BROKEN.is_broken()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      KV_LOG_WARN(LOG_TARGET, "{}", FLUSH_GAVE_UP);
      return;
    }
    std::this_thread::sleep_for(i < 100 ? std::chrono::microseconds(50) : std::chrono::microseconds(1000));
  }
}

void SendToStateThread::abort_profiling() {
  PROFILING_BROKEN.set_broken();
  NoTracking::forever(prevent_tracking());
  stop();
}

// The sending end is closed but kept: a report that read it just before
// may still send on it (into a queue that nobody may read any more).
void SendToStateThread::stop() {
  std::shared_ptr<CommandSender> closed;
  {
    std::lock_guard lock(mutex_);
    state_ = State::Stopped;
    running_.store(nullptr, std::memory_order_release);
    if (free_report_path_ != nullptr) free_report_path_->store(nullptr, std::memory_order_release);
    closed = sender_;
  }
  if (closed) closed->close();
}

}  // namespace korvane::memory
