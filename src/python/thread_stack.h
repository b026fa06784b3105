#pragma once
// Per-thread shadow stacks of tracked Python frames. A stack is written only
// by its own thread (relaxed stores into preallocated slots, the depth last
// with release) and read by any thread without a lock (acquire on the depth).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/memreader.h"
#include "python/callstack.h"
#include "python/frames.h"

namespace korvane::python {

inline constexpr uint32_t THREAD_STACK_SLOTS = 2000;
inline constexpr uint16_t MAX_DEPTH = 0xFFFF;

class ThreadStack {
 public:
  explicit ThreadStack(pid_t kernel_tid);

  // `frame_lasti` is the pushed frame's live instruction index; `back_lasti`
  // its caller's (null when the frame has no f_back). Returns true when the
  // stack was empty before.
  bool push(const int* frame_lasti, int first_line, const int* back_lasti, FunctionId id) {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    // Freeze the caller's position at the call.
    if (d > 0 && back_lasti != nullptr && d <= THREAD_STACK_SLOTS) index_at(d - 1).store(*back_lasti, RELAXED);
    if (d < THREAD_STACK_SLOTS) {
      function_at(d).store(id.value, RELAXED);
      index_at(d).store(first_line < 0 ? 0 : first_line, RELAXED);
    }
    index_pointer_.store(frame_lasti, std::memory_order_relaxed);
    depth_.store(d == MAX_DEPTH ? d : uint16_t(d + 1), std::memory_order_release);
    return d == 0;
  }
  // Returns true when the stack is empty after the pop.
  bool pop(const int* back_lasti) {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d > 1 && back_lasti != nullptr) index_pointer_.store(back_lasti, std::memory_order_relaxed);
    depth_.store(d == 0 ? 0 : uint16_t(d - 1), std::memory_order_release);
    return d == 1;
  }

  void update_bytecode_index_pointer(const int* frame_lasti);

  // `running_lasti`, when not null, is the `f_lasti` of a frame that is known
  // to stay alive during the call (the calling thread's running frame): when
  // the bytecode-index pointer is that address, it is read directly instead
  // of through the reader.
  std::optional<Callstack> get_callstack(platform::MemoryReader& reader, const int* running_lasti = nullptr) const;
  int32_t get_current_bytecode_index(platform::MemoryReader& reader, const int* running_lasti = nullptr) const;
  std::optional<FunctionId> current_function_id() const;
  uint16_t depth() const { return depth_.load(std::memory_order_acquire); }
  // At MAX_DEPTH a push is not counted: its frame must not pop either (the
  // frame hook evaluates such frames untracked).
  bool depth_is_saturated() const { return depth_.load(std::memory_order_relaxed) == MAX_DEPTH; }
  void reset();

  pid_t kernel_tid() const { return kernel_tid_.load(std::memory_order_relaxed); }
  void set_kernel_tid(pid_t tid) { kernel_tid_.store(tid, std::memory_order_relaxed); }

 private:
  friend struct ThreadStackLayout;  // the field offsets the frame hook's assembly uses

  static constexpr std::memory_order RELAXED = std::memory_order_relaxed;
  std::atomic_ref<uint64_t> function_at(uint32_t slot) { return std::atomic_ref(functions_[slot]); }
  std::atomic_ref<int32_t> index_at(uint32_t slot) { return std::atomic_ref(indexes_[slot]); }
  uint64_t function_in(uint32_t slot) const { return std::atomic_ref(functions_[slot]).load(RELAXED); }
  int32_t index_in(uint32_t slot) const { return std::atomic_ref(indexes_[slot]).load(RELAXED); }

  // Slot i describes the frame at depth i: its function and its bytecode
  // index as last recorded. Kept inline, one array per field, so that the
  // hook addresses a slot from the depth alone. A slot is written by the
  // push that reaches its depth before anything reads it, so the arrays are
  // left as they come: a new stack touches only the slots its thread uses.
  std::atomic<const int*> index_pointer_{nullptr};
  std::atomic<uint16_t> depth_{0};
  std::atomic<pid_t> kernel_tid_;
  // (Mutable: readers load them through atomic references.)
  alignas(std::atomic_ref<uint64_t>::required_alignment) mutable uint64_t functions_[THREAD_STACK_SLOTS];
  alignas(std::atomic_ref<int32_t>::required_alignment) mutable int32_t indexes_[THREAD_STACK_SLOTS];
};

// Every thread that currently has tracked frames, in insertion order (a
// removal moves the last entry into the freed place).
class CurrentPythonFrames {
 public:
  void register_thread(ThreadId thread, std::shared_ptr<ThreadStack> stack);
  void unregister_thread(ThreadId thread);
  void register_current_thread(std::shared_ptr<ThreadStack> stack);
  void unregister_current_thread();
  // Empty when no memory reader can be made.
  std::vector<ThreadCallstack> get_callstacks();

 private:
  struct Entry {
    ThreadId thread;
    std::shared_ptr<ThreadStack> stack;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

CurrentPythonFrames& all_thread_frames();

// The stack of every thread that has none (yet, or any more): never written,
// its depth of 0 sends the hook's every frame down the general path, so the
// hook needs no test of its own for a missing stack.
extern ThreadStack NO_THREAD_STACK;

// Plain initial-exec TLS, read by the frame hook with one instruction;
// &NO_THREAD_STACK when the thread has no stack. The assembly names it by
// its label.
extern thread_local constinit ThreadStack* THREAD_STACK asm("kv_thread_stack")
    __attribute__((tls_model("initial-exec")));

// The calling thread's stack, or null when it has none (yet, or any more).
inline ThreadStack* current_thread_stack() {
  ThreadStack* stack = THREAD_STACK;
  return stack == &NO_THREAD_STACK ? nullptr : stack;
}
// The calling thread's stack, created on first use; null once the thread's
// stack has been torn down at thread exit.
ThreadStack* current_thread_stack_or_create();
// A shared handle to the calling thread's stack (after it was created).
std::shared_ptr<ThreadStack> current_thread_stack_handle();

}  // namespace korvane::python
