#pragma once
// The child side of the process channel.
#include <atomic>
#include <memory>
#include <string>

namespace korvane::memory {
class CommandReceiver;
}

namespace korvane::ipc::child {

// Starts the child's IPC thread, which forwards the queued tracking commands
// to the parent; the thread is never joined. The descriptors it keeps, its
// connection to the parent among them, are made first, on the calling thread.
void run_ipc_child(std::string ipc_directory, std::shared_ptr<memory::CommandReceiver> receiver,
                   std::shared_ptr<std::atomic<bool>> ipc_flushed);

// Makes the interpreter call `clear_child_ipc_queue` at exit. The caller holds
// the interpreter lock; panics when the registration code fails.
void register_shutdown_hook();

// Loads the module that holds the exit flush into this process's
// `sys.modules`, so that a child forked from here finds it there instead of
// creating it again. Failures are ignored: the child then loads it itself.
// The caller holds the interpreter lock.
void load_flush_module_for_children();

}  // namespace korvane::ipc::child
