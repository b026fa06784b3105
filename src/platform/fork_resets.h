#pragma once
// The library's only fork handlers. Each piece of state that a fork leaves
// wrong has a slot here; after every fork, whoever made it, the slots run in
// the order listed, lowest layer first, so that a higher layer's reset finds
// the lower layers already reset. Before a fork they run the other way round,
// so that the lowest layer (the own heap, whose locks every other step may
// need) is taken last.
#include <array>
#include <atomic>
#include <cstddef>

namespace korvane::platform {

enum class ForkResetSlot : size_t {
  OwnHeap,     // platform/own_heap: its locks, held across the fork
  OwnPid,      // platform/memreader: the cached process id
  OwnThreads,  // platform/threads: the kernel ids of the profiler's own threads
  Runtime,     // runtime/fork: the profiler's globals, then the start-up in child mode
  Count,
};

using ForkReset = void (*)();

class ForkResets {
 public:
  constexpr ForkResets() = default;
  // Sets a slot's work in the child and (or null) in the parent after a fork,
  // and (or null) before it.
  void set(ForkResetSlot slot, ForkReset in_child, ForkReset in_parent = nullptr, ForkReset before = nullptr);
  void run_before() const;
  void run_in_child() const;
  void run_in_parent() const;

 private:
  static constexpr size_t SLOTS = static_cast<size_t>(ForkResetSlot::Count);
  std::array<std::atomic<ForkReset>, SLOTS> before_{};
  std::array<std::atomic<ForkReset>, SLOTS> in_child_{};
  std::array<std::atomic<ForkReset>, SLOTS> in_parent_{};
};

// Sets a slot of the process's fork handlers; the first call registers them
// with the C library. Safe from static initialisers.
void set_fork_reset(ForkResetSlot slot, ForkReset in_child, ForkReset in_parent = nullptr, ForkReset before = nullptr);

}  // namespace korvane::platform
