/*
 * Assigns ids through an open-addressing table of ids keyed by seeded hashes. find walks linearly
 * from hash & mask until it meets an EMPTY slot or an id whose stored hash matches and whose
 * callstack is equal. insert grows the table before its load passes 3/4, then appends the
 * callstack and hash under the next id and puts that id in the first free slot. grow rebuilds the
 * slots from hashes_ alone, so no callstack is hashed again.
 */
#include "memory/callstack_interner.h"

#include "core/checked.h"

namespace korvane::memory {

CallstackInterner::CallstackInterner() : seeds_(new_hashmap_seeds()) {}

uint64_t CallstackInterner::hash_of(const python::Callstack& callstack) const {
  SeededHasher hasher(seeds_);
  callstack.hash(hasher);
  return hasher.finish();
}

const uint32_t* CallstackInterner::find(const python::Callstack& callstack, uint64_t hash) const {
  // Before the first insert the table has no slots, so nothing can be found.
  if (slots_.empty()) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t id = slots_[i];
    if (id == EMPTY) return nullptr;
    if (hashes_[id] == hash && callstacks_[id] == callstack) return &slots_[i];
  }
}

uint32_t CallstackInterner::insert(const python::Callstack& callstack, uint64_t hash) {
  // The id counter is 32-bit: the 2^32-th distinct callstack is an overflow.
  uint32_t id = uint32_t(callstacks_.size());
  KV_DEBUG_ASSERT_MSG(callstacks_.size() < EMPTY, "attempt to add with overflow");
  // Keeps the load at or below 3/4, so every probe reaches an EMPTY slot. The first insert sees
  // (0+1)*4 > 0 and makes 64 slots. The 48th id still fits, since 48*4 = 192 is not above 64*3 =
  // 192. The 49th id gives 196 and doubles the table to 128.
  if ((callstacks_.size() + 1) * 4 > slots_.size() * 3) grow();
  callstacks_.push_back(callstack);
  hashes_.push_back(hash);
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != EMPTY) i = (i + 1) & mask;
  slots_[i] = id;
  return id;
}

void CallstackInterner::grow() {
  // Sizes stay powers of two, so & mask wraps each probe index.
  size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(capacity, EMPTY);
  size_t mask = capacity - 1;
  for (uint32_t id = 0; id < hashes_.size(); ++id) {
    size_t i = hashes_[id] & mask;
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = id;
  }
}

}  // namespace korvane::memory
