#pragma once
// Where new functions and callstacks go: the memory tracker's state thread,
// which lives in a layer above this one and installs itself at start-up.
// Until then (and in tests that install nothing) registrations are dropped.
#include <string>

#include "core/thread_state.h"
#include "python/callstack.h"

namespace korvane::python {

struct StateThreadSink {
  void (*register_function)(const NoTracking& guard, FunctionId id, std::string filename, std::string function,
                            Linetable linetable) = nullptr;
  void (*register_callstack)(const NoTracking& guard, CallstackFingerprint fingerprint, Callstack callstack) = nullptr;
};

void set_state_thread_sink(const StateThreadSink& sink);
const StateThreadSink& state_thread_sink();

}  // namespace korvane::python
