#pragma once
// The live sampled allocations of one process: address -> (callstack id,
// compressed size), 16 bytes per slot in one open-addressing table (linear
// probing, backward-shift deletion), so a live allocation costs well under
// 64 bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/hash.h"

namespace korvane::memory {

// One live allocation in two 32-bit words. Sizes from 2^31 bytes up are kept
// as MiB rounded to the nearest (half rounds up), with the top bit set.
struct Allocation {
  uint32_t callstack_id = 0;
  uint32_t compressed_size = 0;

  static constexpr uint64_t EXACT_LIMIT = uint64_t(1) << 31;
  static constexpr uint32_t MIB_FLAG = 0x80000000u;

  static constexpr Allocation make(uint64_t size, uint32_t callstack_id) {
    if (size < EXACT_LIMIT) return {callstack_id, uint32_t(size)};
    // (size + 512 KiB) >> 20 without the overflow of the addition for sizes
    // near 2^64; the count keeps its low 32 bits (31 of which survive).
    uint64_t mib = (size >> 20) + ((size >> 19) & 1);
    return {callstack_id, uint32_t(mib) | MIB_FLAG};
  }
  constexpr uint64_t size() const {
    if ((compressed_size & MIB_FLAG) == 0) return compressed_size;
    return uint64_t(compressed_size - MIB_FLAG) << 20;
  }
  bool operator==(const Allocation&) const = default;
};
static_assert(sizeof(Allocation) == 8);

class AddressMap {
 public:
  explicit AddressMap(HashSeeds seeds) : k0_(seeds.k0), k1_(seeds.k1 | 1) {}

  // Stores the record; returns the one it replaced.
  std::optional<Allocation> insert(uint64_t address, Allocation allocation) {
    if (address == 0) return exchange_zero(allocation);
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = index_of(address);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.address == address) {
        Allocation previous = slot.allocation;
        slot.allocation = allocation;
        return previous;
      }
      if (slot.address == 0) {
        slot = {address, allocation};
        count_++;
        return std::nullopt;
      }
    }
  }

  std::optional<Allocation> remove(uint64_t address) {
    if (address == 0) {
      if (!has_zero_) return std::nullopt;
      has_zero_ = false;
      return zero_;
    }
    if (slots_.empty()) return std::nullopt;
    size_t mask = slots_.size() - 1;
    size_t i = index_of(address);
    while (slots_[i].address != address) {
      if (slots_[i].address == 0) return std::nullopt;
      i = (i + 1) & mask;
    }
    return remove_slot(i);
  }

  std::optional<Allocation> get(uint64_t address) const {
    if (address == 0) return has_zero_ ? std::optional(zero_) : std::nullopt;
    if (slots_.empty()) return std::nullopt;
    size_t mask = slots_.size() - 1;
    for (size_t i = index_of(address); slots_[i].address != 0; i = (i + 1) & mask) {
      if (slots_[i].address == address) return slots_[i].allocation;
    }
    return std::nullopt;
  }

  // Slots passed over before the address's own (0 when it sits in its home
  // slot); nullopt when it is not held. How well addresses spread.
  std::optional<size_t> probe_distance(uint64_t address) const {
    if (address == 0 || slots_.empty()) return std::nullopt;
    size_t mask = slots_.size() - 1;
    size_t home = index_of(address);
    for (size_t i = home; slots_[i].address != 0; i = (i + 1) & mask) {
      if (slots_[i].address == address) return (i - home) & mask;
    }
    return std::nullopt;
  }

  size_t size() const { return count_ + (has_zero_ ? 1 : 0); }
  size_t memory_bytes() const { return sizeof(*this) + slots_.capacity() * sizeof(Slot); }

  template <class F>
  void for_each(F&& f) const {
    if (has_zero_) f(uint64_t(0), zero_);
    for (const Slot& slot : slots_) {
      if (slot.address != 0) f(slot.address, slot.allocation);
    }
  }

 private:
  struct Slot {
    uint64_t address = 0;  // 0: empty (address 0 lives beside the table)
    Allocation allocation;
  };
  static_assert(sizeof(Slot) == 16);

  // Every output bit depends on every address bit, whatever the seeds: a
  // fixed PYTHONHASHSEED gives small seeds (0 and 1 for "0"), and a bare
  // multiply by them would leave the slot to the address's low bits, which
  // large (page-aligned) blocks share.
  size_t index_of(uint64_t address) const { return size_t(finalize((address ^ k0_) * k1_)) & (slots_.size() - 1); }

  // The 64-bit finaliser of MurmurHash3: a bijection with full avalanche.
  static uint64_t finalize(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }

  // Out of line: a release the tracker does not hold (most frees of large
  // blocks were never sampled) stays a short lookup.
  [[gnu::noinline]] Allocation remove_slot(size_t i) {
    size_t mask = slots_.size() - 1;
    Allocation removed = slots_[i].allocation;
    // Backward shift: pull later members of the probe run into the hole.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; slots_[j].address != 0; j = (j + 1) & mask) {
      size_t home = index_of(slots_[j].address);
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    count_--;
    return removed;
  }

  std::optional<Allocation> exchange_zero(Allocation allocation) {
    std::optional<Allocation> previous = has_zero_ ? std::optional(zero_) : std::nullopt;
    has_zero_ = true;
    zero_ = allocation;
    return previous;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.address == 0) continue;
      size_t i = index_of(slot.address);
      while (slots_[i].address != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  uint64_t k0_, k1_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
  bool has_zero_ = false;
  Allocation zero_;
};

}  // namespace korvane::memory
