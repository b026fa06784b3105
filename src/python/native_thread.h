#pragma once
// Each thread's native-thread label: the function id of the pseudo function
// "non-python-thread" whose file name is the path of the image that holds the
// thread's start routine. The interposed pthread_create (memory layer) starts
// every thread of the program through its own start routine, which sets the
// label and enters it in TID_TO_DLL. A thread it never saw keeps the all-ones
// id; one whose start routine lies in this library has no label at all.
#include <pthread.h>
#include <sys/types.h>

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
ThreadStartDecision decide_thread_start(const memory::NoTracking& guard, StartRoutine start);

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
// The starting thread: sets its label and enters it in TID_TO_DLL.
void register_current_thread(std::optional<FunctionId> label);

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
  uint64_t order = 0;  // start order: among entries with one kernel tid the latest is alive
};

// A copy of TID_TO_DLL, taken for one sample.
class NativeThreadsIdentifier {
 public:
  static NativeThreadsIdentifier create();
  // The all-ones id for a thread not in the table; the stored label
  // otherwise (absent for a thread whose start routine lies in this library).
  std::optional<FunctionId> get_function_id(ThreadId thread) const;
  // The thread handle that the thread with this kernel id entered; nothing
  // for a thread that was never started through the interposed pthread_create.
  std::optional<ThreadId> thread_of_kernel_tid(pid_t kernel_tid) const;

  explicit NativeThreadsIdentifier(std::unordered_map<ThreadId, NativeThreadEntry> entries);

 private:
  std::unordered_map<ThreadId, NativeThreadEntry> entries_;
  std::unordered_map<pid_t, ThreadId> by_kernel_tid_;
};

}  // namespace korvane::python::native_thread
