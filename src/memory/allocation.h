#pragma once
// A block from the allocator behind ours (platform/real_alloc.h), and the constructors the
// interposed functions use. Sampled blocks are padded to at least 16 KiB so
// that `free` can tell the blocks that may have been sampled by their usable
// size alone. The debug build checks every block it hands out.
#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "platform/real_alloc.h"

namespace korvane::memory::allocation {

inline constexpr uint64_t SAMPLED_BLOCK_MIN_SIZE = 16384;

inline uint64_t saturating_product(uint64_t count, uint64_t size) {
  uint64_t product;
  if (__builtin_mul_overflow(count, size, &product)) return UINT64_MAX;
  return product;
}

// Debug-build block checks; each panics with "Post-condition of <constructor>
// violated: <condition>" when the block fails. The release build has none.
#ifdef KORVANE_DEBUG
void check_valid(const char* constructor, void* block, uint64_t size, bool sampled);
void check_zero_filled(const char* constructor, void* block, uint64_t size);
void check_aligned(const char* constructor, void* block, uint64_t alignment);
void check_resized(const char* constructor, void* block, uint64_t size, bool sampled);
#else
inline void check_valid(const char*, void*, uint64_t, bool) {}
inline void check_zero_filled(const char*, void*, uint64_t) {}
inline void check_aligned(const char*, void*, uint64_t) {}
inline void check_resized(const char*, void*, uint64_t, bool) {}
#endif

// The failed condition's text, or null when the block passes. The validity
// check writes probe bytes into the block and leaves its first and last
// requested bytes zeroed.
const char* valid_violation(void* block, uint64_t size, bool sampled);
const char* zero_filled_violation(const void* block, uint64_t size);
const char* aligned_violation(const void* block, uint64_t alignment);
// The validity check without the probe bytes: a resized block holds the
// caller's bytes.
const char* resized_violation(void* block, uint64_t size, bool sampled);

class Allocation {
 public:
  static Allocation wrap(void* pointer) {
    return util::assert_panic_free([&] { return Allocation(pointer); });
  }

  static Allocation malloc(uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block(platform::real_malloc(size));
      check_valid("malloc", block.pointer_, size, false);
      return block;
    });
  }

  static Allocation calloc(uint64_t count, uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block(platform::real_calloc(count, size));
      uint64_t total = saturating_product(count, size);
      check_valid("calloc", block.pointer_, total, false);
      check_zero_filled("calloc", block.pointer_, total);
      return block;
    });
  }

  static Allocation aligned_alloc(uint64_t alignment, uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block(platform::real_aligned_alloc(alignment, size));
      check_valid("aligned_alloc", block.pointer_, size, false);
      check_aligned("aligned_alloc", block.pointer_, alignment);
      return block;
    });
  }

  static Allocation malloc_sampled(uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block = malloc(padded(size));
      check_valid("malloc_sampled", block.pointer_, size, true);
      return block;
    });
  }

  static Allocation calloc_sampled(uint64_t count, uint64_t size) {
    return util::assert_panic_free([&] {
      uint64_t total = saturating_product(count, size);
      Allocation block = total < SAMPLED_BLOCK_MIN_SIZE ? calloc(1, SAMPLED_BLOCK_MIN_SIZE) : calloc(count, size);
      check_valid("calloc_sampled", block.pointer_, total, true);
      check_zero_filled("calloc_sampled", block.pointer_, total);
      return block;
    });
  }

  static Allocation aligned_alloc_sampled(uint64_t alignment, uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block = aligned_alloc(alignment, padded(size));
      check_valid("aligned_alloc_sampled", block.pointer_, size, true);
      check_aligned("aligned_alloc_sampled", block.pointer_, alignment);
      return block;
    });
  }

  // Resizes the block at `pointer` (a new block when null); a null result
  // leaves the old block as it was, unless `size` is 0, which releases it.
  static Allocation realloc(void* pointer, uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block(platform::real_realloc(pointer, size));
      check_resized("realloc", block.pointer_, size, false);
      return block;
    });
  }

  static Allocation realloc_sampled(void* pointer, uint64_t size) {
    return util::assert_panic_free([&] {
      Allocation block = realloc(pointer, padded(size));
      check_resized("realloc_sampled", block.pointer_, size, true);
      return block;
    });
  }

  uint64_t get_address() const {
    return util::assert_panic_free([&] { return reinterpret_cast<uint64_t>(pointer_); });
  }

  uint64_t usable_size() const {
    return util::assert_panic_free([&] { return uint64_t(platform::usable_size(pointer_)); });
  }

  // Usable size at least 16 KiB (with the C library's heap, read from the
  // block's size word).
  bool is_probably_sampled() const {
    return util::assert_panic_free(
        [&] { return pointer_ != nullptr && platform::usable_size_reaches<SAMPLED_BLOCK_MIN_SIZE>(pointer_); });
  }

  void free() {
    util::assert_panic_free([&] {
      if (pointer_ != nullptr) platform::real_free(pointer_);
      pointer_ = nullptr;
    });
  }

  void* into_raw() const {
    return util::assert_panic_free([&] { return pointer_; });
  }

  static uint64_t padded(uint64_t size) { return size < SAMPLED_BLOCK_MIN_SIZE ? SAMPLED_BLOCK_MIN_SIZE : size; }

 private:
  explicit Allocation(void* pointer) : pointer_(pointer) {}
  void* pointer_;
};

// posix_memalign padded like a sampled block; returns its result code. The
// result location is written only on success.
inline int posix_memalign_sampled(void** result, size_t alignment, size_t size) {
  return util::assert_panic_free(
      [&] { return platform::real_posix_memalign(result, alignment, Allocation::padded(size)); });
}

// Start-up check that the calling thread's tracking state can be reached.
void startup_environment_check();

// The warning, logged once at start-up, about allocations the report cannot
// see: those of a preloaded allocator that does not tell usable sizes.
void log_unseen_allocations();

}  // namespace korvane::memory::allocation
