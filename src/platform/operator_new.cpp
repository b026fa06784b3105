// The library's own C++ allocations come from its own heap, so they never
// enter the interposed functions and never make the C library reserve an
// arena for a profiler thread. These definitions are hidden: only code in
// this image (including the static C++ runtime) binds to them.
#include <new>

#include "platform/own_heap.h"

using korvane::platform::own_allocate;
using korvane::platform::own_allocate_aligned;
using korvane::platform::own_release;

namespace {
void* allocate(std::size_t size) {
  void* p = own_allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* allocate_aligned(std::size_t size, std::align_val_t al) {
  void* p = own_allocate_aligned(static_cast<std::size_t>(al), size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return own_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return own_allocate(size); }
void* operator new(std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void operator delete(void* p) noexcept { own_release(p); }
void operator delete[](void* p) noexcept { own_release(p); }
void operator delete(void* p, std::size_t) noexcept { own_release(p); }
void operator delete[](void* p, std::size_t) noexcept { own_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { own_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { own_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { own_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { own_release(p); }
