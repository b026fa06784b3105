// The library's own C++ allocations use the real allocator, so they never
// enter the interposed functions. These definitions are hidden: only code in
// this image (including the static C++ runtime) binds to them.
#include <new>

#include "platform/real_alloc.h"

using korvane::platform::real_free;
using korvane::platform::real_malloc;

namespace {
void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  void* p = real_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* allocate_aligned(std::size_t size, std::align_val_t al) {
  if (size == 0) size = 1;
  void* p = korvane::platform::real_aligned_alloc(static_cast<std::size_t>(al), size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return real_malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return real_malloc(size ? size : 1); }
void* operator new(std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void operator delete(void* p) noexcept { real_free(p); }
void operator delete[](void* p) noexcept { real_free(p); }
void operator delete(void* p, std::size_t) noexcept { real_free(p); }
void operator delete[](void* p, std::size_t) noexcept { real_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { real_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { real_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { real_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { real_free(p); }
