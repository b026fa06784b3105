#include "python/thread_stack.h"

#include <pthread.h>

#include <algorithm>

#include "core/failpoint.h"
#include "core/lazy.h"
#include "core/panic.h"
#include "core/thread_state.h"
#include "platform/threads.h"

namespace korvane::python {

ThreadStack::ThreadStack(pid_t kernel_tid) : kernel_tid_(kernel_tid) {}

void ThreadStack::update_bytecode_index_pointer(const int* frame_lasti) {
  index_pointer_.store(frame_lasti, std::memory_order_relaxed);
}

int32_t ThreadStack::get_current_bytecode_index(platform::MemoryReader& reader, const int* running_lasti) const {
  const int* pointer = index_pointer_.load(std::memory_order_relaxed);
  if (pointer == nullptr) return 0;
  // Any other frame may have been freed already: only the fault-free read.
  if (pointer == running_lasti) return *running_lasti;
  Result<int32_t> value = reader.read_i32(reinterpret_cast<uint64_t>(pointer));
  return value.ok() ? value.value() : 0;
}

std::optional<Callstack> ThreadStack::get_callstack(platform::MemoryReader& reader, const int* running_lasti) const {
  uint16_t d = depth_.load(std::memory_order_acquire);
  if (d == 0) return std::nullopt;
  uint32_t stored = std::min<uint32_t>(d, THREAD_STACK_SLOTS);
  std::vector<CallSiteId> calls;
  calls.reserve(stored);
  for (uint32_t i = 0; i < stored; ++i) {
    calls.push_back(CallSiteId{FunctionId{function_in(i)}, LineNumberInfo::bytecode_index(index_in(i))});
  }
  if (d <= THREAD_STACK_SLOTS) {
    calls.back().line_number = LineNumberInfo::bytecode_index(get_current_bytecode_index(reader, running_lasti));
  }
  return Callstack::from_vec(std::move(calls));
}

std::optional<FunctionId> ThreadStack::current_function_id() const {
  uint16_t d = depth_.load(std::memory_order_relaxed);
  if (d == 0 || d > THREAD_STACK_SLOTS) return std::nullopt;
  return FunctionId{function_in(d - 1)};
}

void ThreadStack::reset() {
  index_pointer_.store(nullptr, std::memory_order_relaxed);
  depth_.store(0, std::memory_order_relaxed);
}

void CurrentPythonFrames::register_thread(ThreadId thread, std::shared_ptr<ThreadStack> stack) {
  std::shared_ptr<ThreadStack> replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.thread == thread) {
      replaced = std::exchange(entry.stack, std::move(stack));
      return;
    }
  }
  entries_.push_back(Entry{thread, std::move(stack)});
}

void CurrentPythonFrames::unregister_thread(ThreadId thread) {
  std::shared_ptr<ThreadStack> removed;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].thread != thread) continue;
    removed = std::move(entries_[i].stack);
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return;
  }
}

void CurrentPythonFrames::register_current_thread(std::shared_ptr<ThreadStack> stack) {
  register_thread(platform::current_thread_id(), std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() { unregister_thread(platform::current_thread_id()); }

// Thread start and exit take the lock too: it is held only to copy the
// handles. Reading the stacks (system calls, and debug logging of every read,
// which can block on a slow standard error) happens after it is released;
// the handles keep the stacks alive meanwhile.
std::vector<ThreadCallstack> CurrentPythonFrames::get_callstacks() {
  std::vector<ThreadCallstack> out;
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  if (!reader.ok()) return out;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  out.reserve(entries.size());
  for (const Entry& entry : entries) {
    KV_FAILPOINT("perf_get_callstacks");
    std::optional<Callstack> callstack = entry.stack->get_callstack(reader.value());
    out.push_back(
        ThreadCallstack{entry.thread, entry.stack->kernel_tid(), callstack ? std::move(*callstack) : Callstack{}});
  }
  return out;
}

ThreadStack NO_THREAD_STACK(0);
constinit thread_local ThreadStack* THREAD_STACK = &NO_THREAD_STACK;

namespace {
SafeLazyWrapper<CurrentPythonFrames> ALL_THREAD_FRAMES([] { return new CurrentPythonFrames(); });

// Plain initial-exec TLS: the hook reads it with one instruction. The owning
// reference lives behind a pthread key whose destructor drops it at thread
// exit; from then on the thread's frames go untracked.
thread_local bool THREAD_STACK_GONE = false;

pthread_key_t STACK_KEY;
pthread_once_t STACK_KEY_ONCE = PTHREAD_ONCE_INIT;

void release_thread_stack(void* value) {
  NoTracking guard;
  auto* owner = static_cast<std::shared_ptr<ThreadStack>*>(value);
  THREAD_STACK = &NO_THREAD_STACK;
  THREAD_STACK_GONE = true;
  // A thread that ends with frames still counted must not stay listed.
  if ((*owner)->depth() > 0) {
    panic_barrier([] { all_thread_frames().unregister_current_thread(); });
  }
  delete owner;
}

void create_stack_key() { pthread_key_create(&STACK_KEY, release_thread_stack); }
}  // namespace

CurrentPythonFrames& all_thread_frames() { return ALL_THREAD_FRAMES.get(); }

ThreadStack* current_thread_stack_or_create() {
  if (ThreadStack* stack = current_thread_stack()) return stack;
  if (THREAD_STACK_GONE) return nullptr;
  NoTracking guard;
  pthread_once(&STACK_KEY_ONCE, create_stack_key);
  auto* owner = new std::shared_ptr<ThreadStack>(std::make_shared<ThreadStack>(platform::current_tid()));
  if (pthread_setspecific(STACK_KEY, owner) != 0) {
    delete owner;
    return nullptr;
  }
  THREAD_STACK = owner->get();
  return THREAD_STACK;
}

std::shared_ptr<ThreadStack> current_thread_stack_handle() {
  void* value = pthread_getspecific(STACK_KEY);
  if (value == nullptr) return nullptr;
  return *static_cast<std::shared_ptr<ThreadStack>*>(value);
}

void reinitialize_THREAD_STACK() {
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr) return;
  stack->set_kernel_tid(platform::current_tid());  // the child has a new tid
}

void reinitialize_ALL_THREAD_FRAMES_static() {
  ALL_THREAD_FRAMES.reinitialize();
  // The child's only thread: listed afresh while the frames it forked in run.
  ThreadStack* stack = current_thread_stack();
  if (stack != nullptr && stack->depth() > 0)
    all_thread_frames().register_current_thread(current_thread_stack_handle());
}

}  // namespace korvane::python
