/* A small allocator of its own for the preloaded-allocator tests, preloaded
   after the profiler's library. Every block carries a header with a mark, and
   a block without the mark (one made by another allocator) aborts the process
   when it is freed or resized here. Blocks of 256 KiB or more get their own
   mapping, made through the exported mmap. Its constructor allocates a block
   that its destructor frees: an allocation made before the profiler's library
   has run its own constructor. Built by the tests with cc; with
   -DNO_USABLE_SIZE it offers no malloc_usable_size. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);

#define MARK 0x7461676765640a01ULL
#define MAPPED_FROM ((size_t)256 << 10)
#define HEADER 32

struct header {
  uint64_t mark;
  void* base;     /* what __libc_malloc or mmap gave */
  size_t size;    /* the caller's size */
  size_t mapped;  /* the mapping's length, 0 for a heap block */
};

static struct header* header_of(void* p) { return (struct header*)((char*)p - HEADER); }

static struct header* checked(void* p, const char* what) {
  struct header* h = header_of(p);
  if (h->mark != MARK) {
    static const char message[] = "tagged allocator: a block it did not make reached ";
    write(2, message, sizeof message - 1);
    write(2, what, strlen(what));
    write(2, "\n", 1);
    abort();
  }
  return h;
}

static void* allocate(size_t size, size_t alignment) {
  if (alignment < 16) alignment = 16;
  if (size > ((size_t)1 << 48)) {
    errno = ENOMEM;
    return NULL;
  }
  size_t total = size + HEADER + alignment;
  void* base;
  size_t mapped = 0;
  if (total >= MAPPED_FROM) {
    base = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      errno = ENOMEM;
      return NULL;
    }
    mapped = total;
  } else {
    base = __libc_malloc(total);
    if (base == NULL) return NULL;
  }
  uintptr_t user = ((uintptr_t)base + HEADER + alignment - 1) & ~(uintptr_t)(alignment - 1);
  struct header* h = header_of((void*)user);
  h->mark = MARK;
  h->base = base;
  h->size = size;
  h->mapped = mapped;
  return (void*)user;
}

void* malloc(size_t size) { return allocate(size, 16); }

void free(void* p) {
  if (p == NULL) return;
  struct header* h = checked(p, "free");
  h->mark = 0;
  if (h->mapped)
    munmap(h->base, h->mapped);
  else
    __libc_free(h->base);
}

void* calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  void* p = allocate(total, 16);
  if (p != NULL) memset(p, 0, total);
  return p;
}

void* realloc(void* p, size_t size) {
  if (p == NULL) return malloc(size);
  struct header* h = checked(p, "realloc");
  void* moved = malloc(size);
  if (moved == NULL) return NULL;
  memcpy(moved, p, h->size < size ? h->size : size);
  free(p);
  return moved;
}

void* reallocarray(void* p, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, total);
}

static int power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* memalign(size_t alignment, size_t size) {
  if (!power_of_two(alignment)) {
    errno = EINVAL;
    return NULL;
  }
  return allocate(size, alignment);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = allocate(size, alignment);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return allocate(size, 4096); }
void* pvalloc(size_t size) { return allocate((size + 4095) & ~(size_t)4095, 4096); }

#ifndef NO_USABLE_SIZE
size_t malloc_usable_size(void* p) { return p == NULL ? 0 : checked(p, "malloc_usable_size")->size; }
#endif

static void* volatile early_block;

__attribute__((constructor)) static void allocate_early(void) {
  early_block = malloc(100);
  memset(early_block, 1, 100);
}

__attribute__((destructor)) static void free_early(void) { free(early_block); }
