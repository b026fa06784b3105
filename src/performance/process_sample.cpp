#include "performance/process_sample.h"

#include <unistd.h>

#include <unordered_set>

#include "platform/run_states.h"
#include "platform/threads.h"
#include "python/frames.h"
#include "python/native_thread.h"

namespace korvane::performance {

// On Linux the process table is /proc itself, and the own process is always
// in it; whether /proc can be read shows in the task-state read that follows,
// whose failure leaves the sample without run states, as a missing entry would.
bool ProcessTable::refresh_and_find(pid_t pid) { return pid == getpid(); }

void ProcessTable::open_now() { task_states_.open_ahead(platform::current_tid()); }

ThreadStatus run_state_to_threadstatus(char state) {
  switch (state) {
    case 'R': return ThreadStatus::Running;
    case 'S': return ThreadStatus::Waiting;
    case 'D': return ThreadStatus::Uninterruptible;
    default: return ThreadStatus::Other;
  }
}

std::optional<python::FunctionId> native_thread_label(const python::native_thread::NativeThreadsIdentifier& identifier,
                                                      pid_t tid) {
  if (platform::is_own_thread(tid)) return std::nullopt;
  // A thread never started through the interposed pthread_create has no
  // entry and counts under the all-ones id.
  return identifier.label_of_kernel_tid(tid);
}

ProcessPerformanceSample ProcessPerformanceSample::current_process(ProcessTable& table) {
  pid_t own_pid = getpid();
  ProcessPerformanceSample sample;
  sample.pid = ProcessUid(own_pid);
  bool found = table.refresh_and_find(own_pid);

  // Stacks first, then run states: a status is observed just after its stack.
  std::vector<python::ThreadCallstack> stacks = python::get_all_thread_callstacks();
  std::unordered_set<pid_t> python_tids;
  python_tids.reserve(stacks.size());
  sample.python_thread_callstacks.reserve(stacks.size());

  std::vector<platform::TaskRunState> states;
  if (found) {
    auto probed = table.task_states().read(platform::is_own_thread);
    if (probed.ok()) states = std::move(probed).value();
  }
  auto status_of = [&](pid_t tid) {
    for (const auto& s : states) {
      if (s.tid == tid) return run_state_to_threadstatus(s.state);
    }
    return ThreadStatus::Other;
  };

  for (auto& stack : stacks) {
    python_tids.insert(stack.kernel_tid);
    sample.python_thread_callstacks.push_back(
        PythonThreadSample{stack.thread, std::move(stack.callstack), status_of(stack.kernel_tid)});
  }
  if (!found) return sample;
  auto identifier = python::native_thread::NativeThreadsIdentifier::create();
  for (const auto& s : states) {
    if (python_tids.count(s.tid)) continue;
    auto label = native_thread_label(identifier, s.tid);
    if (!label) continue;
    sample.native_threads[*label][run_state_to_threadstatus(s.state)] += 1.0f;
  }
  return sample;
}

}  // namespace korvane::performance
