// The child's exit hook; the IPC thread itself is a placeholder until the
// process channel lands (commands stay in the queue).
#include "core/panic.h"
#include "ipc/child.h"
#include "modules/pyutil.h"

namespace korvane::ipc::child {

// Nothing to forward yet: report the queue as flushed at once.
void run_ipc_child(std::string, std::shared_ptr<memory::CommandReceiver>, std::shared_ptr<std::atomic<bool>> ipc_flushed) {
  if (ipc_flushed) ipc_flushed->store(true, std::memory_order_release);
}

namespace {
// Runs later on the interpreter's main thread: in a forked child the start-up
// runs inside fork(), before the interpreter has finished its own after-fork
// work, so Python code must wait until then.
int register_atexit_flush(void*) {
  panic_barrier([] {
    Status status = modules::run_code(
        "\nimport atexit\nfrom korvane.api import _load_module\nchild_ipc = _load_module(\"_korvane_child_ipc\")\n"
        "atexit.register(child_ipc.clear_child_ipc_queue)\n");
    if (!status.ok()) panic(status.error().to_string());
  });
  return 0;
}
}  // namespace

void register_shutdown_hook() { (void)Py_AddPendingCall(register_atexit_flush, nullptr); }

}  // namespace korvane::ipc::child
