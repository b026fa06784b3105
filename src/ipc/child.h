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
// to the parent; the thread is never joined.
void run_ipc_child(std::string ipc_directory, std::shared_ptr<memory::CommandReceiver> receiver,
                   std::shared_ptr<std::atomic<bool>> ipc_flushed);

// Makes the interpreter call `clear_child_ipc_queue` at exit. The caller holds
// the interpreter lock; panics when the registration code fails.
void register_shutdown_hook();

}  // namespace korvane::ipc::child
