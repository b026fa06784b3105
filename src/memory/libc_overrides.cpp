// The C library's allocation and mapping functions, replaced for the whole
// process by symbol preemption (the library is preloaded). Until the load-time
// constructor has run, every replacement passes straight through. Every block
// comes from the allocator behind ours (platform/real_alloc.h): the C
// library's, or another preloaded one.
//
// Hot path: an unsampled allocation is one subtraction from the thread's
// sampling budget (initial-exec TLS) and a free of a block under 16 KiB one
// look at the block's size word (with the C library's heap; another allocator
// is asked for the usable size). Only sampled calls, frees of blocks of 16 KiB
// or more while the state-thread client runs and mapping calls reach the
// state-thread client.
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <optional>

#include "core/panic.h"
#include "core/util.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "core/thread_state.h"
#include "platform/real_alloc.h"

#include "core/export.h"

namespace korvane::memory::libc_overrides {

using allocation::Allocation;

// Written once at load, before other threads can call in.
std::atomic<bool> READY_TO_INTERPOSE{false};

namespace {

bool ready() { return __builtin_expect(READY_TO_INTERPOSE.load(std::memory_order_relaxed), 1); }

// Set while the thread sends a report. Releases are reported whatever the
// thread's state; one made by the reporting machinery itself (a thread start
// by the panic hook, say) frees only the profiler's own memory, which is never
// recorded, and is not reported again.
constinit thread_local bool REPORTING = false;

// Reports never stop the caller; a failure inside them has been handled by
// the panic hook already. True when the report was made (not one of the
// reporting machinery's own).
template <class F>
bool report(F&& send) {
  if (REPORTING) return false;
  REPORTING = true;
  util::DropGuard done([] { REPORTING = false; });
  NoTracking guard = prevent_tracking();
  panic_barrier([&] { send(guard); });
  return true;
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
  report([&](const NoTracking& guard) { memory::update_state().add_allocation(guard, block.get_address(), sample); });
}

// The sampled paths: out of line, so the unsampled path needs no stack frame
// and ends in a jump to the C library.
template <class Make>
void* sampled(const char* where, uint64_t sample, Make&& make) {
  NoTracking guard = prevent_tracking();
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

[[gnu::noinline, gnu::cold]] int sampled_posix_memalign(void** result, size_t alignment, size_t size, uint64_t sample) {
  NoTracking guard = prevent_tracking();
  int code = memory::allocation::posix_memalign_sampled(result, alignment, size);
  // After a failure the location still holds whatever the caller had there.
  if (code == 0) report_sampled_block(Allocation::wrap(*result), sample);
  return code;
}

// The exact sampling decision once the hot path found the budget spent.
// Before the load-time constructor has run nothing is decided or reported.
// Nor is anything sampled from an allocator that does not tell usable sizes:
// its sampled blocks could not be told apart when they are freed.
std::optional<uint64_t> settled_sample(uint64_t size) {
  if (!ready()) return std::nullopt;
  std::optional<uint64_t> sample = settle_sampling_decision(size);
  if (!platform::usable_size_known()) [[unlikely]]
    return std::nullopt;
  return sample;
}

[[gnu::noinline]] void* malloc_settled(size_t size) {
  if (auto sample = settled_sample(size)) return sampled_malloc(size, *sample);
  return checked("malloc", [size] { return Allocation::malloc(size); }).into_raw();
}

[[gnu::noinline]] void* calloc_settled(size_t count, size_t size) {
  if (auto sample = settled_sample(memory::allocation::saturating_product(count, size))) {
    return sampled_calloc(count, size, *sample);
  }
  return checked("calloc", [count, size] { return Allocation::calloc(count, size); }).into_raw();
}

[[gnu::noinline]] void* aligned_alloc_settled(size_t alignment, size_t size) {
  if (auto sample = settled_sample(size)) return sampled_aligned_alloc(alignment, size, *sample);
  return checked("aligned_alloc", [alignment, size] { return Allocation::aligned_alloc(alignment, size); }).into_raw();
}

[[gnu::noinline]] int posix_memalign_settled(void** result, size_t alignment, size_t size) {
  if (auto sample = settled_sample(size)) return sampled_posix_memalign(result, alignment, size, *sample);
  return platform::real_posix_memalign(result, alignment, size);
}

// Completes a release report that the queue's quick push did not finish;
// true when the release is reported.
[[gnu::noinline, gnu::cold]] bool finish_release_report(void* pointer, const memory::FreeReportPath* path,
                                                        memory::QuickPush outcome) noexcept {
  if (outcome == memory::QuickPush::DoneWakeNeeded) {
    path->sender.wake_receiver();
    return true;
  }
  uint64_t address = reinterpret_cast<uint64_t>(pointer);
  return report([&](const NoTracking& guard) { memory::update_state().remove_allocation(guard, address); });
}

// Reports the release of a block that may have been sampled, before the
// block is released or resized; true when reported. The common case, a
// running client and room in the queue's newest segment, makes no call.
// Everything else (a closed queue, a new segment, a contended position, a
// receiver to wake, the debug build's failpoint) goes through the cold path.
inline bool report_release(void* pointer) noexcept {
  // Published only once start-up has run, long after the load.
  const memory::FreeReportPath* path = memory::free_report_path();
  if (path == nullptr) [[unlikely]]
    return false;
  memory::QuickPush outcome = memory::try_quick_free_report(*path, reinterpret_cast<uint64_t>(pointer));
  if (outcome == memory::QuickPush::Done) [[likely]]
    return true;
  return finish_release_report(pointer, path, outcome);
}

// A block of 16 KiB or more (its usable size) may have been sampled: its
// release is reported before the block can be handed out again, on whatever
// thread it is freed. Threads that never track (the profiler's own, those of
// a "libopenblas" image) record no blocks of their own, but may free blocks a
// tracking thread handed them. A free inside a NoTracking section is reported
// too, except one made while the thread reports (see `report`). The common
// case is a leaf that ends in a jump to the allocator: it needs no stack
// frame.
[[gnu::noinline]] void free_large_block(void* pointer) noexcept {
  report_release(pointer);
  platform::real_free(pointer);
}

// A free when the heap is not the C library's, or before the allocator has
// been looked up.
[[gnu::noinline]] void free_from_other_heap(void* pointer) noexcept {
  platform::resolve_next_allocator();
  if (platform::usable_size_reaches<memory::allocation::SAMPLED_BLOCK_MIN_SIZE>(pointer)) {
    return free_large_block(pointer);
  }
  platform::real_free(pointer);
}

// A resize is the release of the old block and a new allocation of the new
// size. The release of a block that may have been sampled is reported before
// the resize, as a free's is: once the allocator has moved the block, another
// thread can get its old address. True when the release was reported.
bool report_release_before_resize(void* pointer) {
  return Allocation::wrap(pointer).is_probably_sampled() && report_release(pointer);
}

// A resize that fails leaves the old block with the caller: what the reported
// release took goes back. (A resize to 0 bytes releases the block and returns
// null.)
void restore_after_failed_resize(void* pointer, const Allocation& block, size_t size, bool released) {
  if (!released || block.get_address() != 0 || size == 0) return;
  util::cold([&] {
    uint64_t address = reinterpret_cast<uint64_t>(pointer);
    report([&](const NoTracking& guard) { memory::update_state().restore_allocation(guard, address); });
  });
}

[[gnu::noinline]] void* resize_unsampled(void* pointer, size_t size) noexcept {
  platform::resolve_next_allocator();
  bool released = report_release_before_resize(pointer);
  Allocation block = checked("realloc", [pointer, size] { return Allocation::realloc(pointer, size); });
  restore_after_failed_resize(pointer, block, size, released);
  return block.into_raw();
}

// The new block is padded like every sampled one, so that its release is
// recognised.
[[gnu::noinline, gnu::cold]] void* sampled_resize(void* pointer, size_t size, uint64_t sample) {
  NoTracking guard = prevent_tracking();
  bool released = report_release_before_resize(pointer);
  Allocation block = checked("realloc", [pointer, size] { return Allocation::realloc_sampled(pointer, size); });
  restore_after_failed_resize(pointer, block, size, released);
  report_sampled_block(block, sample);
  return block.into_raw();
}

[[gnu::noinline]] void* resize_settled(void* pointer, size_t size) noexcept {
  if (auto sample = settled_sample(size)) return sampled_resize(pointer, size, *sample);
  return resize_unsampled(pointer, size);
}

// Mapping calls of the allocator behind ours are its heap's, counted through
// the sampled blocks; mappings are recorded only for tracking threads, while
// unmappings are reported from every thread while the client runs.
bool reports_mapping_calls_of(const void* caller) { return ready() && !platform::inside_next_allocator(caller); }

void* mmap_and_report(const void* caller, void* address, size_t length, int protection, int flags, int descriptor,
                      off_t offset) {
  void* mapping = platform::real_mmap(address, length, protection, flags, descriptor, offset);
  if (mapping != MAP_FAILED && (flags & platform::ANONYMOUS_MAPPING_FLAG) != 0 && reports_mapping_calls_of(caller) &&
      should_track()) {
    util::cold([&] {
      report([&](const NoTracking& guard) {
        memory::update_state().add_mmap(guard, reinterpret_cast<uint64_t>(mapping), length);
      });
    });
  }
  return mapping;
}

bool client_running() { return memory::free_report_path() != nullptr; }

int unmap_and_report(const void* caller, void* address, size_t length) {
  if (reports_mapping_calls_of(caller) && client_running()) {
    util::cold([&] {
      report([&](const NoTracking& guard) {
        memory::update_state().remove_mmap(guard, reinterpret_cast<uint64_t>(address), length);
      });
    });
  }
  // Reported first, also when the unmapping then fails.
  return platform::real_munmap(address, length);
}

// Reported once the system has answered: only then is the new address known.
// The tracker moves the old span only if it held it as an anonymous mapping.
void* remap_and_report(const void* caller, void* old_address, size_t old_size, size_t new_size, int flags,
                       void* new_address) {
  void* moved = platform::real_mremap(old_address, old_size, new_size, flags, new_address);
  if (moved != MAP_FAILED && reports_mapping_calls_of(caller) && client_running()) {
    bool tracking = should_track();
    util::cold([&] {
      report([&](const NoTracking& guard) {
        memory::update_state().remap_mmap(guard, reinterpret_cast<uint64_t>(old_address), old_size,
                                          reinterpret_cast<uint64_t>(moved), new_size, tracking);
      });
    });
  }
  return moved;
}

// Runs when the image is loaded. Taking a guard here makes sure the loading
// thread's state is reachable before any call is interposed.
__attribute__((constructor)) void initialize() {
  NoTracking guard = prevent_tracking();
  platform::locate_next_allocator();
  READY_TO_INTERPOSE.store(true, std::memory_order_relaxed);
}

}  // namespace

}  // namespace korvane::memory::libc_overrides

using korvane::memory::allocation::Allocation;
using korvane::memory::libc_overrides::ready;
namespace overrides = korvane::memory::libc_overrides;

// Each allocation function first takes the request from the thread's sampling
// budget; only when that is spent does it look further (READY_TO_INTERPOSE,
// the exact decision, the sampled block). A thread that does not track has a
// budget it never spends, so its calls pass straight through as well.
KV_EXPORT void* malloc(size_t size) noexcept {
  if (korvane::sampling_budget_spent(size)) [[unlikely]]
    return overrides::malloc_settled(size);
  return overrides::checked("malloc", [size] { return Allocation::malloc(size); }).into_raw();
}

KV_EXPORT void* calloc(size_t count, size_t size) noexcept {
  uint64_t total = korvane::memory::allocation::saturating_product(count, size);
  if (korvane::sampling_budget_spent(total)) [[unlikely]]
    return overrides::calloc_settled(count, size);
  return overrides::checked("calloc", [count, size] { return Allocation::calloc(count, size); }).into_raw();
}

KV_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (korvane::sampling_budget_spent(size)) [[unlikely]] {
    return overrides::aligned_alloc_settled(alignment, size);
  }
  return overrides::checked("aligned_alloc", [alignment, size] { return Allocation::aligned_alloc(alignment, size); })
      .into_raw();
}

KV_EXPORT int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  if (korvane::sampling_budget_spent(size)) [[unlikely]] {
    return overrides::posix_memalign_settled(result, alignment, size);
  }
  return korvane::platform::real_posix_memalign(result, alignment, size);
}

// Only a block of 16 KiB or more may have been sampled (Allocation::
// is_probably_sampled); with the C library's heap the size word in front of
// the block answers that before anything else is looked at.
KV_EXPORT void free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  if (!korvane::platform::c_library_heap()) [[unlikely]]
    return overrides::free_from_other_heap(pointer);
  if (korvane::platform::usable_size_at_least<korvane::memory::allocation::SAMPLED_BLOCK_MIN_SIZE>(pointer))
      [[unlikely]] {
    return overrides::free_large_block(pointer);
  }
  korvane::platform::real_free(pointer);
}

// realloc(NULL, n) is malloc(n). Otherwise the request is taken from the
// thread's budget as any allocation's; what remains, unless a sample is due,
// is free's test: only a block of 16 KiB or more may have been sampled.
KV_EXPORT void* realloc(void* pointer, size_t size) noexcept {
  if (pointer == nullptr) return malloc(size);
  if (korvane::sampling_budget_spent(size)) [[unlikely]]
    return overrides::resize_settled(pointer, size);
  if (!korvane::platform::c_library_heap() ||
      korvane::platform::usable_size_at_least<korvane::memory::allocation::SAMPLED_BLOCK_MIN_SIZE>(pointer))
      [[unlikely]] {
    return overrides::resize_unsampled(pointer, size);
  }
  return overrides::checked("realloc", [pointer, size] { return Allocation::realloc(pointer, size); }).into_raw();
}

// The C library's reallocarray resizes inside the library, past our realloc.
KV_EXPORT void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) [[unlikely]] {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, total);
}

KV_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) noexcept {
  return overrides::mmap_and_report(__builtin_return_address(0), address, length, protection, flags, descriptor,
                                    offset);
}

KV_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int descriptor,
                       off64_t offset) noexcept {
  return overrides::mmap_and_report(__builtin_return_address(0), address, length, protection, flags, descriptor,
                                    offset);
}

KV_EXPORT int munmap(void* address, size_t length) noexcept {
  return overrides::unmap_and_report(__builtin_return_address(0), address, length);
}

// The new address is an argument only under the flags that ask for one.
KV_EXPORT void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) noexcept {
  void* new_address = nullptr;
  if ((flags & korvane::platform::REMAP_TO_ADDRESS_FLAGS) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    new_address = va_arg(arguments, void*);
    va_end(arguments);
  }
  return overrides::remap_and_report(__builtin_return_address(0), old_address, old_size, new_size, flags, new_address);
}
