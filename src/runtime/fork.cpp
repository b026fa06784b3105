// Python-level forks: the child re-creates the profiler's state that refers
// to the parent's threads, locks and channels, and starts up again in child
// mode. Other forks (fork-and-exec of a subprocess) leave the child as it is.
#include "runtime/fork.h"

#include <cstring>
#include <utility>

#include "core/log.h"
#include "config/config.h"
#include "core/panic.h"
#include "runtime/startup.h"
#include "jobs/job.h"
#include "platform/fork_resets.h"
#include "memory/api.h"
#include "core/thread_state.h"
#include "python/pyutil.h"
#include "python/frames.h"
#include "python/native_thread.h"

namespace korvane::runtime {

constinit thread_local bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

namespace {
// Only the forking thread exists in the child while this is set.
bool IN_FORK_CHILD_HANDLER = false;

// The interpreter's fork functions announce themselves through an audit
// event just before they run the before-fork hooks; the fork-and-exec of
// subprocess (with a preexec_fn) runs those hooks without one. The event
// is tied to the call that raised it: the same Python frame, stopped at
// the same instruction, must still be running when the hook comes.
struct ForkAnnouncement {
  bool made = false;
  PyFrameObject* frame = nullptr;
  int instruction = -1;
};
thread_local ForkAnnouncement FORK_ANNOUNCEMENT __attribute__((tls_model("initial-exec")));
// Without the audit hook every before-fork hook counts as a Python fork.
bool AUDIT_HOOK_ACTIVE = false;

ForkAnnouncement current_call() {
  PyFrameObject* frame = PyEval_GetFrame();
  return {true, frame, frame != nullptr ? frame->f_lasti : -1};
}

// The interpreter's teardown announces itself as it clears the audit hooks,
// before it frees its pending calls.
constexpr const char* TEARDOWN_EVENT = "cpython._PySys_ClearAuditHooks";

int on_audit_event(const char* event, PyObject*, void*) {
  // Called for every audited operation: one comparison for most others.
  if (event[0] == 'o' && (strcmp(event, "os.fork") == 0 || strcmp(event, "os.forkpty") == 0)) {
    FORK_ANNOUNCEMENT = current_call();
  } else if (event[0] == 'c' && strcmp(event, TEARDOWN_EVENT) == 0) {
    python::stop_late_work();
  }
  return 0;
}

void after_fork_in_parent_process() {
  FORK_WITHOUT_EXECVE = false;
  FORK_ANNOUNCEMENT = {};
}

// What a Python-level fork re-creates, in this order, before the start-up
// runs again in child mode: everything that refers to the parent's threads,
// locks, channels or process id.
constexpr void (*PYTHON_FORK_RESETS[])() = {
    python::reinitialize_THREAD_STACK,
    python::native_thread::reinitialize_THREAD_LOCAL_DLL,
    memory::reinitialize_PID_static,
    memory::reinitialize_UPDATE_STATE_static,
    python::native_thread::reinitialize_TID_TO_DLL_static,
    python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static,
    python::reinitialize_ALL_THREAD_FRAMES_static,
    config::reinitialize_CONFIGURATION_static,
    memory::reinitialize_CHILD_COMMAND_QUEUE_static,
    jobs::reinitialize_JOB_SESSION_static,
};

// A fork the interpreter did not make (fork() called from C code): the child
// has no state thread, so nothing it tracks could be counted, and the locks of
// the state-thread client, the thread labels and the fingerprint registry may
// be held by threads that do not exist in it. These three are re-created
// empty, so the child can still allocate, start threads and exit. The child
// is then unprofiled, neither the parent nor a child of it, and holds no job
// (the parent's, with its sampling thread, stays the parent's).
constexpr void (*NATIVE_FORK_RESETS[])() = {
    memory::reinitialize_UPDATE_STATE_static,
    python::native_thread::reinitialize_TID_TO_DLL_static,
    python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static,
    config::reinitialize_CONFIGURATION_unprofiled,
    jobs::reinitialize_JOB_SESSION_static,
};

template <size_t N>
void run_resets(void (*const (&resets)[N])()) {
  NoTracking guard;
  for (auto reset : resets) reset();
}

// The start-up again, in child mode; a failure leaves the child running
// without profiling.
void reinitialize_in_child() {
  std::string error;
  try {
    if (Status started = korvane_initialize(InitializationMode::ChildProcessPostFork); !started) {
      error = "RuntimeError: " + started.error().to_string();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Panic& p) {
    error = "PanicException: " + p.message;
  } catch (const std::exception& e) {
    error = "PanicException: " + panic_from_exception(e);
  } catch (...) {
    error = "PanicException: unknown panic";
  }
  if (!error.empty()) KV_LOG_ERROR("korvane::fork", "Error reinitializing Korvane in subprocess: {}", error);
}

void reset_after_fork() {
  bool python_fork = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  // The forking thread stops tracking first.
  reinitialize_THREAD_STATE();
  if (!python_fork) return run_resets(NATIVE_FORK_RESETS);
  IN_FORK_CHILD_HANDLER = true;
  run_resets(PYTHON_FORK_RESETS);
  // Without the channel's variable the child stays as the resets left it,
  // like a child of a fork from C: no state thread, nothing tracked, no role.
  if (!config::configuration().unprofiled()) reinitialize_in_child();
  IN_FORK_CHILD_HANDLER = false;
}
}  // namespace

bool in_fork_child_handler() { return IN_FORK_CHILD_HANDLER; }

bool python_fork_announced() {
  ForkAnnouncement announced = std::exchange(FORK_ANNOUNCEMENT, {});
  if (!AUDIT_HOOK_ACTIVE) return true;
  ForkAnnouncement now = current_call();
  return announced.made && announced.frame == now.frame && announced.instruction == now.instruction;
}

void register_fork_handlers() {
  python::GilGuard gil;
  Status status = python::run_code(
      "\nimport os\nimport sys\ndef __handler():\n    from korvane.api import _load_module\n"
      "    module =  _load_module(\"_korvane_fork\")\n"
      "    os.register_at_fork(before=module.before_fork_without_execve)\n__handler()\n");
  if (!status.ok()) panic(status.error().to_string());
  AUDIT_HOOK_ACTIVE = PySys_AddAuditHook(on_audit_event, nullptr) == 0;
  if (!AUDIT_HOOK_ACTIVE) PyErr_Clear();
  // Only a hook that sees the teardown can stop the late work in time.
  if (AUDIT_HOOK_ACTIVE) python::accept_late_work();
  platform::set_fork_reset(platform::ForkResetSlot::Runtime, &reset_after_fork, &after_fork_in_parent_process);
}

}  // namespace korvane::runtime
