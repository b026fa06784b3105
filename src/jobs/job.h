#pragma once
// The job lifecycle: one running job at a time in a parent process.
#include <memory>
#include <optional>
#include <string>

namespace korvane::memory {
struct TrackerState;
}

namespace korvane::jobs {

struct CurrentJob;

// Registers the exit hook that finishes the process-mode job.
void register_shutdown_hook_for_process_mode();
// Starts a job; returns an error text when it cannot start.
std::optional<std::string> start_job(std::optional<std::string> job_id, std::optional<std::string> output_path);
// On the state thread: writes, stores and uploads the job's report and hands
// the result back to the Python package.
void upload_report(std::unique_ptr<CurrentJob> job, memory::TrackerState& state);

}  // namespace korvane::jobs
