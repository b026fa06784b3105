/*
 * Keeps one process-wide table of per-slot fork callbacks and hands three trampolines to
 * pthread_atfork on the first set_fork_reset call. Before a fork the before-steps run from the
 * last slot down; after it, the child or parent steps run from the first slot up, and null entries
 * are skipped.
 */
#include "platform/fork_resets.h"

#include <pthread.h>

namespace korvane::platform {

namespace {
// constinit makes this table, with every slot null, exist before any dynamic initialiser, so
// set_fork_reset can be called from static initialisers in any file order.
constinit ForkResets PROCESS_FORK_RESETS;
constinit std::atomic<bool> HANDLERS_REGISTERED{false};

void run_before() { PROCESS_FORK_RESETS.run_before(); }
void run_in_child() { PROCESS_FORK_RESETS.run_in_child(); }
void run_in_parent() { PROCESS_FORK_RESETS.run_in_parent(); }

void run_slots(const std::array<std::atomic<ForkReset>, static_cast<size_t>(ForkResetSlot::Count)>& slots) {
  for (const auto& slot : slots) {
    if (ForkReset reset = slot.load(std::memory_order_acquire)) reset();
  }
}
}  // namespace

void ForkResets::set(ForkResetSlot slot, ForkReset in_child, ForkReset in_parent, ForkReset before) {
  before_[static_cast<size_t>(slot)].store(before, std::memory_order_release);
  in_child_[static_cast<size_t>(slot)].store(in_child, std::memory_order_release);
  in_parent_[static_cast<size_t>(slot)].store(in_parent, std::memory_order_release);
}

void ForkResets::run_before() const {
  for (auto slot = before_.rbegin(); slot != before_.rend(); ++slot) {
    if (ForkReset step = slot->load(std::memory_order_acquire)) step();
  }
}
void ForkResets::run_in_child() const { run_slots(in_child_); }
void ForkResets::run_in_parent() const { run_slots(in_parent_); }

void set_fork_reset(ForkResetSlot slot, ForkReset in_child, ForkReset in_parent, ForkReset before) {
  PROCESS_FORK_RESETS.set(slot, in_child, in_parent, before);
  // exchange returns the previous value, so only the first caller in any thread registers; later
  // calls only replace slot entries.
  if (!HANDLERS_REGISTERED.exchange(true, std::memory_order_acq_rel)) {
    (void)pthread_atfork(&run_before, &run_in_parent, &run_in_child);
  }
}

}  // namespace korvane::platform
