#pragma once
// Callstack fingerprints and the per-process registry of those already sent
// to the state thread.
#include <mutex>
#include <unordered_set>

#include "core/thread_state.h"
#include "python/callstack.h"

namespace korvane::python {

CallstackFingerprint callstack_fingerprint(const Callstack& callstack);

class FingerprintRegistry {
 public:
  // True when the fingerprint was new (and is now recorded).
  bool maybe_register(CallstackFingerprint fingerprint);
  // As maybe_register, and for a new fingerprint queues the callstack's
  // registration before the lock is released, so no add that carries the
  // fingerprint can reach the state thread ahead of it.
  bool register_if_new(const NoTracking& guard, CallstackFingerprint fingerprint, Callstack& callstack);

 private:
  struct Hash {
    size_t operator()(const CallstackFingerprint& f) const {
      return size_t(f.hash1 ^ (f.hash2 * 0x9e3779b97f4a7c15ULL));
    }
  };
  std::mutex mutex_;
  std::unordered_set<CallstackFingerprint, Hash> seen_;
};

FingerprintRegistry& local_process_fingerprint_registry();

}  // namespace korvane::python
