#include "platform/own_heap.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/fork_resets.h"
#include "platform/real_alloc.h"

namespace korvane::platform {

namespace {

constexpr size_t HEADER = 16;
constexpr size_t PAGE = 4096;
constexpr uint32_t MAGIC = 0x4B764865;  // marks our headers: a foreign pointer is left alone
// Classes: 16-byte steps up to 128 bytes, then four per power of two.
constexpr size_t FINE_CLASSES = 8;
constexpr size_t FINE_LIMIT = 128;
constexpr size_t CLASS_COUNT = FINE_CLASSES + 4 * 11;  // 128 B .. 256 KiB

// In front of every block. `size_word` is the size class of a small block
// and the mapping's length (a multiple of the page, so never a class number)
// of a large one; `offset` leads back from the user pointer to the block's
// or mapping's start (more than HEADER only for aligned blocks).
struct Header {
  uint64_t size_word;
  uint32_t offset;
  uint32_t magic;
};
static_assert(sizeof(Header) == HEADER);

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  std::mutex lock;
  FreeBlock* free = nullptr;
};

struct Heap {
  SizeClass classes[CLASS_COUNT];
  std::mutex chunk_lock;
  char* chunk_next = nullptr;
  char* chunk_end = nullptr;
};

constinit Heap HEAP;

int floor_log2(size_t v) { return 63 - __builtin_clzll(v); }

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

bool size_overflows(size_t size, size_t extra) { return size > SIZE_MAX - extra - PAGE; }

void lock_all() {
  HEAP.chunk_lock.lock();
  for (auto& c : HEAP.classes) c.lock.lock();
}

void unlock_all() {
  for (auto& c : HEAP.classes) c.lock.unlock();
  HEAP.chunk_lock.unlock();
}

// The lowest fork slot: the locks are taken after every other step before a
// fork (which may still allocate) and released before every step after it.
// Set by the first allocation at the latest.
void register_fork_handlers() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire) || registered.exchange(true, std::memory_order_acq_rel)) return;
  set_fork_reset(ForkResetSlot::OwnHeap, unlock_all, unlock_all, lock_all);
}

__attribute__((constructor(101))) void register_fork_handlers_at_load() { register_fork_handlers(); }

void* map_pages(size_t length) {
  void* p = real_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | ANONYMOUS_MAPPING_FLAG, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// A fresh block of `size` bytes from the current chunk, or a new chunk; what
// is left of a chunk too short for the block stays unused.
char* carve(size_t size) {
  std::lock_guard guard(HEAP.chunk_lock);
  if (HEAP.chunk_next == nullptr || size_t(HEAP.chunk_end - HEAP.chunk_next) < size) {
    auto* chunk = static_cast<char*>(map_pages(OWN_HEAP_CHUNK));
    if (chunk == nullptr) return nullptr;
    HEAP.chunk_next = chunk;
    HEAP.chunk_end = chunk + OWN_HEAP_CHUNK;
  }
  char* block = HEAP.chunk_next;
  HEAP.chunk_next += size;
  return block;
}

char* take_block(size_t size_class) {
  SizeClass& c = HEAP.classes[size_class];
  {
    std::lock_guard guard(c.lock);
    if (FreeBlock* block = c.free) {
      c.free = block->next;
      return reinterpret_cast<char*>(block);
    }
  }
  return carve(own_heap_class_size(size_class));
}

void give_back(char* block, size_t size_class) {
  SizeClass& c = HEAP.classes[size_class];
  auto* free_block = reinterpret_cast<FreeBlock*>(block);
  std::lock_guard guard(c.lock);
  free_block->next = c.free;
  c.free = free_block;
}

void* place(char* start, size_t offset, uint64_t size_word) {
  char* user = start + offset;
  *reinterpret_cast<Header*>(user - HEADER) = Header{size_word, uint32_t(offset), MAGIC};
  return user;
}

// `alignment` is a power of two of at least OWN_HEAP_ALIGNMENT.
void* allocate(size_t alignment, size_t size) {
  size_t slack = alignment > OWN_HEAP_ALIGNMENT ? alignment : 0;
  if (size_overflows(size, HEADER + slack)) return nullptr;
  size_t gross = size + HEADER + slack;
  if (gross <= OWN_HEAP_LARGEST_CLASS) {
    size_t size_class = own_heap_class_of(gross);
    char* block = take_block(size_class);
    if (block == nullptr) return nullptr;
    auto user = round_up(reinterpret_cast<uintptr_t>(block) + HEADER, alignment);
    return place(block, user - reinterpret_cast<uintptr_t>(block), size_class);
  }
  size_t length = round_up(gross, PAGE);
  auto* mapping = static_cast<char*>(map_pages(length));
  if (mapping == nullptr) return nullptr;
  auto user = round_up(reinterpret_cast<uintptr_t>(mapping) + HEADER, alignment);
  return place(mapping, user - reinterpret_cast<uintptr_t>(mapping), length);
}

Header* header_of(const void* p) {
  auto* header = reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(p)) - HEADER);
  return header->magic == MAGIC ? header : nullptr;
}

size_t capacity(const Header& header) {
  return header.size_word < CLASS_COUNT ? own_heap_class_size(header.size_word) : header.size_word;
}

}  // namespace

size_t own_heap_class_of(size_t gross) {
  if (gross <= FINE_LIMIT) return gross == 0 ? 0 : (gross - 1) / 16;
  int power = floor_log2(gross - 1);
  size_t step = size_t(1) << (power - 2);
  size_t quarter = (gross - 1 - (size_t(1) << power)) / step;
  return FINE_CLASSES + size_t(power - 7) * 4 + quarter;
}

size_t own_heap_class_size(size_t size_class) {
  if (size_class < FINE_CLASSES) return (size_class + 1) * 16;
  size_t power = 7 + (size_class - FINE_CLASSES) / 4;
  size_t quarter = (size_class - FINE_CLASSES) % 4;
  return (size_t(1) << power) + (quarter + 1) * (size_t(1) << (power - 2));
}

void* own_allocate(size_t size) noexcept {
  register_fork_handlers();
  return allocate(OWN_HEAP_ALIGNMENT, size);
}

void* own_allocate_aligned(size_t alignment, size_t size) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  register_fork_handlers();
  return allocate(alignment < OWN_HEAP_ALIGNMENT ? OWN_HEAP_ALIGNMENT : alignment, size);
}

void* own_allocate_zeroed(size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void* p = own_allocate(total);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
}

void* own_reallocate(void* p, size_t size) noexcept {
  if (p == nullptr) return own_allocate(size);
  size_t old_size = own_usable_size(p);
  if (size <= old_size && size >= old_size / 2) return p;
  void* moved = own_allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, size < old_size ? size : old_size);
  own_release(p);
  return moved;
}

void own_release(void* p) noexcept {
  if (p == nullptr) return;
  Header* header = header_of(p);
  if (header == nullptr) return;
  // A second release of the block then finds no header and does nothing.
  header->magic = 0;
  char* start = static_cast<char*>(p) - header->offset;
  if (header->size_word < CLASS_COUNT) {
    give_back(start, header->size_word);
  } else {
    real_munmap(start, header->size_word);
  }
}

size_t own_usable_size(const void* p) noexcept {
  if (p == nullptr) return 0;
  const Header* header = header_of(p);
  return header == nullptr ? 0 : capacity(*header) - header->offset;
}

}  // namespace korvane::platform
