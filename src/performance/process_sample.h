#pragma once
// One process's runtime sample: every Python thread's callstack with its run
// state, and the other threads counted by run state under their label.
#include <sys/types.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "performance/thread_status.h"
#include "platform/run_states.h"
#include "python/callstack.h"
#include "python/native_thread.h"

namespace korvane::performance {

struct FunctionIdHash {
  size_t operator()(python::FunctionId id) const { return size_t(id.value * 0x9e3779b97f4a7c15ULL ^ (id.value >> 32)); }
};

struct PythonThreadSample {
  python::ThreadId thread = 0;
  python::Callstack callstack;
  ThreadStatus status = ThreadStatus::Other;
  bool operator==(const PythonThreadSample&) const = default;
};

using NativeThreadCounts = std::unordered_map<python::FunctionId, ThreadStatusCounts, FunctionIdHash>;

// The process table: the gate before reading run states (whether the own
// process can be found in /proc), and the reader of its threads' states.
// Kept by the tracker for the whole job.
class ProcessTable {
 public:
  bool refresh_and_find(pid_t pid);
  // Opens what samples read (the task directory and the calling thread's
  // stat file) on the calling thread, before the thread that takes the
  // samples starts: while the program has only the thread that starts the
  // profiler, sampling then opens nothing.
  void open_now();
  platform::TaskStateReader& task_states() { return task_states_; }

 private:
  platform::TaskStateReader task_states_;
};

struct ProcessPerformanceSample {
  ProcessUid pid = 0;
  std::vector<PythonThreadSample> python_thread_callstacks;
  NativeThreadCounts native_threads;

  // The calling process's sample. Cannot fail: missing run states leave the
  // Python threads as Other and count no native threads.
  static ProcessPerformanceSample current_process(ProcessTable& table);

  bool operator==(const ProcessPerformanceSample&) const = default;
};

// Kernel state letter to ThreadStatus: R running, S waiting, D uninterruptible.
ThreadStatus run_state_to_threadstatus(char state);

// The label under which a native thread is counted; nothing for the
// library's own threads, which are not counted.
std::optional<python::FunctionId> native_thread_label(const python::native_thread::NativeThreadsIdentifier& identifier,
                                                      pid_t tid);

}  // namespace korvane::performance
