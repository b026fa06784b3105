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
#include <vector>

#include "platform/real_alloc.h"

namespace korvane::memory {

// Whether a push must wake a consumer that dozes (it always wakes one that
// waits): urgent pushes have someone waiting for the answer.
enum class Wake { Lazily, Now };

template <class T>
class MpscQueue {
 public:
  static constexpr uint64_t SEGMENT_CELLS = 1024;

  MpscQueue() {
    head_segment_ = new_segment(0);
    tail_segment_.store(head_segment_, std::memory_order_relaxed);
    linked_.push_back(head_segment_);
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;
  // Only once no producer or consumer uses the queue any more.
  ~MpscQueue() {
    drop_all();
    for (Segment* s : linked_) free_segment(s);
    for (Segment* s : spare_) free_segment(s);
  }

  // Any thread. Never blocks on the consumer.
  // Nothing may fail once a position is claimed: the value is built in place
  // only from arguments it cannot throw on.
  template <class... Args>
  void push(Wake wake, Args&&... args) {
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    uint64_t position = tail_.fetch_add(1, std::memory_order_relaxed);
    Segment* segment = tail_segment_.load(std::memory_order_acquire);
    if (segment->first.load(std::memory_order_relaxed) != segment_start(position)) [[unlikely]] {
      segment = segment_of(position);
    }
    Cell& cell = segment->cells[position % SEGMENT_CELLS];
    new (cell.storage) T(std::forward<Args>(args)...);
    std::atomic_ref(cell.filled).store(position + 1, std::memory_order_seq_cst);
    Sleep sleep = sleep_.load(std::memory_order_seq_cst);
    if (sleep == Sleep::Waiting || (sleep == Sleep::Dozing && wake == Wake::Now)) [[unlikely]]
      wake_up(sleep);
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
    sleep_.store(doze ? Sleep::Dozing : Sleep::Waiting, std::memory_order_seq_cst);
    bool timed_out = false;
    if (!ready() && !notified_) {
      if (deadline) {
        timed_out = woken_.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        woken_.wait(lock);
      }
    }
    notified_ = false;
    sleep_.store(Sleep::Awake, std::memory_order_relaxed);
    return !timed_out;
  }

  // Any thread: wakes a sleeping (or about to sleep) consumer.
  void notify() {
    {
      std::lock_guard lock(sleep_mutex_);
      notified_ = true;
    }
    woken_.notify_one();
  }

  // Consumer only: destroys every published value still queued.
  void drop_all() {
    while (try_consume([](T&) {})) {}
  }

 private:
  enum class Sleep : uint32_t { Awake, Dozing, Waiting };

  // A new segment's memory is a fresh anonymous mapping: its cells read as
  // unfilled (zero) without being written, so a queue that carries few values
  // (a forked child's) touches only the pages it uses.
  struct Cell {
    alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t filled;  // position + 1 once published
    alignas(T) unsigned char storage[sizeof(T)];
  };
  struct Segment {
    std::atomic<uint64_t> first{0};  // position of cells[0]
    std::atomic<Segment*> next{nullptr};
    Cell cells[SEGMENT_CELLS];
  };

  static uint64_t segment_start(uint64_t position) { return position - position % SEGMENT_CELLS; }

  Segment* new_segment(uint64_t first) {
    Segment* segment;
    if (spare_.empty()) {
      void* memory = platform::real_mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | platform::ANONYMOUS_MAPPING_FLAG, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      segment = new (memory) Segment;  // default-initialised: the cells are left as mapped
    } else {
      segment = spare_.back();
      spare_.pop_back();
      segment->next.store(nullptr, std::memory_order_relaxed);
    }
    segment->first.store(first, std::memory_order_relaxed);
    return segment;
  }

  static void free_segment(Segment* segment) {
    segment->~Segment();
    (void)platform::real_munmap(segment, sizeof(Segment));
  }

  // The linked segment that holds `position`, linking new ones up to it.
  // The consumer cannot have finished it: the cell at `position` is unfilled.
  [[gnu::noinline]] Segment* segment_of(uint64_t position) {
    std::lock_guard lock(segments_mutex_);
    uint64_t wanted = segment_start(position);
    Segment* tail = linked_.back();
    while (tail->first.load(std::memory_order_relaxed) < wanted) {
      Segment* next = new_segment(tail->first.load(std::memory_order_relaxed) + SEGMENT_CELLS);
      linked_.push_back(next);
      tail->next.store(next, std::memory_order_seq_cst);
      tail_segment_.store(next, std::memory_order_release);
      tail = next;
    }
    uint64_t oldest = linked_.front()->first.load(std::memory_order_relaxed);
    return linked_[(wanted - oldest) / SEGMENT_CELLS];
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
      linked_.erase(linked_.begin());
      spare_.push_back(head_segment_);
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
  // Segments in position order, oldest (the consumer's) first, and the ones
  // handed back; both under the segments mutex.
  std::mutex segments_mutex_;
  std::vector<Segment*> linked_;
  std::vector<Segment*> spare_;
  std::mutex sleep_mutex_;
  std::condition_variable woken_;
  bool notified_ = false;
};

}  // namespace korvane::memory
