#pragma once
// Writes a job's whole report into its archive: the memory-profile files,
// the runtime files of the job's sampler, and index.html last.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "core/error.h"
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

// Runs on the state thread after the sampler has stopped; adds no context to
// the errors it passes up.
Status write_report(memory::TrackerState& state, performance::PerformanceTracker& performance,
                    archive::Archiver& archiver, const JobFacts& job);

// peak-memory.svg, peak-memory-reversed.svg and peak-memory.prof. Gives back
// the callstacks, whose reader serves the rest of the report: making a reader
// takes the interpreter lock.
Result<render::FlamegraphCallstacks> write_memory_profiling(memory::TrackerState& state, archive::Archiver& archiver);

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
