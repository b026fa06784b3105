#pragma once
// Dense 32-bit ids for callstacks, in first-seen order, never reused. The
// callstacks are stored once, in id order, so the reverse map is the store.
#include <cstdint>
#include <vector>

#include "core/hash.h"
#include "python/callstack.h"

namespace korvane::memory {

class CallstackInterner {
 public:
  // Seeds from PYTHONHASHSEED (an unparsable value panics here).
  CallstackInterner();
  explicit CallstackInterner(HashSeeds seeds) : seeds_(seeds) {}

  // The callstack's id; a new callstack gets the next id and `on_new` runs once.
  template <class F>
  uint32_t get_or_insert_id(const python::Callstack& callstack, F&& on_new) {
    uint64_t hash = hash_of(callstack);
    if (auto id = find(callstack, hash)) return *id;
    uint32_t id = insert(callstack, hash);
    on_new();
    return id;
  }

  // id -> callstack, for every stored callstack (index = id).
  const std::vector<python::Callstack>& get_reverse_map() const { return callstacks_; }
  const python::Callstack* get(uint32_t id) const { return id < callstacks_.size() ? &callstacks_[id] : nullptr; }
  size_t size() const { return callstacks_.size(); }

 private:
  static constexpr uint32_t EMPTY = ~uint32_t(0);
  uint64_t hash_of(const python::Callstack& callstack) const;
  const uint32_t* find(const python::Callstack& callstack, uint64_t hash) const;
  uint32_t insert(const python::Callstack& callstack, uint64_t hash);
  void grow();

  HashSeeds seeds_;
  std::vector<python::Callstack> callstacks_;
  std::vector<uint64_t> hashes_;  // per id, for rehashing
  std::vector<uint32_t> slots_;   // open addressing over ids
};

}  // namespace korvane::memory
