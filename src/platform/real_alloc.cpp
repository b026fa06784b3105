#include "platform/real_alloc.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>

// The C library's own entry points: the allocator when no other one follows
// ours, and the mark that tells the C library's malloc from another.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
}

namespace korvane::platform {

namespace {

// True on the thread that is looking the allocator up. The C library's dlsym
// does not allocate; should another one, its calls fail rather than recurse.
constinit thread_local bool LOOKING_UP = false;
std::atomic<bool> RESOLVED{false};
std::atomic_flag LOOKUP_LOCK = ATOMIC_FLAG_INIT;

// The next allocator's image, when it is not the C library's.
std::atomic<uintptr_t> IMAGE_START{0};
std::atomic<uintptr_t> IMAGE_END{0};
std::atomic<const char*> IMAGE_PATH{nullptr};

bool resolved() {
  resolve_next_allocator();
  return RESOLVED.load(std::memory_order_acquire);
}

void* out_of_memory() noexcept {
  errno = ENOMEM;
  return nullptr;
}

void* malloc_stub(size_t size) noexcept {
  if (!resolved()) return out_of_memory();
  return real_malloc(size);
}

void* calloc_stub(size_t count, size_t size) noexcept {
  if (!resolved()) return out_of_memory();
  return real_calloc(count, size);
}

// Before the lookup no block can have come from us: nothing to release.
void free_stub(void* p) noexcept {
  if (resolved()) real_free(p);
}

// A failed resize leaves the block as it was.
void* realloc_stub(void* p, size_t size) noexcept {
  if (!resolved()) return out_of_memory();
  return real_realloc(p, size);
}

void* aligned_alloc_stub(size_t alignment, size_t size) noexcept {
  if (!resolved()) return out_of_memory();
  return real_aligned_alloc(alignment, size);
}

int posix_memalign_stub(void** out, size_t alignment, size_t size) noexcept {
  if (!resolved()) return ENOMEM;
  return real_posix_memalign(out, alignment, size);
}

size_t usable_size_stub(void* p) noexcept {
  if (!resolved()) return 0;
  return usable_size(p);
}

// posix_memalign on top of the C library's memalign, with its argument checks
// (the C library exports no internal posix_memalign).
int c_library_posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

template <class F>
F next_function(const char* name, F fallback) {
  void* found = dlsym(RTLD_NEXT, name);
  return found != nullptr ? reinterpret_cast<F>(found) : fallback;
}

const void* image_base(const void* code) {
  Dl_info info;
  if (dladdr(code, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void use_c_library(NextAllocator::UsableSize usable) {
  NEXT_ALLOCATOR.calloc.store(__libc_calloc, std::memory_order_relaxed);
  NEXT_ALLOCATOR.free.store(__libc_free, std::memory_order_relaxed);
  NEXT_ALLOCATOR.realloc.store(__libc_realloc, std::memory_order_relaxed);
  NEXT_ALLOCATOR.aligned_alloc.store(__libc_memalign, std::memory_order_relaxed);
  NEXT_ALLOCATOR.posix_memalign.store(c_library_posix_memalign, std::memory_order_relaxed);
  NEXT_ALLOCATOR.usable_size.store(usable, std::memory_order_relaxed);
  NEXT_ALLOCATOR.malloc.store(__libc_malloc, std::memory_order_relaxed);
  C_LIBRARY_HEAP.store(true, std::memory_order_relaxed);
}

// Each function is the next one of its own name, as the process would bind
// it without us; only the usable size must come from the allocator itself.
void use_other_allocator(void* next_malloc, NextAllocator::UsableSize usable) {
  NEXT_ALLOCATOR.calloc.store(next_function<NextAllocator::Calloc>("calloc", __libc_calloc), std::memory_order_relaxed);
  NEXT_ALLOCATOR.free.store(next_function<NextAllocator::Free>("free", __libc_free), std::memory_order_relaxed);
  NEXT_ALLOCATOR.realloc.store(next_function<NextAllocator::Realloc>("realloc", __libc_realloc),
                               std::memory_order_relaxed);
  NEXT_ALLOCATOR.aligned_alloc.store(next_function<NextAllocator::AlignedAlloc>("aligned_alloc", __libc_memalign),
                                     std::memory_order_relaxed);
  NEXT_ALLOCATOR.posix_memalign.store(
      next_function<NextAllocator::PosixMemalign>("posix_memalign", c_library_posix_memalign),
      std::memory_order_relaxed);
  bool own = usable != nullptr && image_base(reinterpret_cast<void*>(usable)) == image_base(next_malloc);
  NEXT_ALLOCATOR.usable_size.store(own ? usable : nullptr, std::memory_order_relaxed);
  NEXT_ALLOCATOR.malloc.store(reinterpret_cast<NextAllocator::Malloc>(next_malloc), std::memory_order_relaxed);
}

void look_up() {
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  auto usable = reinterpret_cast<NextAllocator::UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  if (next_malloc == nullptr || next_malloc == reinterpret_cast<void*>(&__libc_malloc)) {
    use_c_library(usable);
  } else {
    use_other_allocator(next_malloc, usable);
  }
}

struct ImageSearch {
  uintptr_t code;
  uintptr_t start = 0;
  uintptr_t end = 0;
  const char* path = nullptr;
};

// The loaded segments of the object that holds `code`.
int find_image(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ImageSearch*>(data);
  uintptr_t start = UINTPTR_MAX, end = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    uintptr_t to = from + segment.p_memsz;
    start = from < start ? from : start;
    end = to > end ? to : end;
    holds = holds || (search->code >= from && search->code < to);
  }
  if (!holds) return 0;
  search->start = start;
  search->end = end;
  search->path = info->dlpi_name;
  return 1;
}

}  // namespace

constinit NextAllocator NEXT_ALLOCATOR{malloc_stub,        calloc_stub,         free_stub,       realloc_stub,
                                       aligned_alloc_stub, posix_memalign_stub, usable_size_stub};
constinit std::atomic<bool> C_LIBRARY_HEAP{false};

void resolve_next_allocator() noexcept {
  if (RESOLVED.load(std::memory_order_acquire) || LOOKING_UP) return;
  while (LOOKUP_LOCK.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
  if (!RESOLVED.load(std::memory_order_relaxed)) {
    LOOKING_UP = true;
    look_up();
    LOOKING_UP = false;
    RESOLVED.store(true, std::memory_order_release);
  }
  LOOKUP_LOCK.clear(std::memory_order_release);
}

bool usable_size_known() { return NEXT_ALLOCATOR.usable_size.load(std::memory_order_relaxed) != nullptr; }

size_t usable_size(void* p) {
  NextAllocator::UsableSize usable = NEXT_ALLOCATOR.usable_size.load(std::memory_order_relaxed);
  return p != nullptr && usable != nullptr ? usable(p) : 0;
}

void locate_next_allocator() {
  resolve_next_allocator();
  if (c_library_heap()) return;
  ImageSearch search{reinterpret_cast<uintptr_t>(NEXT_ALLOCATOR.malloc.load(std::memory_order_relaxed))};
  if (dl_iterate_phdr(find_image, &search) == 0) return;
  IMAGE_START.store(search.start, std::memory_order_relaxed);
  IMAGE_END.store(search.end, std::memory_order_relaxed);
  IMAGE_PATH.store(search.path, std::memory_order_relaxed);
}

bool inside_next_allocator(const void* code) {
  auto address = reinterpret_cast<uintptr_t>(code);
  return address >= IMAGE_START.load(std::memory_order_relaxed) && address < IMAGE_END.load(std::memory_order_relaxed);
}

const char* next_allocator_path() { return IMAGE_PATH.load(std::memory_order_relaxed); }

}  // namespace korvane::platform
