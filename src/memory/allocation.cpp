/*
 * Post-condition checks on blocks returned by allocation calls. Each *_violation function returns
 * the text of the condition that failed, or null when none did. In debug builds the check_*
 * wrappers turn such a text into a panic that names the constructor. valid_violation first applies
 * the resize rules and then probes the block's first and last bytes. The file also holds a startup
 * step that opens and drops a NoTracking section, and a warning logged when a preloaded allocator
 * reports no usable sizes.
 */
#include "memory/allocation.h"

#include <bit>
#include <string>

#include "core/log.h"
#include "core/panic.h"
#include "core/thread_state.h"

namespace korvane::memory::allocation {

namespace {
// Volatile accesses, so the probe writes and read-backs really reach the block.
bool write_reads_back(void* block, uint64_t offset, unsigned char value) {
  // The pointer is volatile, so the compiler cannot fold the write and the read-back into a
  // constant true.
  volatile unsigned char* byte = static_cast<unsigned char*>(block) + offset;
  *byte = value;
  return *byte == value;
}

void clear_byte(void* block, uint64_t offset) {
  volatile unsigned char* byte = static_cast<unsigned char*>(block) + offset;
  *byte = 0;
}

#ifdef KORVANE_DEBUG
[[noreturn, gnu::cold]] void post_condition_failed(const char* constructor, const char* condition) {
  std::string message = "Post-condition of ";
  message += constructor;
  message += " violated: ";
  message += condition;
  panic(std::move(message));
}
#endif
}  // namespace

const char* resized_violation(void* block, uint64_t size, bool sampled) {
  // A null block passes every check here.
  if (block == nullptr) return nullptr;
  // An allocator that does not tell usable sizes is held to the probe bytes.
  uint64_t usable = platform::usable_size_known() ? platform::usable_size(block) : UINT64_MAX;
  if (usable < size) return "usable size of the block is at least the requested size";
  // Besides covering the request, a sampled block must offer at least SAMPLED_BLOCK_MIN_SIZE
  // usable bytes.
  if (sampled && usable < SAMPLED_BLOCK_MIN_SIZE) {
    return "usable size of a sampled block is at least 16384";
  }
  return nullptr;
}

const char* valid_violation(void* block, uint64_t size, bool sampled) {
  if (const char* failed = resized_violation(block, size, sampled)) return failed;
  if (block == nullptr) return nullptr;
  // A size of 0 skips both probes. A size of 1 probes only the first byte, which is also the last.
  if (size != 0 && !write_reads_back(block, 0, 0x37)) return "first byte of the block reads back as written";
  if (size > 1 && !write_reads_back(block, size - 1, 0x58)) {
    return "last byte of the block reads back as written";
  }
  // The probe values are not left behind: both probed bytes end as zero.
  if (size != 0) {
    clear_byte(block, 0);
    clear_byte(block, size - 1);
  }
  return nullptr;
}

const char* zero_filled_violation(const void* block, uint64_t size) {
  if (block == nullptr) return nullptr;
  const volatile unsigned char* bytes = static_cast<const unsigned char*>(block);
  // Blocks of 1024 bytes or more are sampled once every 64 bytes. A 4096-byte block is read at
  // offsets 0, 64, …, 4032, so its last 63 bytes go unchecked.
  uint64_t step = size < 1024 ? 1 : 64;
  for (uint64_t offset = 0; offset < size; offset += step) {
    if (bytes[offset] != 0) return "block is zero-filled";
  }
  return nullptr;
}

// Alignments are powers of two. The C library takes other values too (glibc
// rounds them up to the next power of two), so such a request is held to its
// largest power of two not above it, which every rounding meets.
const char* aligned_violation(const void* block, uint64_t alignment) {
  if (alignment == 0) return nullptr;
  // Example: an alignment of 24 requires 16, so address 0x1010 passes and 0x1008 fails.
  uint64_t required = std::bit_floor(alignment);
  if (reinterpret_cast<uint64_t>(block) % required != 0) return "block address is a multiple of the alignment";
  return nullptr;
}

#ifdef KORVANE_DEBUG
void check_valid(const char* constructor, void* block, uint64_t size, bool sampled) {
  if (const char* failed = valid_violation(block, size, sampled)) post_condition_failed(constructor, failed);
}

void check_zero_filled(const char* constructor, void* block, uint64_t size) {
  if (const char* failed = zero_filled_violation(block, size)) post_condition_failed(constructor, failed);
}

void check_aligned(const char* constructor, void* block, uint64_t alignment) {
  if (const char* failed = aligned_violation(block, alignment)) post_condition_failed(constructor, failed);
}

void check_resized(const char* constructor, void* block, uint64_t size, bool sampled) {
  if (const char* failed = resized_violation(block, size, sampled)) post_condition_failed(constructor, failed);
}
#endif

void startup_environment_check() {
  // The guard is created and dropped straight away; nothing else happens here.
  NoTracking guard = prevent_tracking();
  (void)guard;
}

void log_unseen_allocations() {
  constexpr const char* LOG_TARGET = "korvane::memory::allocation";
  // Warns only when the heap is not the C library's and usable sizes are unknown. A null path is
  // printed as "(unknown)".
  if (!platform::c_library_heap() && !platform::usable_size_known()) {
    const char* path = platform::next_allocator_path();
    KV_LOG_WARN(LOG_TARGET,
                "The preloaded allocator {} has no malloc_usable_size of its own: its blocks are not tracked, so "
                "the memory report shows only memory mappings.",
                path != nullptr ? path : "(unknown)");
  }
}

}  // namespace korvane::memory::allocation
