#pragma once
// Whole pages straight from the system, for the profiler's own structures
// that must not sit among the program's heap blocks.
#include <cstddef>

namespace korvane::platform {

// Zeroed, readable and writable pages covering `bytes`; null on failure.
void* map_pages(size_t bytes) noexcept;
// Returns what map_pages gave for the same `bytes`.
void unmap_pages(void* pages, size_t bytes) noexcept;

}  // namespace korvane::platform
