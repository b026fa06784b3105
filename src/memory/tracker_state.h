#pragma once
// What the state thread owns: the tracker, the fingerprint -> callstack id
// map, and the report-time callstack clean-up. Lent to the job's report code
// for the length of a dump.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "memory/function_registry.h"
#include "memory/tracker.h"

namespace korvane::memory {

class FingerprintToCallstackId {
 public:
  // Inserts or replaces; the debug build asserts a replaced entry had the same id.
  void register_id(python::CallstackFingerprint fingerprint, uint32_t id);
  std::optional<uint32_t> get_callstack_id(python::CallstackFingerprint fingerprint) const {
    auto it = map_.find(fingerprint);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    size_t operator()(const python::CallstackFingerprint& f) const {
      return size_t(f.hash1 ^ (f.hash2 * 0x9E3779B97F4A7C15ULL));
    }
  };
  std::unordered_map<python::CallstackFingerprint, uint32_t, Hash> map_;
};

struct TrackerState {
  AllocationTracker tracker;
  FingerprintToCallstackId fingerprint_to_callstack_id;
  CallstackCleanup callstack_cleanup;

  TrackerState() : tracker(DEFAULT_REPORT_PATH, HashingFunctionLocations()) {}
  explicit TrackerState(HashSeeds seeds) : tracker(DEFAULT_REPORT_PATH, HashingFunctionLocations(), seeds) {}
};

}  // namespace korvane::memory
