// Placeholder until the job lifecycle lands: no jobs, no reports.
#include "jobs/job.h"

namespace korvane::jobs {
void register_shutdown_hook_for_process_mode() {}
std::optional<std::string> start_job(std::optional<std::string>, std::optional<std::string>) { return std::nullopt; }
void upload_report(std::unique_ptr<CurrentJob>, memory::TrackerState&) {}
}  // namespace korvane::jobs
