#pragma once
// The anonymous mappings of one process: address spans with a value (the
// callstack id that mapped them). Mappings are added whole and may be
// unmapped in parts; removal cuts the span out and reports, per held range
// touched, how many bytes went away. Ranges are kept in insertion order and
// never merged or checked for overlap.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/checked.h"

namespace korvane::memory {

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive, start < end

  // A span past the end of the address space (only an impossible unmapping
  // length makes one) is an invariant failure in the debug build and ends at
  // the last address otherwise.
  static Range from_length(uint64_t start, uint64_t length) {
    KV_DEBUG_ASSERT(length > 0);
    KV_DEBUG_ASSERT_MSG(start + length >= start, "attempt to add with overflow");
    return Range{start, saturating_add(start, length)};
  }
  uint64_t size() const { return end - start; }
  // Touching spans do not overlap.
  std::optional<Range> intersection(const Range& other) const {
    Range r{std::max(start, other.start), std::min(end, other.end)};
    if (r.start < r.end) return r;
    return std::nullopt;
  }
  bool operator==(const Range&) const = default;
};

template <class V>
class RangeMap {
 public:
  void add(uint64_t start, uint64_t length, V value) {
    if (length == 0) return;
    ranges_.emplace_back(Range::from_length(start, length), value);
  }

  // (value, bytes removed) per held range that the span touched, in order.
  std::vector<std::pair<V, uint64_t>> remove(uint64_t start, uint64_t length) {
    std::vector<std::pair<V, uint64_t>> removed;
    if (length == 0) return removed;
    Range r = Range::from_length(start, length);
    // Most unmappings touch nothing held or one range: rebuild from the
    // first range touched only.
    size_t first = 0;
    while (first < ranges_.size() && !ranges_[first].first.intersection(r)) ++first;
    if (first == ranges_.size()) return removed;
    std::vector<std::pair<Range, V>> kept(ranges_.begin(), ranges_.begin() + ptrdiff_t(first));
    kept.reserve(ranges_.size() + 1);
    for (size_t k = first; k < ranges_.size(); ++k) {
      const auto& [held, value] = ranges_[k];
      auto overlap = held.intersection(r);
      if (!overlap) {
        kept.emplace_back(held, value);
        continue;
      }
      Range i = *overlap;
      if (i.start > held.start) kept.emplace_back(Range{held.start, i.start}, value);
      if (i.end < held.end) kept.emplace_back(Range{i.end, held.end}, value);
      removed.emplace_back(value, i.size());
    }
    ranges_ = std::move(kept);
    return removed;
  }

  uint64_t size() const {
    uint64_t total = 0;
    for (const auto& entry : ranges_) total += entry.first.size();
    return total;
  }
  const std::vector<std::pair<Range, V>>& ranges() const { return ranges_; }

 private:
  std::vector<std::pair<Range, V>> ranges_;
};

}  // namespace korvane::memory
