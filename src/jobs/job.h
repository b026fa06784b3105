#pragma once
// The job lifecycle: one running job at a time in a parent process, held in
// JOB_SESSION from start_job until finish_job hands it to the state thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/session.h"
#include "memory/commands.h"
#include "performance/performance_tracker.h"

namespace korvane::jobs {

struct CurrentJob {
  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> job_id;  // replaced by set_job_id while running
  std::optional<JobSession> session;
  std::optional<std::string> output_path;
  std::unique_ptr<performance::PerformanceTracker> performance_tracker;
  std::string combo_key;             // encrypts the archive; handed back as the decryption key
  std::vector<std::string> command;  // as the user ran it, for the report page
  // Set once the report is unpacked into `output_path` at the job's end; read
  // by a finish_job that gives up waiting for the upload that follows.
  std::shared_ptr<std::atomic<bool>> report_unpacked = std::make_shared<std::atomic<bool>>(false);

  // Start time now, sampler started, fresh archive key, nothing else set.
  static std::unique_ptr<CurrentJob> create_default();

  std::string debug_text() const { return "CurrentJob {}"; }

  // Hand the job's result to korvane.api under the interpreter lock; an
  // exception there is logged, never raised, except that of a signal handler
  // of the program, which is raised in the program. `report_written` tells
  // whether the output directory holds the report (otherwise no path is
  // passed); `upload_failed` adds the keyword upload_failed=True.
  void log_success(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                   uint64_t peak_memory_kb, bool report_written, bool upload_failed = false) const;
  void log_error(const std::string& message) const;
};

// JOB_SESSION: the slot of the running job. Its mutex is held only for short
// checks, moves and field updates, never while waiting for the interpreter
// lock or the state thread.
struct JobSlot {
  std::mutex mutex;
  std::unique_ptr<CurrentJob> job;
  // A finished job is on its way to the state thread: the slot stays taken
  // until its dump is queued, so no new job resets the tracker before it.
  bool finishing = false;
};
JobSlot& job_session();
// Forked child: a fresh empty slot; the parent's is abandoned untouched.
void reinitialize_JOB_SESSION_static();

// Registers korvane.api's _finish_job with atexit (panics on failure).
void register_shutdown_hook_for_process_mode();
// Starts a job; fails when it cannot start.
Status start_job(std::optional<std::string> job_id, std::optional<std::string> output_path);
// Takes the job out of JOB_SESSION, stops its sampler and hands it to the
// state thread for the report; waits at most 300 s for the job's end (the
// upload included); until the report is queued, start_job is refused as
// while the job runs. Called without the interpreter lock.
void finish_job();
// On the state thread: writes the job's report into its archive; then,
// beside the state thread, uploads and unpacks it and hands the result back
// to the Python package, and answers `ended`.
void upload_report(std::unique_ptr<CurrentJob> job, memory::TrackerState& state, memory::DumpEnd ended);

// Whole seconds from the epoch to `t`, 0 before the epoch.
uint64_t secs_since_epoch(std::chrono::system_clock::time_point t);

}  // namespace korvane::jobs
