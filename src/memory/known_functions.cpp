/*
 * A fixed-size, lock-free set of nonzero ids, kept in a table of atomic words that is mapped on
 * the first insert. Each id starts at slot id mod SLOTS and probes forward at most MAX_PROBES
 * slots. Slots are only ever filled, never cleared.
 */
#include "memory/known_functions.h"

#include "platform/pages.h"

namespace korvane::memory {

constinit KnownFunctionIds KNOWN_FUNCTION_IDS;

namespace {
constexpr size_t TABLE_BYTES = KnownFunctionIds::SLOTS * sizeof(std::atomic<uint64_t>);
// Zero marks an empty slot: an id of zero is never recorded.
constexpr uint64_t EMPTY = 0;
}  // namespace

std::atomic<uint64_t>* KnownFunctionIds::slots() noexcept {
  std::atomic<uint64_t>* table = slots_.load(std::memory_order_acquire);
  if (table != nullptr) return table;
  // Mapped pages read as zero: every slot starts empty.
  auto* fresh = static_cast<std::atomic<uint64_t>*>(platform::map_pages(TABLE_BYTES));
  // If the pages cannot be mapped, insert records nothing.
  if (fresh == nullptr) return nullptr;
  // Two first callers may both map pages; the one whose exchange fails unmaps its pages and uses
  // the winner's table.
  if (slots_.compare_exchange_strong(table, fresh, std::memory_order_acq_rel)) return fresh;
  platform::unmap_pages(fresh, TABLE_BYTES);
  return table;
}

void KnownFunctionIds::insert(uint64_t id) noexcept {
  if (id == EMPTY) return;
  std::atomic<uint64_t>* table = slots();
  if (table == nullptr) return;
  for (uint64_t probe = 0; probe < MAX_PROBES; ++probe) {
    // SLOTS is a power of two, so the mask is the modulo. Example: id 32770 starts at slot 2 and
    // probes slots 2 through 17.
    std::atomic<uint64_t>& slot = table[(id + probe) & (SLOTS - 1)];
    uint64_t seen = EMPTY;
    // The exchange claims an empty slot; if the slot already holds this id, a duplicate insert
    // stops here.
    if (slot.compare_exchange_strong(seen, id, std::memory_order_release) || seen == id) return;
  }
}

bool KnownFunctionIds::contains(uint64_t id) const noexcept {
  const std::atomic<uint64_t>* table = slots_.load(std::memory_order_acquire);
  if (id == EMPTY || table == nullptr) return false;
  for (uint64_t probe = 0; probe < MAX_PROBES; ++probe) {
    uint64_t seen = table[(id + probe) & (SLOTS - 1)].load(std::memory_order_acquire);
    if (seen == id) return true;
    // Because slots are never cleared, an inserted id always sits before the first empty slot on
    // its path, so reaching an empty slot ends the search.
    if (seen == EMPTY) return false;
  }
  return false;
}

}  // namespace korvane::memory
