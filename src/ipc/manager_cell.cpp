// CHILD_PROCESS_MANAGER: a set-once cell whose value is never dropped.
#include <atomic>

#include "core/panic.h"
#include "ipc/parent.h"

namespace korvane::ipc {

namespace {
// Holds a pointer to a heap-allocated shared_ptr rather than the shared_ptr itself, so one
// compare-exchange can set it and readers need only an acquire load.
std::atomic<std::shared_ptr<ChildProcessManager>*> CHILD_PROCESS_MANAGER{nullptr};
}

ChildProcessManager* child_process_manager() {
  // Acquire pairs with the acq_rel exchange, so a reader that sees the cell also sees the
  // shared_ptr built inside it.
  auto* cell = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
  return cell ? cell->get() : nullptr;
}

bool child_process_manager_is_set() { return CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) != nullptr; }

void set_child_process_manager(std::shared_ptr<ChildProcessManager> manager) {
  auto* cell = new std::shared_ptr<ChildProcessManager>(std::move(manager));  // leaked on purpose
  std::shared_ptr<ChildProcessManager>* expected = nullptr;
  // Only the first call installs its cell; a later one frees its own unpublished cell and panics,
  // leaving the stored manager in place.
  if (!CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) {
    delete cell;
    panic("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
  }
}

}  // namespace korvane::ipc
