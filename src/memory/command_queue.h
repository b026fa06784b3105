#pragma once
// The tracking command queue: an unbounded multi-producer channel of
// TrackingCommandEnum. Senders never wait and take no lock; a send fails only
// when the receiving end (the state thread, or a child's IPC thread) is gone.
// The receiving end sees "disconnected" once every sending end is closed.
// Commands keep the order in which their senders claimed a place in the
// queue, whether or not they woke the receiver.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "memory/channel.h"
#include "memory/commands.h"
#include "memory/mpsc_queue.h"

namespace korvane::memory {

namespace command_queue_detail {
// How long a blocking receive dozes before it asks every send to wake it.
inline constexpr std::chrono::milliseconds DOZE{2};

struct Core {
  MpscQueue<TrackingCommandEnum> queue;
  std::atomic<size_t> senders{0};
  std::atomic<bool> receiver_alive{true};
};
}  // namespace command_queue_detail

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<command_queue_detail::Core> core) : core_(std::move(core)) {
    core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  CommandSender(const CommandSender& other) : CommandSender(other.core_) {}
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender() { close(); }

  // False when the receiving end is gone (the command is dropped). A command
  // whose sender waits for the answer wakes the receiver at once; the others
  // may wait for the receiver's next look (a couple of ms).
  template <class C>
  bool send(C&& command) {
    if (!core_->receiver_alive.load(std::memory_order_acquire)) [[unlikely]]
      return false;
    Wake wake = waits_for_reply(command) ? Wake::Now : Wake::Lazily;
    if constexpr (std::is_nothrow_constructible_v<TrackingCommandEnum, C&&>) {
      core_->queue.push(wake, std::forward<C>(command));
    } else {
      TrackingCommandEnum built(std::forward<C>(command));  // a copy may throw: before a place is claimed
      core_->queue.push(wake, std::move(built));
    }
    return true;
  }

  bool is_disconnected() const { return !core_->receiver_alive.load(std::memory_order_acquire); }

  // Another sending end of the same queue (keeps the queue open while it lives).
  std::shared_ptr<CommandSender> clone() const { return std::make_shared<CommandSender>(*this); }

  // Ends this sending end (the object stays usable for sends that raced with
  // the close); the receiver sees "disconnected" once every end is closed.
  void close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->queue.notify();
  }

 private:
  static bool waits_for_reply(const TrackingCommandEnum& command) { return command.waits_for_reply(); }
  template <class C>
  static bool waits_for_reply(const C&) {
    return std::is_same_v<C, DumpCommand> || std::is_same_v<C, GetCurrentAllocatedMemoryCommand>;
  }

  friend class HookSender;
  std::shared_ptr<command_queue_detail::Core> core_;
  std::atomic<bool> closed_{false};
};

// The allocator hook's sending end: a bare pointer to the queue, valid while
// a counted end of it lives (the client keeps its own for good). It does not
// keep the queue open, and its sends make no call (see try_push_in_place).
class HookSender {
 public:
  explicit HookSender(const CommandSender& owner) : core_(owner.core_.get()) {}

  // NotDone (nothing sent) when the receiving end is gone, or the queue
  // wants the ordinary send.
  template <class C>
  QuickPush try_send_in_place(C&& command) const {
    if (!core_->receiver_alive.load(std::memory_order_acquire)) [[unlikely]]
      return QuickPush::NotDone;
    return core_->queue.try_push_in_place(std::forward<C>(command));
  }
  void wake_receiver() const { core_->queue.wake_after_push(); }

 private:
  command_queue_detail::Core* core_;
};

// One consumer at a time.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<command_queue_detail::Core> core) : core_(std::move(core)) {}
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  // Later sends fail; the queued commands are dropped.
  ~CommandReceiver() {
    core_->receiver_alive.store(false, std::memory_order_release);
    core_->queue.drop_all();
  }

  // Blocks until a command arrives and runs `f` on it where it lies in the
  // queue; false (nothing run) once every sender is gone and the queue is
  // drained. A blocking wait first dozes without asking to be woken by
  // ordinary sends (a steady stream of commands then costs the senders no
  // system call); a longer doze gathers more commands per wake-up.
  template <class F>
  bool run_next(F&& f, std::chrono::milliseconds doze = command_queue_detail::DOZE) {
    bool dozed = false;
    for (;;) {
      if (core_->queue.try_consume(f)) return true;
      if (disconnected()) return false;
      std::optional<std::chrono::steady_clock::time_point> until;
      if (!dozed) until = std::chrono::steady_clock::now() + doze;
      core_->queue.sleep_until(until, !dozed);
      dozed = true;
    }
  }

  std::optional<TrackingCommandEnum> recv(std::chrono::milliseconds doze = command_queue_detail::DOZE) {
    std::optional<TrackingCommandEnum> out;
    run_next([&](TrackingCommandEnum& command) { out.emplace(std::move(command)); }, doze);
    return out;
  }

  RecvOutcome<TrackingCommandEnum> recv_timeout(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::optional<TrackingCommandEnum> out;
      if (core_->queue.try_consume([&](TrackingCommandEnum& command) { out.emplace(std::move(command)); })) {
        return {RecvStatus::Message, std::move(out)};
      }
      if (disconnected()) return {RecvStatus::Disconnected, std::nullopt};
      if (std::chrono::steady_clock::now() >= deadline) return {RecvStatus::Timeout, std::nullopt};
      core_->queue.sleep_until(deadline, false);
    }
  }

  std::optional<TrackingCommandEnum> try_recv() { return std::move(recv_timeout(std::chrono::milliseconds(0)).value); }

  enum class Woken { Command, Disconnected, Other };

  // Makes the descriptor wait_with sleeps on now, on the calling thread,
  // before the receiver is handed to the thread that waits.
  void prepare_wait_with() { (void)core_->queue.wake_event(); }

  // What recv(doze) waits for, while also waiting for `other_fd` to become
  // readable (or hang up): for a consumer that serves a descriptor on the
  // same thread. Takes nothing out of the queue.
  Woken wait_with(int other_fd, std::chrono::milliseconds doze) {
    int event = core_->queue.wake_event();
    auto doze_until = std::chrono::steady_clock::now() + doze;
    bool dozed = false;
    for (;;) {
      if (core_->queue.ready()) return Woken::Command;
      if (disconnected()) return Woken::Disconnected;
      if (!core_->queue.begin_sleep(!dozed)) continue;
      int timeout_ms = dozed ? -1 : milliseconds_until(doze_until);
      // Without a wake-up event the queue is looked at every couple of ms.
      if (event < 0) timeout_ms = timeout_ms < 0 ? 2 : std::min(timeout_ms, 2);
      platform::Readable readable = platform::poll_readable(other_fd, event, timeout_ms);
      if (readable.b) platform::clear_wake_event(event);
      core_->queue.end_sleep();
      if (readable.a) return Woken::Other;
      if (!dozed && std::chrono::steady_clock::now() >= doze_until) dozed = true;
    }
  }

 private:
  // Every sender gone and nothing left: a command sent before the last sender
  // closed is seen once its count is.
  bool disconnected() { return core_->senders.load(std::memory_order_acquire) == 0 && !core_->queue.ready(); }

  static int milliseconds_until(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, left.count()));
  }

  std::shared_ptr<command_queue_detail::Core> core_;
};

inline std::pair<std::shared_ptr<CommandSender>, std::shared_ptr<CommandReceiver>> make_command_queue() {
  auto core = std::make_shared<command_queue_detail::Core>();
  return {std::make_shared<CommandSender>(core), std::make_shared<CommandReceiver>(core)};
}

}  // namespace korvane::memory
