// Python-level forks: the child re-creates the profiler's state that refers
// to the parent's threads, locks and channels, and starts up again in child
// mode. Other forks (fork-and-exec of a subprocess) leave the child as it is.
#include "runtime/fork.h"

#include <pthread.h>

#include "core/log.h"
#include "config/config.h"
#include "core/panic.h"
#include "runtime/startup.h"
#include "jobs/job.h"
#include "memory/api.h"
#include "core/thread_state.h"
#include "python/pyutil.h"
#include "python/frames.h"
#include "python/native_thread.h"

namespace korvane::runtime {

thread_local bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

namespace {
// Only the forking thread exists in the child while this is set.
bool IN_FORK_CHILD_HANDLER = false;

void after_fork_in_parent_process() { FORK_WITHOUT_EXECVE = false; }

void reinitialize_globals() {
  NoTracking guard;
  python::reinitialize_THREAD_STACK();
  python::native_thread::reinitialize_THREAD_LOCAL_DLL();
  memory::reinitialize_PID_static();
  memory::reinitialize_UPDATE_STATE_static();
  python::native_thread::reinitialize_TID_TO_DLL_static();
  python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
  python::reinitialize_ALL_THREAD_FRAMES_static();
  config::reinitialize_CONFIGURATION_static();
  jobs::reinitialize_JOB_SESSION_static();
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

// A fork the interpreter did not make (fork() called from C code): the child
// has no state thread, so nothing it tracks could be counted, and the locks of
// the state-thread client, the thread labels and the fingerprint registry may
// be held by threads that do not exist in it. The forking thread stops
// tracking and these three are re-created empty, so the child can still
// allocate, start threads and exit. Nothing else is touched.
void detach_native_fork_child() {
  reinitialize_THREAD_STATE();
  NoTracking guard;
  memory::reinitialize_UPDATE_STATE_static();
  python::native_thread::reinitialize_TID_TO_DLL_static();
  python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
}

void reset_after_fork() {
  bool python_fork = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  if (!python_fork) return detach_native_fork_child();
  reinitialize_THREAD_STATE();
  IN_FORK_CHILD_HANDLER = true;
  reinitialize_globals();
  reinitialize_in_child();
  IN_FORK_CHILD_HANDLER = false;
}
}  // namespace

bool in_fork_child_handler() { return IN_FORK_CHILD_HANDLER; }

void register_fork_handlers() {
  python::GilGuard gil;
  Status status = python::run_code(
      "\nimport os\nimport sys\ndef __handler():\n    from korvane.api import _load_module\n"
      "    module =  _load_module(\"_korvane_fork\")\n"
      "    os.register_at_fork(before=module.before_fork_without_execve)\n__handler()\n");
  if (!status.ok()) panic(status.error().to_string());
  (void)pthread_atfork(nullptr, after_fork_in_parent_process, reset_after_fork);
}

}  // namespace korvane::runtime
