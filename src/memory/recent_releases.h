#pragma once
// The releases the tracker ran last, so that the one a failed resize reported
// just before its resize can be taken back. Every release is kept, also one of
// an address the process did not hold (there is nothing to put back then), so
// taking back never reaches an older release of the same address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "memory/address_map.h"
#include "memory/commands.h"

namespace korvane::memory {

class RecentReleases {
 public:
  // A failed resize takes its release back at once; only as many releases of
  // other threads as this can come in between.
  static constexpr size_t CAPACITY = 1024;

  void record(ProcessUid pid, uint64_t address, std::optional<Allocation> released) {
    entries_[next_] = {address, pid, released.value_or(Allocation{}), released.has_value(), true};
    next_ = (next_ + 1) % CAPACITY;
  }

  // What the newest release of `address` took, once; none when it took
  // nothing or is no longer kept.
  std::optional<Allocation> take_back(ProcessUid pid, uint64_t address) {
    for (size_t age = 1; age <= CAPACITY; ++age) {
      Entry& entry = entries_[(next_ + CAPACITY - age) % CAPACITY];
      if (entry.address != address || entry.pid != pid || !entry.live) continue;
      entry.live = false;
      if (!entry.held) return std::nullopt;
      return entry.allocation;
    }
    return std::nullopt;
  }

  void forget(ProcessUid pid) {
    for (Entry& entry : entries_) {
      if (entry.pid == pid) entry.live = false;
    }
  }

  void clear() { entries_.fill(Entry{}); }

 private:
  struct Entry {
    uint64_t address = 0;
    ProcessUid pid;
    Allocation allocation;
    bool held = false;
    bool live = false;
  };
  std::array<Entry, CAPACITY> entries_{};
  size_t next_ = 0;
};

}  // namespace korvane::memory
