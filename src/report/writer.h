#pragma once
// Writes a job's whole report into its archive: the memory-profile files,
// the runtime files of the job's sampler, and index.html last.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "core/error.h"
#include "memory/function_registry.h"
#include "render/flamegraph_prep.h"

namespace korvane::memory {
struct TrackerState;
}
namespace korvane::performance {
class PerformanceTracker;
}

namespace korvane::report {

// What the report page says of the job.
struct JobFacts {
  std::string id;  // "unknown" when the job has none
  std::chrono::system_clock::time_point started;
  std::vector<std::string> command;  // program name first
};

// What the report takes of the memory tracker at the job's end: the peak, its
// callstacks with the function names seen so far, and a copy of the callstack
// clean-up (line tables, entry points). The report is then written from it on
// any thread while the tracker runs on. Not movable: the callstacks refer to
// the clean-up beside them.
struct MemorySnapshot {
  uint64_t peak_bytes = 0;
  memory::CallstackCleanup cleanup;
  std::optional<render::FlamegraphCallstacks> callstacks;

  MemorySnapshot() = default;
  MemorySnapshot(const MemorySnapshot&) = delete;
  MemorySnapshot& operator=(const MemorySnapshot&) = delete;
};

// On the state thread, which owns the tracker. Making the names' reader
// takes the interpreter lock (notebook display names).
std::unique_ptr<MemorySnapshot> take_memory_snapshot(memory::TrackerState& state);

// Runs after the sampler has stopped; adds no context to the errors it
// passes up.
Status write_report(const MemorySnapshot& memory, performance::PerformanceTracker& performance,
                    archive::Archiver& archiver, const JobFacts& job);

// peak-memory.svg, peak-memory-reversed.svg and peak-memory.prof.
Status write_memory_profiling(const MemorySnapshot& memory, archive::Archiver& archiver);

inline constexpr const char* NO_DATA_LINE = "No data available, perhaps the job used too little memory 1";
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);

// "Peak tracked memory usage (1.5 MiB)".
std::string peak_memory_title(uint64_t peak_bytes);
// RFC 3339 in UTC with microseconds, or "error-getting-time".
std::string format_report_time(std::chrono::system_clock::time_point t);
// "{long version} ({kernel})", "?" for a missing part.
std::string format_os(const std::optional<std::string>& long_version, const std::optional<std::string>& kernel);
// Arguments joined by spaces; bytes that are not UTF-8 become U+FFFD.
std::string format_command(const std::vector<std::string>& args);

}  // namespace korvane::report
