#pragma once
// The C library's own allocator and mapping functions, reached without going
// through our exported replacements and without dlsym.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Called through the GOT directly (no PLT stub): they sit on the allocator's
// fast path.
extern "C" {
__attribute__((noplt)) void* __libc_malloc(size_t size) noexcept;
__attribute__((noplt)) void* __libc_calloc(size_t count, size_t size) noexcept;
__attribute__((noplt)) void* __libc_memalign(size_t alignment, size_t size) noexcept;
__attribute__((noplt)) void __libc_free(void* ptr) noexcept;
}

namespace korvane::platform {

inline void* real_malloc(size_t size) { return __libc_malloc(size); }
inline void* real_calloc(size_t count, size_t size) { return __libc_calloc(count, size); }
inline void real_free(void* p) { __libc_free(p); }
inline void* real_aligned_alloc(size_t alignment, size_t size) { return __libc_memalign(alignment, size); }

// posix_memalign on top of memalign, with glibc's argument checks.
inline int real_posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// Usable size of a block (macOS's malloc_size).
inline size_t usable_size(void* p) { return p ? malloc_usable_size(p) : 0; }

// A cheap test that a live, non-null block's usable size is below `limit`,
// from the size word glibc keeps right before every block (the chunk size,
// a multiple of 8, with three flag bits below it: for a limit that is a
// multiple of 8 the flags cannot change the comparison). The usable size is
// never more than the chunk size, so a false answer is only a "maybe": ask
// usable_size for the exact one.
template <size_t limit>
inline bool surely_smaller_than(const void* p) {
  static_assert(limit % 8 == 0);
  return static_cast<const size_t*>(p)[-1] < limit;
}

// Whether a live, non-null block's usable size is at least `limit`, exactly,
// from the size word alone. glibc's chunks are multiples of 16 bytes; a
// chunk in use gives its caller the chunk size less 8 bytes (less 16 for a
// chunk mapped on its own), so for a limit that is a multiple of 16 both
// come to a chunk size of at least limit + 16.
template <size_t limit>
inline bool usable_size_at_least(const void* p) {
  static_assert(limit % 16 == 0);
  return !surely_smaller_than<limit + 16>(p);
}

// Raw system calls: glibc's internal mmap is not exported. syscall() already
// turns a failure into -1 with errno set, which is MAP_FAILED.
inline void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
inline int real_munmap(void* addr, size_t length) { return int(syscall(SYS_munmap, addr, length)); }

inline constexpr int ANONYMOUS_MAPPING_FLAG = MAP_ANONYMOUS;

}  // namespace korvane::platform
