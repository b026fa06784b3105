#pragma once
// The memory tracker, owned by the state thread (no lock): for every process
// of the tree the live sampled allocations and the anonymous mappings, each
// under an interned callstack, and the bytes per callstack now and at the
// peak. The peak is taken lazily: before every decrease and when a reader asks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/address_map.h"
#include "memory/callstack_interner.h"
#include "memory/commands.h"
#include "memory/function_registry.h"
#include "memory/range_map.h"
#include "memory/recent_releases.h"
#include "memory/usage_counts.h"

namespace korvane::render {
class FlamegraphCallstacks;
}

namespace korvane::memory {

inline constexpr const char* DEFAULT_REPORT_PATH = "korvane-result";

// What combine_callstacks collects for the memory flamegraphs: the useful
// callstacks with their bytes, a copy of the function registry and the
// cleaner. `into_flamegraph` completes it (computing display names under the
// interpreter lock).
struct CombinedCallstacks {
  std::vector<std::pair<python::Callstack, uint64_t>> weights;
  HashingFunctionLocations functions;
  const python::CallstackCleaner* cleaner;

  render::FlamegraphCallstacks into_flamegraph() &&;
};

class AllocationTracker {
 public:
  AllocationTracker(std::string default_path, HashingFunctionLocations functions);
  AllocationTracker(std::string default_path, HashingFunctionLocations functions, HashSeeds seeds);

  uint32_t get_callstack_id(const python::Callstack& callstack);

  void add_allocation(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id);
  // The freed (decoded) size; none for an address the process does not hold.
  std::optional<uint64_t> free_allocation(ProcessUid pid, uint64_t address);
  // Puts back what the newest free_allocation of `address` took, if anything
  // and if it is still kept (a resize that failed after reporting it).
  void restore_allocation(ProcessUid pid, uint64_t address);
  void add_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id);
  void free_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size);
  // The old span is freed as by free_anon_mmap; when that took any bytes, the
  // new span is added under `callstack_id` (none: its registration never came).
  void remap_anon_mmap(ProcessUid pid, uint64_t old_address, uint64_t old_size, uint64_t new_address, uint64_t new_size,
                       std::optional<uint32_t> callstack_id);
  // A process that has ended: everything it still held goes, after a peak
  // check.
  void remove_process(ProcessUid pid);

  void check_if_new_peak() {
    if (current_allocated_bytes_ > peak_allocated_bytes_) [[unlikely]]
      take_new_peak();
  }
  uint64_t get_current_allocated_bytes() const { return current_allocated_bytes_; }
  uint64_t get_peak_allocated_bytes() const { return peak_allocated_bytes_; }

  // The (id, bytes) pairs of the peak (after a peak check) or current usage,
  // in id order, with their sum.
  std::vector<std::pair<uint32_t, uint64_t>> usage_pairs(bool peak, uint64_t& total);
  // The useful callstacks of the peak or current usage, for the flamegraphs.
  CombinedCallstacks combine_callstacks(bool peak, const python::CallstackCleaner& cleaner);

  // A new job: no allocations or mappings, zero totals and no peak; callstack
  // ids, the registry and the interner are kept.
  void reset(std::string default_path);
  // Panics when an invariant does not hold.
  void validate() const;

  HashingFunctionLocations& function_locations() { return function_locations_; }
  const CallstackInterner& callstack_interner() const { return callstack_interner_; }
  const std::vector<uint64_t>& current_memory_usage() const { return usage_.current(); }
  const std::vector<uint64_t>& peak_memory_usage() const { return usage_.peak(); }
  const std::string& default_report_path() const { return default_report_path_; }
  size_t live_allocation_count() const;
  // Bytes held by the live-allocation tables.
  size_t live_allocation_memory_bytes() const;

 private:
  AddressMap& process_allocations(ProcessUid pid);
  // The live allocations of `pid`, or null. The last process found is
  // remembered: nearly every command comes from the same one.
  AddressMap* find_process_allocations(ProcessUid pid) {
    if (last_.allocations != nullptr && pid == last_.pid) [[likely]]
      return last_.allocations;
    return find_process_allocations_in_table(pid);
  }
  AddressMap* find_process_allocations_in_table(ProcessUid pid);
  void take_new_peak();
  // No process holds anywhere near 2^64 bytes: an add that would carry the
  // total past that (only absurd values from a peer can) is dropped, which
  // keeps every count, and the sum of them, exact.
  bool fits_in_total(uint64_t bytes) const { return bytes <= UINT64_MAX - current_allocated_bytes_; }
  void add_memory_usage(uint32_t callstack_id, uint64_t bytes);
  void remove_memory_usage(uint32_t callstack_id, uint64_t bytes);

  HashSeeds seeds_;
  std::map<ProcessUid, AddressMap> live_allocations_;
  // A table entry of live_allocations_; a move of the map keeps its nodes,
  // so only the moved-from tracker forgets it (and no copy may share it).
  struct LastProcess {
    ProcessUid pid;
    AddressMap* allocations = nullptr;
    LastProcess() = default;
    LastProcess(LastProcess&& other) noexcept
        : pid(other.pid), allocations(std::exchange(other.allocations, nullptr)) {}
    LastProcess& operator=(LastProcess&& other) noexcept {
      pid = other.pid;
      allocations = std::exchange(other.allocations, nullptr);
      return *this;
    }
  };
  LastProcess last_;
  RecentReleases recent_releases_;
  std::map<ProcessUid, RangeMap<uint32_t>> anonymous_mappings_;
  HashingFunctionLocations function_locations_;
  CallstackInterner callstack_interner_;
  UsageCounts usage_;
  uint64_t current_allocated_bytes_ = 0;
  uint64_t peak_allocated_bytes_ = 0;
  std::string default_report_path_;
};

}  // namespace korvane::memory
