// The C library's allocation and mapping functions, replaced for the whole
// process by symbol preemption (the library is preloaded). Until the load-time
// constructor has run, every replacement passes straight through.
//
// Hot path: an unsampled call is one flag test plus one read and one write of
// the thread's state (initial-exec TLS); only sampled calls, frees of blocks
// of 16 KiB or more on tracking threads and mapping calls on tracking threads
// reach the state-thread client.
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#include "core/panic.h"
#include "core/util.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "platform/real_alloc.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvane::libc_overrides {

using memory::allocation::Allocation;

// Written once at load, before other threads can call in.
std::atomic<bool> READY_TO_INTERPOSE{false};

namespace {

bool ready() { return __builtin_expect(READY_TO_INTERPOSE.load(std::memory_order_relaxed), 1); }

// Reports never stop the caller; a failure inside them has been handled by
// the panic hook already.
template <class F>
void report(F&& send) {
  memory::NoTracking guard = memory::prevent_tracking();
  panic_barrier([&] { send(guard); });
}

// A block check that fails in the debug build cannot unwind into C callers.
template <class F>
auto checked(const char* where, F&& make) noexcept -> decltype(make()) {
#ifdef KORVANE_DEBUG
  try {
    return make();
  } catch (const Panic&) {
    abort_on_escaped_panic(where);
  }
#else
  (void)where;
  return make();
#endif
}

// A block made for a sample is reported only when it exists: a null block
// would be filed at address 0 and never released by any free.
void report_sampled_block(const Allocation& block, uint64_t sample) {
  if (block.get_address() == 0) return;
  report([&](const memory::NoTracking& guard) {
    memory::update_state().add_allocation(guard, block.get_address(), sample);
  });
}

// The sampled paths: out of line, so the unsampled path needs no stack frame
// and ends in a jump to the C library.
template <class Make>
void* sampled(const char* where, uint64_t sample, Make&& make) {
  memory::NoTracking guard = memory::prevent_tracking();
  Allocation block = checked(where, make);
  report_sampled_block(block, sample);
  return block.into_raw();
}

[[gnu::noinline, gnu::cold]] void* sampled_malloc(size_t size, uint64_t sample) {
  return sampled("malloc", sample, [size] { return Allocation::malloc_sampled(size); });
}

[[gnu::noinline, gnu::cold]] void* sampled_calloc(size_t count, size_t size, uint64_t sample) {
  return sampled("calloc", sample, [count, size] { return Allocation::calloc_sampled(count, size); });
}

[[gnu::noinline, gnu::cold]] void* sampled_aligned_alloc(size_t alignment, size_t size, uint64_t sample) {
  return sampled("aligned_alloc", sample,
                 [alignment, size] { return Allocation::aligned_alloc_sampled(alignment, size); });
}

[[gnu::noinline, gnu::cold]] int sampled_posix_memalign(void** result, size_t alignment, size_t size,
                                                        uint64_t sample) {
  memory::NoTracking guard = memory::prevent_tracking();
  int code = memory::allocation::posix_memalign_sampled(result, alignment, size);
  // After a failure the location still holds whatever the caller had there.
  if (code == 0) report_sampled_block(Allocation::wrap(*result), sample);
  return code;
}

// A block of 16 KiB or more freed on a tracking thread may have been
// sampled: its release is reported before the block can be handed out again.
[[gnu::noinline, gnu::cold]] void free_large_block(void* pointer) {
  Allocation block = Allocation::wrap(pointer);
  if (block.is_probably_sampled()) {
    report([&](const memory::NoTracking& guard) {
      memory::update_state().remove_allocation(guard, block.get_address());
    });
  }
  block.free();
}

void* mmap_and_report(void* address, size_t length, int protection, int flags, int descriptor,
                      off_t offset) {
  void* mapping = platform::real_mmap(address, length, protection, flags, descriptor, offset);
  if (!ready()) return mapping;
  if (mapping != MAP_FAILED && (flags & platform::ANONYMOUS_MAPPING_FLAG) != 0 && memory::should_track()) {
    util::cold([&] {
      report([&](const memory::NoTracking& guard) {
        memory::update_state().add_mmap(guard, reinterpret_cast<uint64_t>(mapping), length);
      });
    });
  }
  return mapping;
}

// Runs when the image is loaded. Taking a guard here makes sure the loading
// thread's state is reachable before any call is interposed.
__attribute__((constructor)) void initialize() {
  memory::NoTracking guard = memory::prevent_tracking();
  READY_TO_INTERPOSE.store(true, std::memory_order_relaxed);
}

}  // namespace

}  // namespace korvane::libc_overrides

using korvane::libc_overrides::ready;
using korvane::memory::allocation::Allocation;
namespace overrides = korvane::libc_overrides;

KV_EXPORT void* malloc(size_t size) noexcept {
  if (!ready()) return korvane::platform::real_malloc(size);
  if (auto sample = korvane::memory::should_sample_allocation(size)) [[unlikely]] {
    return overrides::sampled_malloc(size, *sample);
  }
  return overrides::checked("malloc", [size] { return Allocation::malloc(size); }).into_raw();
}

KV_EXPORT void* calloc(size_t count, size_t size) noexcept {
  if (!ready()) return korvane::platform::real_calloc(count, size);
  uint64_t total = korvane::memory::allocation::saturating_product(count, size);
  if (auto sample = korvane::memory::should_sample_allocation(total)) [[unlikely]] {
    return overrides::sampled_calloc(count, size, *sample);
  }
  return overrides::checked("calloc", [count, size] { return Allocation::calloc(count, size); }).into_raw();
}

KV_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (!ready()) return korvane::platform::real_aligned_alloc(alignment, size);
  if (auto sample = korvane::memory::should_sample_allocation(size)) [[unlikely]] {
    return overrides::sampled_aligned_alloc(alignment, size, *sample);
  }
  return overrides::checked("aligned_alloc", [alignment, size] { return Allocation::aligned_alloc(alignment, size); })
      .into_raw();
}

KV_EXPORT int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  if (!ready()) return korvane::platform::real_posix_memalign(result, alignment, size);
  if (auto sample = korvane::memory::should_sample_allocation(size)) [[unlikely]] {
    return overrides::sampled_posix_memalign(result, alignment, size, *sample);
  }
  return korvane::platform::real_posix_memalign(result, alignment, size);
}

KV_EXPORT void free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  if (ready() && korvane::memory::should_track() &&
      !korvane::platform::surely_smaller_than(pointer, korvane::memory::allocation::SAMPLED_BLOCK_MIN_SIZE))
      [[unlikely]] {
    return overrides::free_large_block(pointer);
  }
  korvane::platform::real_free(pointer);
}

KV_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int descriptor,
                     off_t offset) noexcept {
  return overrides::mmap_and_report(address, length, protection, flags, descriptor, offset);
}

KV_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int descriptor,
                       off64_t offset) noexcept {
  return overrides::mmap_and_report(address, length, protection, flags, descriptor, offset);
}

KV_EXPORT int munmap(void* address, size_t length) noexcept {
  if (ready() && korvane::memory::should_track()) {
    korvane::util::cold([&] {
      overrides::report([&](const korvane::memory::NoTracking& guard) {
        korvane::memory::update_state().remove_mmap(guard, reinterpret_cast<uint64_t>(address), length);
      });
    });
  }
  // Reported first, also when the unmapping then fails.
  return korvane::platform::real_munmap(address, length);
}
