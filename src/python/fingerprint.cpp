#include "python/fingerprint.h"

#include "core/hash.h"
#include "core/lazy.h"
#include "python/state_thread_sink.h"

namespace korvane::python {

namespace {
// Two compiled-in seed sets, distinct from each other and from the
// function-id seeds, so fingerprints agree across processes.
// (The hasher xors its own constants into the first two seeds, so none of
// these may equal them: a zero pad would make every hash 0.)
constexpr HashSeeds FINGERPRINT_SEEDS_1{0xd1310ba698dfb5acULL, 0x2ffd72dbd01adfb7ULL, 0xa4093822299f31d0ULL,
                                        0x082efa98ec4e6c89ULL};
constexpr HashSeeds FINGERPRINT_SEEDS_2{0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL, 0xc0ac29b7c97c50ddULL,
                                        0x3f84d5b5b5470917ULL};

uint64_t hash_with(const HashSeeds& seeds, const Callstack& callstack) {
  SeededHasher h(seeds);
  callstack.hash(h);
  return h.finish();
}

SafeLazyWrapper<FingerprintRegistry> LOCAL_PROCESS_FINGERPRINT_REGISTRY([] { return new FingerprintRegistry(); });
}  // namespace

CallstackFingerprint callstack_fingerprint(const Callstack& callstack) {
  return CallstackFingerprint{hash_with(FINGERPRINT_SEEDS_1, callstack), hash_with(FINGERPRINT_SEEDS_2, callstack)};
}

bool FingerprintRegistry::maybe_register(CallstackFingerprint fingerprint) {
  std::lock_guard lock(mutex_);
  return seen_.insert(fingerprint).second;
}

bool FingerprintRegistry::register_if_new(const NoTracking& guard, CallstackFingerprint fingerprint,
                                          Callstack& callstack) {
  std::lock_guard lock(mutex_);
  if (!seen_.insert(fingerprint).second) return false;
  if (auto sink = state_thread_sink().register_callstack) sink(guard, fingerprint, std::move(callstack));
  return true;
}

namespace {
// Set once at start-up, before any thread registers anything.
StateThreadSink STATE_THREAD_SINK;
}  // namespace

void set_state_thread_sink(const StateThreadSink& sink) { STATE_THREAD_SINK = sink; }
const StateThreadSink& state_thread_sink() { return STATE_THREAD_SINK; }

FingerprintRegistry& local_process_fingerprint_registry() { return LOCAL_PROCESS_FINGERPRINT_REGISTRY.get(); }

void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static() { LOCAL_PROCESS_FINGERPRINT_REGISTRY.reinitialize(); }

}  // namespace korvane::python
