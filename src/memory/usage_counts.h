#pragma once
// Bytes per callstack id now, and the copy of them taken at the peak. The
// peak copy is kept up to date from a log of the ids changed since the last
// snapshot, so a snapshot costs what changed, not the number of callstacks.
#include <cstdint>
#include <vector>

#include "core/checked.h"

namespace korvane::memory {

class UsageCounts {
 public:
  // A new callstack id, with 0 bytes.
  void push_zero() {
    current_.push_back(0);
    dirty_flags_.push_back(0);
  }
  void add(uint32_t id, uint64_t bytes) {
    KV_ASSERT_MSG(id < current_.size(), "callstack id beyond the usage counts");
    current_[id] = checked_add(current_[id], bytes);
    mark(id);
  }
  void subtract(uint32_t id, uint64_t bytes) {
    KV_ASSERT_MSG(id < current_.size(), "callstack id beyond the usage counts");
    current_[id] = checked_sub(current_[id], bytes);
    mark(id);
  }

  // peak := current.
  void snapshot() {
    peak_.resize(current_.size(), 0);
    for (uint32_t id : dirty_) {
      peak_[id] = current_[id];
      dirty_flags_[id] = 0;
    }
    dirty_.clear();
  }

  // Every count to 0 (ids stay valid); the peak copy becomes empty.
  void reset() {
    std::fill(current_.begin(), current_.end(), 0);
    for (uint32_t id : dirty_) dirty_flags_[id] = 0;
    dirty_.clear();
    peak_.clear();
  }

  const std::vector<uint64_t>& current() const { return current_; }
  // May be shorter than current(): ids interned after the peak are absent.
  const std::vector<uint64_t>& peak() const { return peak_; }
  size_t memory_bytes() const {
    return current_.capacity() * 8 + peak_.capacity() * 8 + dirty_flags_.capacity() + dirty_.capacity() * 4;
  }

 private:
  // Invariant: an id not in the log has peak_[id] == current_[id], or
  // current_[id] == 0 when the id is beyond peak_.
  void mark(uint32_t id) {
    if (dirty_flags_[id]) return;
    dirty_flags_[id] = 1;
    dirty_.push_back(id);
  }

  std::vector<uint64_t> current_;
  std::vector<uint64_t> peak_;
  std::vector<uint8_t> dirty_flags_;
  std::vector<uint32_t> dirty_;
};

}  // namespace korvane::memory
