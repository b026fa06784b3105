#pragma once
// The parent side of the process channel.
#include <memory>
#include <string>
#include <vector>

#include "performance/process_sample.h"

namespace korvane::memory {
class CommandSender;
}

namespace korvane::ipc {

class ChildProcessManager;

// Listens on "memory.sock" in the IPC directory; a task per connected child
// forwards its tracking commands into `sender`. Panics when the socket cannot
// be made.
std::shared_ptr<ChildProcessManager> run_ipc_parent(std::string ipc_directory,
                                                    std::shared_ptr<memory::CommandSender> sender);

// Asks every connected child for its performance sample and returns the
// answers that arrived within 5 ms of the start (all deadlines are fixed
// before the first send; sends are bounded by them too).
std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking(ChildProcessManager& manager);

// CHILD_PROCESS_MANAGER: set once by the start-up, never replaced or dropped,
// not re-created in a forked child. Null until set.
ChildProcessManager* child_process_manager();
bool child_process_manager_is_set();
// Panics when it was already set.
void set_child_process_manager(std::shared_ptr<ChildProcessManager> manager);

}  // namespace korvane::ipc
