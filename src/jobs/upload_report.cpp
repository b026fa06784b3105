// The end of a job on the state thread: write, store, upload and unpack the
// report, then hand the result to the Python package.
#include "jobs/job.h"
#include "jobs/store.h"
#include "memory/tracker_state.h"
#include "report/writer.h"

namespace korvane::jobs {

namespace {
constexpr Millis UPLOAD_WAIT{600'000};
}

void upload_report(std::unique_ptr<CurrentJob> job, memory::TrackerState& state) {
  state.tracker.check_if_new_peak();
  uint64_t peak_memory_kb = state.tracker.get_peak_allocated_bytes() / 1024;
  const std::string job_id = job->job_id.value_or("unknown");
  ReportWriter writer = [&](archive::Archiver& archiver) {
    return report::write_report(state, *job->performance_tracker, archiver, {job_id, job->start_time, job->command});
  };
  JobSession* session = job->session ? &*job->session : nullptr;
  auto stored = store_and_upload_report(session, std::move(writer), UPLOAD_WAIT, job->output_path, job->combo_key);
  if (!stored.ok()) {
    job->log_error("Failed to generate or upload Korvane report: " + stored.error().to_string());
    return;
  }
  StoredReport& report = stored.value();
  job->log_success(std::move(report.download_key), std::move(report.decryption_key), peak_memory_kb,
                   report.written_to_directory);
}

}  // namespace korvane::jobs
