#pragma once
// The library's own heap: blocks for its C++ objects and for the libraries
// that take allocator callbacks (zstd, the HTTP client), kept apart from the
// allocator the program uses. A profiler thread whose first block came from
// the C library would make it reserve a new per-thread arena (64 MiB of
// address space each); blocks from here come from a few mapped chunks.
//
// Small blocks come in size classes, each a free list under its own lock,
// carved from 1 MiB chunks mapped on demand and never given back; large ones
// are mappings of their own. Every block is 16-byte aligned and carries a
// 16-byte header in front of it. The locks are held across fork (taken by the
// prepare handler, released on both sides), so a child never inherits a
// half-updated list.
#include <cstddef>
#include <cstdint>

namespace korvane::platform {

inline constexpr size_t OWN_HEAP_ALIGNMENT = 16;
// Blocks above this size (header included) are mappings of their own.
inline constexpr size_t OWN_HEAP_LARGEST_CLASS = 256 * 1024;
inline constexpr size_t OWN_HEAP_CHUNK = 1024 * 1024;

// Null when the system gives no memory. A size of 0 gives a distinct block.
void* own_allocate(size_t size) noexcept;
// `alignment` must be a power of two; null otherwise or without memory.
void* own_allocate_aligned(size_t alignment, size_t size) noexcept;
// Zero-filled; null when count * size overflows or without memory.
void* own_allocate_zeroed(size_t count, size_t size) noexcept;
// realloc's contract: null `p` allocates; on failure `p` stays valid.
void* own_reallocate(void* p, size_t size) noexcept;
// Null is ignored; so is a pointer whose header is not one of ours.
void own_release(void* p) noexcept;
// Bytes usable from `p` on; 0 for null or a foreign pointer.
size_t own_usable_size(const void* p) noexcept;

// Size-class arithmetic, exposed for tests: the class of a block of `gross`
// bytes (header included, at most OWN_HEAP_LARGEST_CLASS) and its capacity.
size_t own_heap_class_of(size_t gross);
size_t own_heap_class_size(size_t size_class);

}  // namespace korvane::platform
