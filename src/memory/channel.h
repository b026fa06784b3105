#pragma once
// An unbounded multi-producer channel: sending never blocks and fails only
// when the receiving end is gone; receiving blocks (or waits with a time-out)
// and reports when every sending end is gone. The receiver takes queued
// values in batches by swapping two vectors, so the producers' mutex is taken
// once per batch on the receiving side, and in a steady state neither side
// allocates (both vectors keep their capacity).
//
// Wake-ups: a sender wakes the receiver only when the receiver has said,
// under the mutex, that it is asleep, and then only once per sleep. A
// blocking receive first dozes for a short while without asking to be woken
// by ordinary sends (a steady stream of values then costs the senders no
// system call); only when the doze brings nothing does it ask to be woken.
// An urgent send (someone waits for its answer) and the last sender's drop
// wake a dozing receiver too.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "memory/mpsc_queue.h"  // Wake

namespace korvane::memory {

// The text of a failed send (the receiving end is gone).
inline constexpr const char* SEND_ON_CLOSED_CHANNEL = "sending on a closed channel";

enum class RecvStatus { Message, Timeout, Disconnected };

template <class T>
struct RecvOutcome {
  RecvStatus status;
  std::optional<T> value;  // set for Message
};

namespace channel_detail {
// How long a blocking receive dozes before it asks to be woken.
inline constexpr std::chrono::milliseconds DOZE{2};

// What the receiver announced before it waited (changed under the mutex).
enum class Sleep { Awake, Dozing, Waiting };

template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  Sleep receiver_sleep = Sleep::Awake;

  // Under the mutex: whether this event must wake the receiver; if so the
  // receiver counts as awake from now on (one wake-up per sleep). The caller
  // notifies after unlocking, so the woken receiver does not block on it.
  bool take_wake_up(Wake wake) {
    bool wake_up = receiver_sleep == Sleep::Waiting || (wake == Wake::Now && receiver_sleep == Sleep::Dozing);
    if (wake_up) receiver_sleep = Sleep::Awake;
    return wake_up;
  }
};
}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    core_->senders++;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.core_) {}
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() {
    bool wake_up;
    {
      std::lock_guard lock(core_->mutex);
      wake_up = --core_->senders == 0 && core_->take_wake_up(Wake::Now);
    }
    if (wake_up) core_->ready.notify_one();
  }

  // False when the receiving end is gone (the value is dropped). `Lazily`
  // leaves a dozing receiver to find the value when its doze ends.
  bool send(T value, Wake wake = Wake::Now) {
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) {
      lock.unlock();
      return false;  // `value` is dropped outside the lock
    }
    core_->items.push_back(std::move(value));
    bool wake_up = core_->take_wake_up(wake);
    lock.unlock();
    if (wake_up) core_->ready.notify_one();
    return true;
  }

  // Whether the receiving end is gone.
  bool is_disconnected() const {
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  std::shared_ptr<channel_detail::Core<T>> core_;
};

// One consumer at a time.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    std::vector<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
  }

  // Blocks until a value arrives; none once every sender is gone and the
  // queue is drained.
  std::optional<T> recv() {
    if (next_ == batch_.size() && !refill(std::nullopt)) return std::nullopt;
    return pop();
  }

  RecvOutcome<T> recv_timeout(std::chrono::milliseconds timeout) {
    if (next_ == batch_.size()) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      if (!refill(deadline)) {
        std::lock_guard lock(core_->mutex);
        return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
      }
    }
    return {RecvStatus::Message, pop()};
  }

 private:
  T pop() { return std::move(batch_[next_++]); }

  // Moves every queued value into the batch; false on time-out or when every
  // sender is gone with nothing queued. Without a deadline it first dozes
  // once (see above), then waits to be woken.
  bool refill(std::optional<std::chrono::steady_clock::time_point> deadline) {
    recycle_batch();
    std::unique_lock lock(core_->mutex);
    bool dozed = deadline.has_value();
    while (core_->items.empty()) {
      if (core_->senders == 0) return false;
      if (!dozed) {
        dozed = true;
        core_->receiver_sleep = channel_detail::Sleep::Dozing;
        core_->ready.wait_for(lock, channel_detail::DOZE);
      } else if (deadline) {
        core_->receiver_sleep = channel_detail::Sleep::Waiting;
        if (core_->ready.wait_until(lock, *deadline) == std::cv_status::timeout && core_->items.empty()) {
          core_->receiver_sleep = channel_detail::Sleep::Awake;
          return false;
        }
      } else {
        core_->receiver_sleep = channel_detail::Sleep::Waiting;
        core_->ready.wait(lock);
      }
      core_->receiver_sleep = channel_detail::Sleep::Awake;
    }
    batch_.swap(core_->items);
    return true;
  }

  // Empties the taken batch, keeping its room for the producers' next one
  // unless a burst left it far larger than the usual batch.
  void recycle_batch() {
    size_t used = batch_.size();
    batch_.clear();
    next_ = 0;
    if (batch_.capacity() > 65536 && used < batch_.capacity() / 8) std::vector<T>().swap(batch_);
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
  std::vector<T> batch_;
  size_t next_ = 0;
};

template <class T>
std::pair<std::unique_ptr<ChannelSender<T>>, std::unique_ptr<ChannelReceiver<T>>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  return {std::make_unique<ChannelSender<T>>(core), std::make_unique<ChannelReceiver<T>>(core)};
}

}  // namespace korvane::memory
