#pragma once
// The allocator the process would use without this library, and the system's
// mapping calls, reached without going through our exported replacements.
//
// Our `malloc` comes first in the symbol search order, so it is the process's
// malloc; the allocator behind it is the next definition of each function:
// another preloaded allocator's, or the C library's. Every replacement, and
// the library's own allocations, forward there, so a block is always released
// by the allocator that made it. The functions are looked up on the first call
// of any of them (a preloaded library's constructor may allocate before ours
// runs), and again at load time at the latest.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvane::platform {

struct NextAllocator {
  // noexcept, so that the exported replacements can end in a jump to them.
  using Malloc = void* (*)(size_t) noexcept;
  using Calloc = void* (*)(size_t, size_t) noexcept;
  using Free = void (*)(void*) noexcept;
  using Realloc = void* (*)(void*, size_t) noexcept;
  using AlignedAlloc = void* (*)(size_t, size_t) noexcept;
  using PosixMemalign = int (*)(void**, size_t, size_t) noexcept;
  using UsableSize = size_t (*)(void*) noexcept;

  // Until the lookup, each holds a stub that looks the functions up first.
  std::atomic<Malloc> malloc;
  std::atomic<Calloc> calloc;
  std::atomic<Free> free;
  std::atomic<Realloc> realloc;
  std::atomic<AlignedAlloc> aligned_alloc;
  std::atomic<PosixMemalign> posix_memalign;
  std::atomic<UsableSize> usable_size;
};

// Hidden (as are the definitions), so that the replacements' fast paths read
// them directly rather than through the GOT.
extern constinit __attribute__((visibility("hidden"))) NextAllocator NEXT_ALLOCATOR;
// Set by the lookup when the next allocator is the C library's: its blocks
// carry the size word that surely_smaller_than reads. False before the
// lookup, so a caller that tests it first takes its general path then.
extern constinit __attribute__((visibility("hidden"))) std::atomic<bool> C_LIBRARY_HEAP;

// Looks the next allocator up unless that is done or under way on this thread.
void resolve_next_allocator() noexcept;

inline bool c_library_heap() { return C_LIBRARY_HEAP.load(std::memory_order_relaxed); }

inline void* real_malloc(size_t size) { return NEXT_ALLOCATOR.malloc.load(std::memory_order_relaxed)(size); }
inline void* real_calloc(size_t count, size_t size) {
  return NEXT_ALLOCATOR.calloc.load(std::memory_order_relaxed)(count, size);
}
inline void real_free(void* p) { NEXT_ALLOCATOR.free.load(std::memory_order_relaxed)(p); }
inline void* real_realloc(void* p, size_t size) {
  return NEXT_ALLOCATOR.realloc.load(std::memory_order_relaxed)(p, size);
}
inline void* real_aligned_alloc(size_t alignment, size_t size) {
  return NEXT_ALLOCATOR.aligned_alloc.load(std::memory_order_relaxed)(alignment, size);
}
inline int real_posix_memalign(void** out, size_t alignment, size_t size) {
  return NEXT_ALLOCATOR.posix_memalign.load(std::memory_order_relaxed)(out, alignment, size);
}

// Whether the allocator tells a block's usable size. Another allocator that
// offers no `malloc_usable_size` of its own does not: a function of another
// image would read what that allocator never promised.
bool usable_size_known();
// Usable size of a block (macOS's malloc_size); 0 for null or when unknown.
size_t usable_size(void* p);

// A cheap test that a live, non-null block of the C library's heap has a
// usable size below `limit`, from the size word glibc keeps right before every
// block (the chunk size, a multiple of 8, with three flag bits below it: for a
// limit that is a multiple of 8 the flags cannot change the comparison). The
// usable size is never more than the chunk size, so a false answer is only a
// "maybe": ask usable_size for the exact one.
template <size_t limit>
inline bool surely_smaller_than(const void* p) {
  static_assert(limit % 8 == 0);
  return static_cast<const size_t*>(p)[-1] < limit;
}

// Whether a live, non-null block of the C library's heap has a usable size of
// at least `limit`, exactly, from the size word alone. glibc's chunks are
// multiples of 16 bytes; a chunk in use gives its caller the chunk size less
// 8 bytes (less 16 for a chunk mapped on its own), so for a limit that is a
// multiple of 16 both come to a chunk size of at least limit + 16.
template <size_t limit>
inline bool usable_size_at_least(const void* p) {
  static_assert(limit % 16 == 0);
  return !surely_smaller_than<limit + 16>(p);
}

// Whether a live, non-null block of any allocator has a usable size of at
// least `limit`; false when the allocator does not tell.
template <size_t limit>
inline bool usable_size_reaches(void* p) {
  if (c_library_heap()) return usable_size_at_least<limit>(p);
  return usable_size(p) >= limit;
}

// Where the next allocator's code lies when it is not the C library's (whose
// own mappings never pass through the exported functions): mapping calls made
// from there are its heap's, already counted through the sampled blocks.
// Found at load time; empty until then.
bool inside_next_allocator(const void* code);
// The next allocator's file, for the start-up note; null for the C library.
const char* next_allocator_path();
// Looks up the image of the next allocator; the load-time constructor calls it.
void locate_next_allocator();

// Raw system calls: glibc's internal mmap is not exported. syscall() already
// turns a failure into -1 with errno set, which is MAP_FAILED.
inline void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
inline int real_munmap(void* addr, size_t length) { return int(syscall(SYS_munmap, addr, length)); }
inline void* real_mremap(void* old_address, size_t old_size, size_t new_size, int flags, void* new_address) {
  return reinterpret_cast<void*>(syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

inline constexpr int ANONYMOUS_MAPPING_FLAG = MAP_ANONYMOUS;
// The flags under which mremap takes a fifth argument, the new address.
inline constexpr int REMAP_TO_ADDRESS_FLAGS = MREMAP_FIXED | MREMAP_DONTUNMAP;

}  // namespace korvane::platform
