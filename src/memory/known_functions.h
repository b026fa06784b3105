#pragma once
// The function ids the state thread of this process has registered, readable
// without a lock. A forked child inherits the table as it stood at the fork
// and does not send the registrations the state thread already holds: every
// child would otherwise send the same functions again (those the program's
// children run but the parent never does), each with its names and line
// table, through the process channel and the state thread.
//
// Only the process that runs the state thread inserts; in a child the table
// is a read-only snapshot, so a child only ever skips what the state thread
// that receives its commands has taken in. Slots are single words, so a fork
// in the middle of an insert leaves either the old or the new slot.
#include <atomic>
#include <cstdint>

namespace korvane::memory {

class KnownFunctionIds {
 public:
  static constexpr uint64_t SLOTS = uint64_t(1) << 15;
  // How far a lookup or an insert looks from the id's own slot; an id that
  // finds no room is left out (its registrations are then sent as usual).
  static constexpr uint64_t MAX_PROBES = 16;

  // The table is never unmapped: the state thread may still record into it
  // while the process exits and static objects are destroyed.
  constexpr KnownFunctionIds() = default;
  KnownFunctionIds(const KnownFunctionIds&) = delete;
  KnownFunctionIds& operator=(const KnownFunctionIds&) = delete;

  // After the function's registration has been run.
  void insert(uint64_t id) noexcept;
  bool contains(uint64_t id) const noexcept;

 private:
  std::atomic<uint64_t>* slots() noexcept;

  std::atomic<std::atomic<uint64_t>*> slots_{nullptr};  // mapped on the first insert
};

// The process's table, filled by its state thread.
extern constinit KnownFunctionIds KNOWN_FUNCTION_IDS;

}  // namespace korvane::memory
