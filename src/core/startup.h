#pragma once
// The start-up sequence that switches every subsystem on, in a fixed order.
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

enum class InitializationMode : uint8_t {
  ParentProcessSingleJob = 0,     // process mode: one job for the whole process
  ParentProcessMultipleJobs = 1,  // API mode: jobs come from the jobs module
  ChildProcessPostFork = 2,       // re-initialisation in a child of a Python-level fork
};

// Runs the start-up sequence on the calling thread, which holds the
// interpreter lock. Returns the error text of a failed process-mode job
// start (to be raised as RuntimeError); panics propagate to the caller.
std::optional<std::string> korvane_initialize(InitializationMode mode);

// The interpreter's full version string (sys.version), read once under the
// interpreter lock; not re-read after a fork.
const std::string& python_version();

}  // namespace korvane
