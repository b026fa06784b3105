#pragma once
// The parent side of the process channel.
#include <memory>
#include <string>

namespace korvane::memory {
class CommandSender;
}

namespace korvane::ipc {

class ChildProcessManager;

// Starts the parent side of the channel in the IPC directory; the listener
// feeds commands received from children into `sender`.
std::shared_ptr<ChildProcessManager> run_ipc_parent(std::string ipc_directory,
                                                    std::shared_ptr<memory::CommandSender> sender);

// CHILD_PROCESS_MANAGER: set once by the start-up, never replaced or dropped,
// not re-created in a forked child. Null until set.
ChildProcessManager* child_process_manager();
bool child_process_manager_is_set();
// Panics when it was already set.
void set_child_process_manager(std::shared_ptr<ChildProcessManager> manager);

}  // namespace korvane::ipc
