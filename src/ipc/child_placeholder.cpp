// The child's exit hook, and a stand-in IPC thread until the process channel
// lands: it takes the queued commands and drops them, so a child's queue
// never grows, and reports the queue flushed once it has closed.
#include "core/panic.h"
#include "ipc/child.h"
#include "memory/command_queue.h"
#include "python/pyutil.h"
#include "platform/threads.h"

namespace korvane::ipc::child {

void run_ipc_child(std::string, std::shared_ptr<memory::CommandReceiver> receiver,
                   std::shared_ptr<std::atomic<bool>> ipc_flushed) {
  auto drain = [receiver, ipc_flushed] {
    while (receiver && receiver->recv()) {
    }
    ipc_flushed->store(true, std::memory_order_release);
  };
  if (!platform::spawn_thread(drain, "korvane-ipc", true).ok()) ipc_flushed->store(true, std::memory_order_release);
}

namespace {
// Runs later on the interpreter's main thread: in a forked child the start-up
// runs inside fork(), before the interpreter has finished its own after-fork
// work, so Python code must wait until then.
int register_atexit_flush(void*) {
  panic_barrier([] {
    Status status = python::run_code(
        "\nimport atexit\nfrom korvane.api import _load_module\nchild_ipc = _load_module(\"_korvane_child_ipc\")\n"
        "atexit.register(child_ipc.clear_child_ipc_queue)\n");
    if (!status.ok()) panic(status.error().to_string());
  });
  return 0;
}
}  // namespace

void register_shutdown_hook() { (void)Py_AddPendingCall(register_atexit_flush, nullptr); }

}  // namespace korvane::ipc::child
