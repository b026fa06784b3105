#include "runtime/startup.h"

#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "config/config_environment.h"
#include "runtime/fork.h"
#include "core/log.h"
#include "core/panic.h"
#include "ipc/child.h"
#include "ipc/parent.h"
#include "jobs/job.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "performance/performance_tracker.h"
#include "core/thread_state.h"
#include "memory/exit_flush.h"
#include "python/pyutil.h"
#include "platform/preload.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "python/eval_restore.h"
#include "python/fingerprint.h"
#include "python/function_id.h"
#include "python/native_thread.h"
#include "python/startup.h"
#include "python/state_thread_sink.h"

namespace korvane::runtime {

namespace {
// Profiling just broke: give the interpreter its default evaluator back.
void restore_default_evaluator() {
  if (in_fork_child_handler()) {
    // A thread started now would take the interpreter lock before the
    // interpreter has re-created its thread states, and be deleted under its
    // feet: let the interpreter's main thread start it once the fork is done.
    (void)Py_AddPendingCall(
        [](void*) {
          python::schedule_reinstall_default_eval_function();
          return 0;
        },
        nullptr);
    return;
  }
  python::schedule_reinstall_default_eval_function();
}

std::vector<performance::ProcessPerformanceSample> sample_child_processes() {
  ipc::ChildProcessManager* manager = ipc::child_process_manager();
  if (manager == nullptr) return {};
  return ipc::run_command_in_children_blocking(*manager);
}

// Programs this one starts get the preloads the user gave it, without ours:
// a Python child that is to be profiled puts ours back itself.
void remove_own_preload() {
  const char* list = getenv("LD_PRELOAD");
  if (list == nullptr) return;
  std::string kept = platform::preload_list_without(list, &platform::names_own_image);
  if (kept == list) return;
  if (kept.empty()) {
    config::remove_environment_variable("LD_PRELOAD");
  } else {
    config::set_environment_variable("LD_PRELOAD", kept);
  }
}

void start_child_side(config::ChildProcessMode& child, bool forked) {
  // A forked child drops its copies of the parent's end of the channel (the
  // listener and the connections accepted on it) and of a forking child's
  // own connection: a copy keeps a connection open after its child is gone.
  if (forked) (void)platform::close_sockets_at(child.ipc_directory + "/memory.sock");
  memory::ChildCommandQueue& queue = memory::child_command_queue();
  ipc::child::run_ipc_child(child.ipc_directory, queue.receiver, queue.flushed);
  ipc::child::register_shutdown_hook();
  memory::arm_exit_flush();
}

Status start_parent_side(config::ParentProcessMode& parent, InitializationMode mode) {
  if (mode == InitializationMode::ParentProcessSingleJob) {
    jobs::register_shutdown_hook_for_process_mode();
    if (Status started = jobs::start_job(parent.job_id, parent.output_path); !started) return started;
  }
  auto manager = ipc::run_ipc_parent(parent.ipc_directory.path, memory::update_state().get_sender());
  if (ipc::child_process_manager_is_set()) panic("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
  ipc::set_child_process_manager(std::move(manager));
  return ok_status();
}
}  // namespace

void connect_layers() {
  set_profiling_broken_handler(&restore_default_evaluator);
  python::set_state_thread_sink(
      {&memory::register_function_with_state_thread, &memory::register_callstack_with_state_thread});
  performance::set_child_sampler(&sample_child_processes);
}

Status korvane_initialize(InitializationMode mode) {
  const bool reinitializing = mode == InitializationMode::ChildProcessPostFork;

  enable_tracking_on_thread_start();
  memory::allocation::startup_environment_check();
  NoTracking guard = prevent_tracking();

  if (!reinitializing) {
    connect_layers();
    log::start_logger();
    install_panic_hook();
  }
  // A forked child runs this inside fork(): Python's own after-fork work has
  // not run yet, so only the first start-up mirrors environment changes into
  // os.environ (the parent already did).
  config::EnvironmentMirror mirror(!reinitializing);

  config::Configuration& configuration = config::configuration();
  if (reinitializing && configuration.child() == nullptr) {
    panic("assertion failed: matches!(CONFIGURATION.mode, Mode :: ChildProcess { .. })");
  }
  remove_own_preload();
  config::remove_environment_variable("DYLD_INSERT_LIBRARIES");

  memory::update_state().start_thread(configuration);
  if (!reinitializing && configuration.child() == nullptr) memory::allocation::log_unseen_allocations();
  // A forked child runs the interpreter the first start-up checked.
  if (!reinitializing) python::startup_environment_check();
  python::native_thread::startup_environment_check();
  (void)python::python_version();
  {
    python::GilGuard gil;
    if (reinitializing) {
      python::install_custom_eval_function_in_forked_child();
    } else {
      python::install_custom_eval_function();
    }
  }
  if (!reinitializing) register_fork_handlers();

  if (config::ChildProcessMode* child = configuration.child()) {
    start_child_side(*child, reinitializing);
    return ok_status();
  }
  return start_parent_side(*configuration.parent(), mode);
}

}  // namespace korvane::runtime
