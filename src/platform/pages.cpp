#include "platform/pages.h"

#include <sys/mman.h>

#include "platform/real_alloc.h"

namespace korvane::platform {

// Through the raw system call: the library's own mmap would report the
// mapping as the calling thread's. The sanitizers must see the mapping, and
// their builds have no interposed mmap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void* map_pages(size_t bytes) noexcept {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}
void unmap_pages(void* pages, size_t bytes) noexcept { ::munmap(pages, bytes); }
#else
void* map_pages(size_t bytes) noexcept {
  void* pages = real_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}
void unmap_pages(void* pages, size_t bytes) noexcept { real_munmap(pages, bytes); }
#endif

}  // namespace korvane::platform
