#pragma once
// The start-up sequence that switches every subsystem on, in a fixed order.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace korvane::runtime {

enum class InitializationMode : uint8_t {
  ParentProcessSingleJob = 0,     // process mode: one job for the whole process
  ParentProcessMultipleJobs = 1,  // API mode: jobs come from the jobs module
  ChildProcessPostFork = 2,       // re-initialisation in a child of a Python-level fork
};

// Runs the start-up sequence on the calling thread, which holds the
// interpreter lock. Fails with the error of a failed process-mode job start
// (to be raised as RuntimeError); panics propagate to the caller.
Status korvane_initialize(InitializationMode mode);

// Connects the lower layers to the ones above them (the panic's restore of
// the default evaluator, the state thread that learns of new functions and
// callstacks). Once per process, before anything can panic or register.
void connect_layers();

}  // namespace korvane::runtime
