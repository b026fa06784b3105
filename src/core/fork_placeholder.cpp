// Fork handler registration. The child side re-creates only what exists so
// far: the forking thread stops tracking, so a forked child never reports
// into the parent's state-thread client (whose thread it does not have).
#include <pthread.h>

#include "core/fork.h"
#include "core/panic.h"
#include "memory/thread_state.h"
#include "modules/pyutil.h"

namespace korvane {

thread_local bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

namespace {
void after_fork_in_parent_process() { FORK_WITHOUT_EXECVE = false; }

void reset_after_fork() {
  bool python_fork = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  if (!python_fork) return;
  memory::reinitialize_THREAD_STATE();
}
}  // namespace

void register_fork_handlers() {
  modules::GilGuard gil;
  Status status = modules::run_code(
      "\nimport os\nimport sys\ndef __handler():\n    from korvane.api import _load_module\n"
      "    module =  _load_module(\"_korvane_fork\")\n"
      "    os.register_at_fork(before=module.before_fork_without_execve)\n__handler()\n");
  if (!status.ok()) panic(status.error().to_string());
  (void)pthread_atfork(nullptr, after_fork_in_parent_process, reset_after_fork);
}

}  // namespace korvane
