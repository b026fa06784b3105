// The end of a job: the state thread takes what the report needs of the
// memory tracker and goes back to the program's commands; the report's
// archive, the unpacking, the upload and its wait, and the result's hand-over
// follow beside it.
#include <mutex>

#include "core/log.h"
#include "jobs/job.h"
#include "jobs/store.h"
#include "memory/tracker_state.h"
#include "platform/threads.h"
#include "report/writer.h"

namespace korvane::jobs {

namespace {

constexpr const char* LOG_TARGET = "korvane::job";
constexpr Millis UPLOAD_WAIT{600'000};
constexpr const char* FAILURE = "Failed to generate or upload Korvane report: ";

// One report's archive is written at a time, as when the state thread wrote
// them all: jobs that end back to back add one report's memory (its renderer
// and compressor) beside the program's, not one for each.
std::mutex REPORT_WRITING_MUTEX;

// What follows the tracker's snapshot: it owns the job, the snapshot and then
// the archive, and answers the waiting finish_job once the result has been
// handed over.
struct ReportEnd {
  std::unique_ptr<CurrentJob> job;
  std::unique_ptr<report::MemorySnapshot> memory;
  memory::DumpEnd ended;

  void run() {
    uint64_t peak_memory_kb = memory->peak_bytes / 1024;
    const std::string job_id = job->job_id.value_or("unknown");
    ReportWriter writer = [&](archive::Archiver& archiver) {
      return report::write_report(*memory, *job->performance_tracker, archiver,
                                  {job_id, job->start_time, job->command});
    };
    Result<ArchiveFile> archive = [&] {
      std::lock_guard writing(REPORT_WRITING_MUTEX);
      auto written = write_report_archive(writer, job->combo_key);
      // The samples and the snapshot are in the archive now; the upload may
      // take long.
      job->performance_tracker.reset();
      memory.reset();
      return written;
    }();
    if (!archive.ok()) {
      job->log_error(FAILURE + archive.error().to_string());
      return finish();
    }
    JobSession* session = job->session ? &*job->session : nullptr;
    auto mark_unpacked = [flag = job->report_unpacked] { flag->store(true); };
    StoredReport report = unpack_and_upload(session, std::move(archive.value()), UPLOAD_WAIT, job->output_path,
                                            job->combo_key, mark_unpacked);
    if (report.upload_error) job->log_error(FAILURE + report.upload_error->to_string());
    // A failed upload's report is still the user's when it is on disk.
    if (!report.upload_error || report.written_to_directory) {
      job->log_success(std::move(report.download_key), std::move(report.decryption_key), peak_memory_kb,
                       report.written_to_directory, report.upload_error.has_value());
    }
    finish();
  }

  void finish() {
    job.reset();  // gone before finish_job hears of the end
    ended.answer();
  }
};

// A thread that writes, stores and uploads the report while the state thread
// runs on; never joined (an upload can outlast the process). Should none
// start, the state thread does it all itself.
void run_beside_state_thread(const std::shared_ptr<ReportEnd>& end) {
  auto spawned = platform::spawn_thread([end] { end->run(); }, "", true, platform::ThreadStack::Deep);
  if (spawned.ok()) return;
  KV_LOG_WARN(LOG_TARGET, "=korvane= The report holds up the profiler: no thread of its own ({})",
              spawned.error().to_string());
  end->run();
}

}  // namespace

void upload_report(std::unique_ptr<CurrentJob> job, memory::TrackerState& state, memory::DumpEnd ended) {
  run_beside_state_thread(
      std::make_shared<ReportEnd>(ReportEnd{std::move(job), report::take_memory_snapshot(state), std::move(ended)}));
}

}  // namespace korvane::jobs
