#pragma once
// zstd's contexts take their memory from the library's own heap: the report is
// compressed on a profiler thread (and by zstd's workers), which must not make
// the C library reserve per-thread arenas.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "platform/own_heap.h"

namespace korvane::archive {

inline ZSTD_customMem own_heap_for_zstd() {
  return ZSTD_customMem{
      [](void*, size_t size) { return platform::own_allocate(size); },
      [](void*, void* address) { platform::own_release(address); },
      nullptr,
  };
}

}  // namespace korvane::archive
