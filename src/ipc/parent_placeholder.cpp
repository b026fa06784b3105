// Placeholder until the process channel lands: a manager without children.
#include "ipc/parent.h"

namespace korvane::ipc {

class ChildProcessManager {};

std::shared_ptr<ChildProcessManager> run_ipc_parent(std::string, std::shared_ptr<memory::CommandSender>) { return std::make_shared<ChildProcessManager>(); }

}  // namespace korvane::ipc
