#pragma once
// An unbounded multi-producer, single-consumer queue whose producers take no
// lock: a push claims the next position with one atomic add, builds the value
// in that position's cell and publishes it with one store. Positions are
// global and increasing, so values come out in the order their positions
// were claimed, across all producers.
//
// Cells live in fixed segments of SEGMENT_CELLS. A producer finds its cell in
// the newest segment; only when its position lies in another segment (every
// SEGMENT_CELLS-th push, or after being overtaken) does it take the segments
// mutex to find or link it. The consumer hands a segment it has finished back
// for reuse. Segments are never freed while the queue lives, so a producer
// holding a stale segment pointer reads valid memory: its `first` position
// tells whether it is still the segment the producer wants. A segment cannot
// be finished (and reused) while a claimed cell in it is still unfilled.
//
// Segments are mapped from the system directly and their bookkeeping is
// intrusive: a push never allocates from the heap of the thread that sends
// (a queue block left among the program's own blocks would make its later
// allocations and frees dearer).
//
// Sleeping: the consumer announces that it is about to sleep before its last
// look at the queue; a producer looks at the announcement after publishing
// (both with sequentially consistent ordering), so one of them always sees
// the other. Waking takes the sleep mutex, which only sleepers and wakers use.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/fd.h"
#include "platform/pages.h"

namespace korvane::memory {

// Whether a push must wake a consumer that dozes (it always wakes one that
// waits): urgent pushes have someone waiting for the answer.
enum class Wake { Lazily, Now };

// What MpscQueue::try_push_in_place did.
enum class QuickPush {
  Done,
  DoneWakeNeeded,  // pushed; the caller must call wake_after_push()
  NotDone,         // nothing pushed: push() must do it
};

template <class T>
class MpscQueue {
 public:
  static constexpr uint64_t SEGMENT_CELLS = 1024;

  MpscQueue() {
    head_segment_ = new_segment(0);
    tail_segment_.store(head_segment_, std::memory_order_relaxed);
    oldest_ = newest_ = head_segment_;
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;
  // Only once no producer or consumer uses the queue any more.
  ~MpscQueue() {
    platform::Fd event(wake_event_.load(std::memory_order_relaxed));  // closed here
    drop_all();
    for (Segment* s = oldest_; s != nullptr;) s = release_segment(s, s->next.load(std::memory_order_relaxed));
    for (Segment* s = spare_; s != nullptr;) s = release_segment(s, s->next_spare);
  }

  // Any thread. Never blocks on the consumer.
  // Nothing may fail once a position is claimed: the value is built in place
  // only from arguments it cannot throw on.
  template <class... Args>
  void push(Wake wake, Args&&... args) {
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    uint64_t position = tail_.fetch_add(1, std::memory_order_relaxed);
    Segment* segment = tail_segment_.load(std::memory_order_acquire);
    if (segment->first.load(std::memory_order_acquire) != segment_start(position)) [[unlikely]] {
      segment = segment_of(position);
    }
    Cell& cell = segment->cells[position % SEGMENT_CELLS];
    new (cell.storage) T(std::forward<Args>(args)...);
    std::atomic_ref(cell.filled).store(position + 1, std::memory_order_seq_cst);
    Sleep sleep = sleep_.load(std::memory_order_seq_cst);
    if (sleep == Sleep::Waiting || (sleep == Sleep::Dozing && wake == Wake::Now)) [[unlikely]]
      wake_up(sleep);
  }

  // A lazy push that makes no call, for a caller whose common path must stay
  // a leaf: it takes the next position only when that lies in the newest
  // segment and no other producer takes it first. Otherwise nothing is
  // pushed (push() links segments and always succeeds). A consumer that
  // waits is not woken here: the caller calls wake_after_push().
  template <class... Args>
  QuickPush try_push_in_place(Args&&... args) {
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    Segment* segment = tail_segment_.load(std::memory_order_acquire);
    uint64_t position = tail_.load(std::memory_order_relaxed);
    // The segment cannot be reused while the position is unclaimed: the
    // consumer stops at the position's unfilled cell.
    if (segment->first.load(std::memory_order_acquire) != segment_start(position)) [[unlikely]]
      return QuickPush::NotDone;
    if (!tail_.compare_exchange_strong(position, position + 1, std::memory_order_relaxed)) [[unlikely]]
      return QuickPush::NotDone;
    Cell& cell = segment->cells[position % SEGMENT_CELLS];
    new (cell.storage) T(std::forward<Args>(args)...);
    std::atomic_ref(cell.filled).store(position + 1, std::memory_order_seq_cst);
    if (sleep_.load(std::memory_order_seq_cst) == Sleep::Waiting) [[unlikely]]
      return QuickPush::DoneWakeNeeded;
    return QuickPush::Done;
  }

  // After try_push_in_place answered DoneWakeNeeded. The consumer may have
  // woken (and seen the value) meanwhile; if it sleeps again, it looked at
  // the queue after the value was published.
  void wake_after_push() {
    Sleep sleep = sleep_.load(std::memory_order_seq_cst);
    if (sleep == Sleep::Waiting) wake_up(sleep);
  }

  // Consumer only. Runs `f` on the next value in its cell, then destroys it;
  // false (nothing run) when no value is published there yet.
  template <class F>
  bool try_consume(F&& f) {
    Cell* cell = next_cell();
    if (cell == nullptr) return false;
    T* value = std::launder(reinterpret_cast<T*>(cell->storage));
    struct Destroy {
      T* value;
      ~Destroy() { value->~T(); }
    } destroy{value};
    ++head_;
    f(*value);
    return true;
  }

  // Consumer only: whether the next value is published.
  bool ready() { return next_cell() != nullptr; }

  // Consumer only. Sleeps until `ready()` may have become true, a wake-up
  // (an urgent push, or `notify`), or `deadline` (none: no time limit). A
  // doze is woken only by urgent pushes; a wait by any push. False on
  // time-out.
  bool sleep_until(std::optional<std::chrono::steady_clock::time_point> deadline, bool doze) {
    std::unique_lock lock(sleep_mutex_);
    bool timed_out = false;
    if (announce_sleep(doze)) {
      if (deadline) {
        timed_out = woken_.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        woken_.wait(lock);
      }
    }
    finish_sleep();
    return !timed_out;
  }

  // Consumer only, for a consumer that sleeps in poll() beside other
  // descriptors: the queue's wake-up event (made on first use, closed with
  // the queue), signalled whenever the consumer is woken; -1 when none could
  // be made. Such a consumer brackets its poll() with begin_sleep() and
  // end_sleep() instead of calling sleep_until().
  int wake_event() {
    if (wake_event_.load(std::memory_order_relaxed) < 0) {
      wake_event_.store(platform::make_wake_event(), std::memory_order_release);
    }
    return wake_event_.load(std::memory_order_relaxed);
  }

  // Announces the sleep, as sleep_until() does; false (do not sleep) when a
  // value or a wake-up is already there.
  bool begin_sleep(bool doze) {
    std::lock_guard lock(sleep_mutex_);
    if (announce_sleep(doze)) return true;
    finish_sleep();
    return false;
  }

  void end_sleep() {
    std::lock_guard lock(sleep_mutex_);
    finish_sleep();
  }

  // Any thread: wakes a sleeping (or about to sleep) consumer.
  void notify() {
    {
      std::lock_guard lock(sleep_mutex_);
      notified_ = true;
    }
    woken_.notify_one();
    int event = wake_event_.load(std::memory_order_acquire);
    if (event >= 0) platform::signal_wake_event(event);
  }

  // Consumer only: destroys every published value still queued.
  void drop_all() {
    while (try_consume([](T&) {})) {}
  }

 private:
  enum class Sleep : uint32_t { Awake, Dozing, Waiting };

  // Aligned so that, for the commands, a cell is 128 bytes: finding one is a
  // shift, and no two share a cache line.
  // A new segment's cells are left as mapped: they read as unfilled (zero)
  // without being written, so a queue that carries few values (a forked
  // child's) touches only the pages it uses.
  struct alignas(64) Cell {
    uint64_t filled;  // position + 1 once the value is published; accessed atomically
    alignas(T) unsigned char storage[sizeof(T)];
  };
  struct Segment {
    std::atomic<uint64_t> first{0};  // position of cells[0]
    std::atomic<Segment*> next{nullptr};
    Segment* next_spare = nullptr;  // under the segments mutex
    Cell cells[SEGMENT_CELLS];
  };

  static uint64_t segment_start(uint64_t position) { return position - position % SEGMENT_CELLS; }

  // Under the sleep mutex. The announcement, then the consumer's last look:
  // true when it may sleep (nothing published, no wake-up pending).
  bool announce_sleep(bool doze) {
    sleep_.store(doze ? Sleep::Dozing : Sleep::Waiting, std::memory_order_seq_cst);
    return !ready() && !notified_;
  }

  // Under the sleep mutex: awake again, the wake-up consumed.
  void finish_sleep() {
    notified_ = false;
    sleep_.store(Sleep::Awake, std::memory_order_relaxed);
  }

  // A spare segment, or a new one from the system (its pages come zeroed;
  // the cells' storage needs no clearing).
  Segment* new_segment(uint64_t first) {
    Segment* segment = spare_;
    if (segment != nullptr) {
      spare_ = segment->next_spare;
      segment->next.store(nullptr, std::memory_order_relaxed);
    } else {
      void* pages = platform::map_pages(sizeof(Segment));
      if (pages == nullptr) throw std::bad_alloc();
      segment = new (pages) Segment;
    }
    // Released: a producer holding a stale pointer to a reused segment may
    // see the new `first` before it sees the new tail segment, and must then
    // also see the consumer's last reads of the old cells as done.
    segment->first.store(first, std::memory_order_release);
    return segment;
  }

  static Segment* release_segment(Segment* segment, Segment* following) {
    segment->~Segment();
    platform::unmap_pages(segment, sizeof(Segment));
    return following;
  }

  // The linked segment that holds `position`, linking new ones up to it.
  // The consumer cannot have finished it: the cell at `position` is unfilled.
  [[gnu::noinline]] Segment* segment_of(uint64_t position) {
    std::lock_guard lock(segments_mutex_);
    uint64_t wanted = segment_start(position);
    while (newest_->first.load(std::memory_order_relaxed) < wanted) {
      Segment* next = new_segment(newest_->first.load(std::memory_order_relaxed) + SEGMENT_CELLS);
      newest_->next.store(next, std::memory_order_seq_cst);
      tail_segment_.store(next, std::memory_order_release);
      newest_ = next;
    }
    // Overtaken producers only: a walk from the consumer's segment.
    Segment* segment = oldest_;
    while (segment->first.load(std::memory_order_relaxed) != wanted) {
      segment = segment->next.load(std::memory_order_relaxed);
    }
    return segment;
  }

  // The cell of the next position once it is published, moving on to the
  // next segment (and handing the finished one back) at a segment's end.
  Cell* next_cell() {
    if (head_ % SEGMENT_CELLS == 0 && head_segment_->first.load(std::memory_order_relaxed) != head_) {
      // Sequentially consistent, like the cells: a consumer about to sleep
      // must not miss a segment linked meanwhile.
      Segment* next = head_segment_->next.load(std::memory_order_seq_cst);
      if (next == nullptr) return nullptr;  // a producer has claimed the position but not linked it yet
      std::lock_guard lock(segments_mutex_);
      oldest_ = next;
      head_segment_->next_spare = spare_;
      spare_ = head_segment_;
      head_segment_ = next;
    }
    Cell& cell = head_segment_->cells[head_ % SEGMENT_CELLS];
    if (std::atomic_ref(cell.filled).load(std::memory_order_seq_cst) != head_ + 1) return nullptr;
    return &cell;
  }

  [[gnu::noinline]] void wake_up(Sleep seen) {
    // One wake-up per sleep: only the producer that ends it notifies.
    if (!sleep_.compare_exchange_strong(seen, Sleep::Awake, std::memory_order_seq_cst)) return;
    notify();
  }

  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<Segment*> tail_segment_{nullptr};
  alignas(64) std::atomic<Sleep> sleep_{Sleep::Awake};
  // Consumer side.
  alignas(64) uint64_t head_ = 0;
  Segment* head_segment_ = nullptr;
  // The linked segments run from the oldest (the consumer's) to the newest
  // through `next`; the ones handed back form a stack through `next_spare`.
  // All three under the segments mutex.
  std::mutex segments_mutex_;
  Segment* oldest_ = nullptr;
  Segment* newest_ = nullptr;
  Segment* spare_ = nullptr;
  std::mutex sleep_mutex_;
  std::condition_variable woken_;
  std::atomic<int> wake_event_{-1};
  bool notified_ = false;
};

}  // namespace korvane::memory
