#pragma once
// Each thread's native-thread label: the function id of the pseudo function
// "non-python-thread" whose file name is the path of the image that holds the
// thread's start routine. The interposed pthread_create (memory layer) starts
// every thread of the program through its own start routine, which sets the
// label and enters it in TID_TO_DLL. A thread it never saw keeps the all-ones
// id; one whose start routine lies in this library has no label at all.
#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/thread_state.h"
#include "platform/threads.h"
#include "python/callstack.h"

namespace korvane::python::native_thread {

inline constexpr const char* NATIVE_THREAD_FUNCTION = "non-python-thread";
inline constexpr const char* UNKNOWN_IMAGE = "Unknown";

using StartRoutine = void* (*)(void*);

// What the creating thread hands to the new one; owned by the new thread
// from its start.
struct PthreadMainData {
  StartRoutine start;
  void* argument;
  std::optional<FunctionId> label;
  bool no_tracking;

  static void* wrap(StartRoutine start, void* argument, std::optional<FunctionId> label, bool no_tracking);
  // Takes the data back from the untyped pointer.
  static PthreadMainData* unwrap(void* data) { return static_cast<PthreadMainData*>(data); }
};

// The label and tracking decision for a new thread's start routine.
struct ThreadStartDecision {
  std::optional<FunctionId> label;  // absent: the routine lies in this library
  bool no_tracking = false;         // the routine's image path contains "libopenblas"
};

// Names the start routine's image and registers the label's pseudo function
// with the state thread (once per call, so every thread creation does it).
ThreadStartDecision decide_thread_start(const NoTracking& guard, StartRoutine start);

// The path of the image that holds a code address, as UTF-8 (unconvertible
// bytes become U+FFFD).
std::optional<std::string> get_dll_name(const void* address);

// The next pthread_create after this library; panics with "Failed to load
// pthread_create()" when there is none.
platform::RealPthreadCreate REAL_PTHREAD_CREATE();
// Resolves REAL_PTHREAD_CREATE now (start-up).
void startup_environment_check();

// Absent for a thread whose start routine lies in this library.
std::optional<FunctionId> get_current_thread_function_id();
void set_current_thread_function_id(std::optional<FunctionId> label);
// One call of the label's function with line 0; nothing without a label.
std::optional<Callstack> get_current_thread_callstack();
// The starting thread: sets its label and enters it in TID_TO_DLL. Returns
// the entry's start number, with which the thread removes it as it ends.
uint64_t register_current_thread(std::optional<FunctionId> label);
// The ending thread, however it ends (return, pthread_exit, cancellation):
// removes its entry, so that the table holds the threads alive, not every
// thread that ever ran. The entry stays among the few most recently ended
// ones, where a sample still finds the thread in its last moments (the kernel
// thread outlives the start routine).
void unregister_current_thread(uint64_t started);
// The number of entries of live threads in TID_TO_DLL.
size_t thread_label_count();

// Forked child, on the forking thread: back to the all-ones id.
void reinitialize_THREAD_LOCAL_DLL();
// Forked child: a fresh, empty TID_TO_DLL (the parent's is abandoned).
void reinitialize_TID_TO_DLL_static();
// Creates TID_TO_DLL now (the creating thread, before the new one starts).
void ensure_TID_TO_DLL();

// A thread's entry in TID_TO_DLL: its label and, since the run states come
// from /proc by kernel thread id, that id too.
struct NativeThreadEntry {
  std::optional<FunctionId> label;
  pid_t kernel_tid = 0;
  uint64_t order = 0;  // start order from 1: among entries with one kernel tid the latest is alive
};

// The entries of the threads that ended last, oldest overwritten first.
inline constexpr size_t RECENTLY_ENDED_THREADS = 32;
using RecentlyEndedThreads = std::array<NativeThreadEntry, RECENTLY_ENDED_THREADS>;  // order 0: empty

// A copy of TID_TO_DLL, taken for one sample.
class NativeThreadsIdentifier {
 public:
  static NativeThreadsIdentifier create();
  // The all-ones id for a thread not in the table; the stored label
  // otherwise (absent for a thread whose start routine lies in this library).
  std::optional<FunctionId> get_function_id(ThreadId thread) const;
  // The label of the thread with this kernel id, as get_function_id gives
  // it: a live thread's entry first, then one that ended a moment ago; the
  // all-ones id for a thread never started through the interposed
  // pthread_create.
  std::optional<FunctionId> label_of_kernel_tid(pid_t kernel_tid) const;

  explicit NativeThreadsIdentifier(std::unordered_map<ThreadId, NativeThreadEntry> entries,
                                   const RecentlyEndedThreads& ended = {});

 private:
  NativeThreadsIdentifier() = default;
  void index_by_kernel_tid();

  std::unordered_map<ThreadId, NativeThreadEntry> entries_;
  std::unordered_map<pid_t, ThreadId> by_kernel_tid_;
  RecentlyEndedThreads ended_;
};

}  // namespace korvane::python::native_thread
