/*
 * Keeps the byte totals per process and per callstack as the state thread reports allocations,
 * mappings and process ends. Every add goes through add_memory_usage and every removal through
 * remove_memory_usage, so the per-process tables, current_allocated_bytes_ and usage_ move
 * together, which validate checks. Each path that can lower the total calls check_if_new_peak
 * first, so the peak snapshot is taken while the total is highest. free_allocation logs each
 * release in recent_releases_, and restore_allocation reads it back from there.
 */
#include "memory/tracker.h"

#include <fmt/format.h>

#include "core/checked.h"
#include "core/panic.h"
#include "render/flamegraph_prep.h"

namespace korvane::memory {

AllocationTracker::AllocationTracker(std::string default_path, HashingFunctionLocations functions)
    : AllocationTracker(std::move(default_path), std::move(functions), new_hashmap_seeds()) {}

AllocationTracker::AllocationTracker(std::string default_path, HashingFunctionLocations functions, HashSeeds seeds)
    : seeds_(seeds),
      function_locations_(std::move(functions)),
      callstack_interner_(seeds),
      default_report_path_(std::move(default_path)) {
  // Only process 0 gets tables up front; process_allocations and operator[] on anonymous_mappings_
  // create the others on first use.
  live_allocations_.emplace(ProcessUid{0}, AddressMap(seeds_));
  anonymous_mappings_.emplace(ProcessUid{0}, RangeMap<uint32_t>());
}

uint32_t AllocationTracker::get_callstack_id(const python::Callstack& callstack) {
  // The callback runs only when a new id is interned, giving it a zero slot so usage_.add never
  // indexes past the counts.
  return callstack_interner_.get_or_insert_id(callstack, [&] { usage_.push_zero(); });
}

AddressMap* AllocationTracker::find_process_allocations_in_table(ProcessUid pid) {
  auto it = live_allocations_.find(pid);
  if (it == live_allocations_.end()) return nullptr;
  // std::map nodes stay put until erased, so this pointer stays valid until remove_process or
  // reset drops it.
  last_.pid = pid;
  last_.allocations = &it->second;
  return last_.allocations;
}

AddressMap& AllocationTracker::process_allocations(ProcessUid pid) {
  if (AddressMap* allocations = find_process_allocations(pid)) return *allocations;
  // Looked up again after the emplace so the cache points at the new entry.
  live_allocations_.emplace(pid, AddressMap(seeds_));
  return *find_process_allocations_in_table(pid);
}

void AllocationTracker::add_memory_usage(uint32_t callstack_id, uint64_t bytes) {
  current_allocated_bytes_ = checked_add(current_allocated_bytes_, bytes);
  usage_.add(callstack_id, bytes);
}

void AllocationTracker::remove_memory_usage(uint32_t callstack_id, uint64_t bytes) {
  current_allocated_bytes_ = checked_sub(current_allocated_bytes_, bytes);
  usage_.subtract(callstack_id, bytes);
}

void AllocationTracker::add_allocation(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id) {
  Allocation allocation = Allocation::make(size, callstack_id);
  // An add that would overflow the total is dropped whole, and a record already at this address
  // stays as it was.
  if (!fits_in_total(allocation.size())) return;
  if (auto replaced = process_allocations(pid).insert(address, allocation)) {
    // As if the old record had been freed first.
    check_if_new_peak();
    remove_memory_usage(replaced->callstack_id, replaced->size());
  }
  add_memory_usage(callstack_id, allocation.size());
}

std::optional<uint64_t> AllocationTracker::free_allocation(ProcessUid pid, uint64_t address) {
  check_if_new_peak();
  AddressMap* allocations = find_process_allocations(pid);
  std::optional<Allocation> removed = allocations != nullptr ? allocations->remove(address) : std::nullopt;
  // Recorded even when nothing was removed, so a later take_back stops at this release and not at
  // an older one of the same address.
  recent_releases_.record(pid, address, removed);
  if (!removed) return std::nullopt;
  remove_memory_usage(removed->callstack_id, removed->size());
  return removed->size();
}

void AllocationTracker::restore_allocation(ProcessUid pid, uint64_t address) {
  if (std::optional<Allocation> released = recent_releases_.take_back(pid, address)) {
    // Goes through add_allocation, so the overflow check and the replace rule apply as for a fresh
    // allocation.
    add_allocation(pid, address, released->size(), released->callstack_id);
  }
}

void AllocationTracker::add_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size, uint32_t callstack_id) {
  if (!fits_in_total(size)) return;
  anonymous_mappings_[pid].add(address, size, callstack_id);
  add_memory_usage(callstack_id, size);
}

void AllocationTracker::free_anon_mmap(ProcessUid pid, uint64_t address, uint64_t size) {
  check_if_new_peak();
  // A mapping at 0x1000 of 0x3000 bytes unmapped at 0x2000 for 0x1000 bytes leaves two pieces and
  // yields one entry of 0x1000 bytes.
  for (const auto& [callstack_id, bytes] : anonymous_mappings_[pid].remove(address, size)) {
    remove_memory_usage(callstack_id, bytes);
  }
}

void AllocationTracker::remap_anon_mmap(ProcessUid pid, uint64_t old_address, uint64_t old_size, uint64_t new_address,
                                        uint64_t new_size, std::optional<uint32_t> callstack_id) {
  check_if_new_peak();
  auto removed = anonymous_mappings_[pid].remove(old_address, old_size);
  for (const auto& [id, bytes] : removed) remove_memory_usage(id, bytes);
  // The new span can still be dropped by the overflow check in add_anon_mmap.
  if (!removed.empty() && callstack_id) add_anon_mmap(pid, new_address, new_size, *callstack_id);
}

void AllocationTracker::remove_process(ProcessUid pid) {
  check_if_new_peak();
  recent_releases_.forget(pid);
  if (auto held = live_allocations_.find(pid); held != live_allocations_.end()) {
    held->second.for_each(
        [&](uint64_t, Allocation allocation) { remove_memory_usage(allocation.callstack_id, allocation.size()); });
    // Cleared before the erase so find_process_allocations never returns a pointer into a freed
    // node.
    if (last_.allocations == &held->second) last_.allocations = nullptr;
    live_allocations_.erase(held);
  }
  if (auto mapped = anonymous_mappings_.find(pid); mapped != anonymous_mappings_.end()) {
    // Ranges are never merged, so summing them range by range removes exactly what was added.
    for (const auto& [range, callstack_id] : mapped->second.ranges()) remove_memory_usage(callstack_id, range.size());
    anonymous_mappings_.erase(mapped);
  }
}

void AllocationTracker::take_new_peak() {
  peak_allocated_bytes_ = current_allocated_bytes_;
  // Copies only the ids changed since the last snapshot.
  usage_.snapshot();
}

std::vector<std::pair<uint32_t, uint64_t>> AllocationTracker::usage_pairs(bool peak, uint64_t& total) {
  // Taken first so a total above the stored peak becomes the peak reported here.
  if (peak) check_if_new_peak();
  const std::vector<uint64_t>& usage = peak ? usage_.peak() : usage_.current();
  std::vector<std::pair<uint32_t, uint64_t>> pairs;
  pairs.reserve(usage.size());
  total = 0;
  // The peak vector can be shorter than the current one; ids interned after the last snapshot do
  // not appear.
  for (uint32_t id = 0; id < usage.size(); ++id) {
    total = checked_add(total, usage[id]);
    pairs.emplace_back(id, usage[id]);
  }
  return pairs;
}

CombinedCallstacks AllocationTracker::combine_callstacks(bool peak, const python::CallstackCleaner& cleaner) {
  uint64_t total = 0;
  auto pairs = usage_pairs(peak, total);
  CombinedCallstacks combined{{}, function_locations_.cheap_clone(), &cleaner};
  for (const auto& [id, bytes] : render::filter_to_useful_callstacks(std::move(pairs), total)) {
    // Ids the interner does not return are skipped.
    if (const python::Callstack* callstack = callstack_interner_.get(id))
      combined.weights.emplace_back(*callstack, bytes);
  }
  return combined;
}

render::FlamegraphCallstacks CombinedCallstacks::into_flamegraph() && {
  auto reader = std::make_unique<FunctionLocationsReader>(std::move(functions).to_reader());
  // The cleaner is the one passed to combine_callstacks by pointer, so it must still exist when
  // this runs.
  return render::FlamegraphCallstacks(std::move(weights), std::move(reader), *cleaner);
}

void AllocationTracker::reset(std::string default_path) {
  live_allocations_.clear();
  last_.allocations = nullptr;
  recent_releases_.clear();
  anonymous_mappings_.clear();
  // Process 0's mapping table is restored as in the constructor; its allocation table comes back
  // on first use.
  anonymous_mappings_.emplace(ProcessUid{0}, RangeMap<uint32_t>());
  usage_.reset();
  current_allocated_bytes_ = 0;
  peak_allocated_bytes_ = 0;
  default_report_path_ = std::move(default_path);
  // With everything at zero, each check in validate holds.
  validate();
}

namespace {
uint64_t sum(const std::vector<uint64_t>& values) {
  uint64_t total = 0;
  for (uint64_t v : values) total += v;
  return total;
}

void check_total(uint64_t computed, uint64_t expected) {
  if (computed != expected) panic(fmt::format("{} != {}", computed, expected));
}
}  // namespace

void AllocationTracker::validate() const {
  KV_ASSERT(peak_allocated_bytes_ >= current_allocated_bytes_);
  uint64_t held = 0;
  for (const auto& [pid, allocations] : live_allocations_) {
    allocations.for_each([&](uint64_t, Allocation allocation) { held += allocation.size(); });
  }
  for (const auto& [pid, mappings] : anonymous_mappings_) held += mappings.size();
  // Three totals must agree: bytes in the tables with the current total, the current per-callstack
  // counts with it, and the peak counts with the peak total.
  check_total(held, current_allocated_bytes_);
  check_total(sum(usage_.current()), current_allocated_bytes_);
  check_total(sum(usage_.peak()), peak_allocated_bytes_);
}

size_t AllocationTracker::live_allocation_count() const {
  size_t count = 0;
  for (const auto& [pid, allocations] : live_allocations_) count += allocations.size();
  return count;
}

size_t AllocationTracker::live_allocation_memory_bytes() const {
  size_t bytes = 0;
  for (const auto& [pid, allocations] : live_allocations_) bytes += allocations.memory_bytes();
  return bytes;
}

}  // namespace korvane::memory
