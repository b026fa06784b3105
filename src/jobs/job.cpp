#include "jobs/job.h"

#include <fmt/format.h>

#include <utility>

#include "archive/combo_key.h"
#include "config/config.h"
#include "core/export.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/util.h"
#include "memory/api.h"
#include "core/thread_state.h"
#include "platform/system_info.h"
#include "python/pyutil.h"
#include "python/startup.h"

namespace korvane::jobs {

namespace {

constexpr const char* LOG_TARGET = "korvane::job";

SafeLazyWrapper<JobSlot> JOB_SESSION([] { return new JobSlot(); });

constexpr const char* SHUTDOWN_HOOK_CODE =
    "\n"
    "import atexit\n"
    "from korvane.api import _finish_job\n"
    "atexit.register(_finish_job)\n";

// The pending Python exception as the hand-over's failure. One that a signal
// handler of the program raised meanwhile is the program's: it is raised
// there, as plain python would have, and is no failure of ours.
Status python_failure() {
  if (python::raise_signal_exception_in_program()) return ok_status();
  return Error(python::take_exception_text());
}

// The package's result calls use only what the program has imported: an
// import at a job's end would search the script's folder first (a module
// there named like a standard one would run) and read files, each read
// letting the program's busy threads take the interpreter lock.
Result<python::PyRef> package_attribute(const char* name) {
  python::PyRef api = python::loaded_module("korvane.api");
  if (!api) return Error("korvane.api is not imported");
  python::PyRef attribute = python::PyRef::steal(PyObject_GetAttrString(api.get(), name));
  if (!attribute) return Error(python::take_exception_text());
  return attribute;
}

// A call's result (null: it raised).
Status called(const python::PyRef& result) { return result ? ok_status() : python_failure(); }

void log_hand_over_failure(const Status& ran) {
  if (!ran.ok()) KV_LOG_ERROR(LOG_TARGET, "Error logging result: {}", ran.error().to_string());
}

// A hand-over (a callable returning a Status) that owns its values: a report
// that outlasts finish_job's wait still hands its result over, later.
template <class HandOver>
class PackageHandOver final : public python::LateWork {
 public:
  explicit PackageHandOver(HandOver hand_over) : hand_over_(std::move(hand_over)) {}
  void run() override { log_hand_over_failure(hand_over_()); }
  void refuse() override { log_hand_over_failure(Error("the interpreter is not available to the profiler")); }

 private:
  HandOver hand_over_;
};

// Runs `hand_over` under the interpreter lock, now or once the program's main
// thread can; failures are logged, never raised.
template <class HandOver>
void hand_to_package(HandOver hand_over) {
  python::run_with_interpreter_or_later(std::make_unique<PackageHandOver<HandOver>>(std::move(hand_over)));
}

// The command as the user ran it: the launcher that starts the profiler runs
// the interpreter with arguments of its own, which the process's arguments
// keep but sys.orig_argv leaves out.
std::vector<std::string> command_as_run() {
  std::vector<std::string> command = python::original_command_line();
  return command.empty() ? platform::command_line_arguments() : command;
}

python::PyRef py_u64(uint64_t value) { return python::PyRef::steal(PyLong_FromUnsignedLongLong(value)); }

python::PyRef py_path_text(const std::optional<std::string>& path) {
  if (!path) return python::none();
  return python::PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(path->data(), Py_ssize_t(path->size())));
}

// The report's path for the package: a pathlib Path when the program has
// imported pathlib, else the str itself.
python::PyRef py_report_path(const std::optional<std::string>& path) {
  python::PyRef text = py_path_text(path);
  python::PyRef pathlib = python::loaded_module("pathlib");
  if (!text || !path || !pathlib) return text;
  python::PyRef path_type = python::PyRef::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
  if (!path_type) return {};
  return python::PyRef::steal(PyObject_CallOneArg(path_type.get(), text.get()));
}

// The report is still being written, unpacked or uploaded. It may still
// finish while the program runs on; a process that ends now (the usual case,
// at exit) loses what is not done, and nothing else would say so.
[[gnu::noinline, gnu::cold]] void log_unfinished_report(const std::optional<JobSession>& session,
                                                        const std::optional<std::string>& output_path, bool unpacked) {
  std::string why = "The report is still being written.";
  if (session) {
    why = fmt::format(
        "The report is still being written or uploaded.\nRegistration status:\n{}\n\n"
        "Upload status:\n{}",
        session->registration_status().to_string(), session->upload_status());
  }
  if (unpacked && output_path) {
    KV_LOG_WARN(LOG_TARGET,
                "=korvane= Gave up waiting for the Korvane report's upload: the report is in {}, but its upload "
                "is not finished, and it is lost if the process ends now. {}",
                *output_path, why);
    return;
  }
  KV_LOG_WARN(LOG_TARGET,
              "=korvane= Gave up waiting for the Korvane report: it is not finished, and it is lost "
              "if the process ends now. {}",
              why);
}

// The job as the state thread takes it: it writes and uploads the report there.
class FinishedCurrentJob final : public memory::FinishedJob {
 public:
  explicit FinishedCurrentJob(std::unique_ptr<CurrentJob> job) : job_(std::move(job)) {}
  void upload_report(memory::TrackerState& state, memory::DumpEnd ended) override {
    jobs::upload_report(std::move(job_), state, std::move(ended));
  }

 private:
  std::unique_ptr<CurrentJob> job_;
};

}  // namespace

JobSlot& job_session() { return JOB_SESSION.get(); }
void reinitialize_JOB_SESSION_static() { JOB_SESSION.reinitialize(); }

uint64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) return 0;
  return uint64_t(secs);
}

std::unique_ptr<CurrentJob> CurrentJob::create_default() {
  auto job = std::make_unique<CurrentJob>();
  job->start_time = std::chrono::system_clock::now();
  job->performance_tracker = performance::PerformanceTracker::create();
  job->combo_key = archive::generate_combo_key();
  return job;
}

void CurrentJob::log_success(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                             uint64_t peak_memory_kb, bool report_written, bool upload_failed) const {
  std::optional<std::string> path = report_written ? output_path : std::nullopt;
  hand_to_package([start_secs = secs_since_epoch(start_time), job_id = job_id, download_key = std::move(download_key),
                   decryption_key = std::move(decryption_key), path = std::move(path), peak_memory_kb,
                   upload_failed]() -> Status {
    auto log_result = package_attribute("_log_result");
    if (!log_result) return log_result.take_error();
    python::PyRef secs = py_u64(start_secs);
    python::PyRef id = python::to_py_optional_str(job_id);
    python::PyRef download = python::to_py_optional_str(download_key);
    python::PyRef decryption = python::to_py_optional_str(decryption_key);
    python::PyRef report_path = py_report_path(path);
    python::PyRef peak = py_u64(peak_memory_kb);
    if (!secs || !id || !download || !decryption || !report_path || !peak) return python_failure();
    python::PyRef args = python::PyRef::steal(
        PyTuple_Pack(6, secs.get(), id.get(), download.get(), decryption.get(), report_path.get(), peak.get()));
    if (!args) return python_failure();
    // Only a failed upload adds the keyword: a successful one's call is as it always was.
    python::PyRef keywords;
    if (upload_failed) {
      keywords = python::PyRef::steal(Py_BuildValue("{s:O}", "upload_failed", Py_True));
      if (!keywords) return python_failure();
    }
    return called(python::PyRef::steal(PyObject_Call(log_result.value().get(), args.get(), keywords.get())));
  });
}

void CurrentJob::log_error(const std::string& message) const {
  hand_to_package([message]() -> Status {
    auto logger = package_attribute("_LOGGER");
    if (!logger) return logger.take_error();
    python::PyRef text = python::to_py_str(message);
    if (!text) return python_failure();
    python::PyRef error = python::PyRef::steal(PyObject_GetAttrString(logger.value().get(), "error"));
    if (!error) return python_failure();
    return called(python::PyRef::steal(PyObject_CallOneArg(error.get(), text.get())));
  });
}

void register_shutdown_hook_for_process_mode() {
  python::GilGuard gil;
  Status ran = python::run_code(SHUTDOWN_HOOK_CODE);
  if (!ran.ok()) panic("Failed to register the exit hook that finishes the job: " + ran.error().to_string());
}

Status start_job(std::optional<std::string> job_id, std::optional<std::string> output_path) {
  NoTracking guard = prevent_tracking();
  JobSlot& slot = job_session();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.job || slot.finishing) return Error("Can't start a job if a job is already running");
  }
  config::Configuration& configuration = config::configuration();
  config::ParentProcessMode* parent = configuration.parent();
  if (parent == nullptr) return Error("Can't a start a job in a child process");
  std::string base_url = parent->base_url;

  memory::update_state().reset(guard);
  std::optional<JobSession> session;
  if (auto credentials = configuration.backend_credentials()) {
    session = JobSession::register_with_backend(base_url, credentials->access_key, credentials->secret);
  }
  std::unique_ptr<CurrentJob> job = CurrentJob::create_default();
  job->job_id = std::move(job_id);
  job->session = std::move(session);
  job->output_path = std::move(output_path);
  job->command = command_as_run();

  std::lock_guard lock(slot.mutex);
  slot.job = std::move(job);
  return ok_status();
}

void finish_job() {
  NoTracking guard = prevent_tracking();
  JobSlot& slot = job_session();
  std::unique_ptr<CurrentJob> job;
  {
    std::lock_guard lock(slot.mutex);
    job = std::move(slot.job);
    if (!job) return;
    slot.finishing = true;
  }
  // The slot is given back once the dump is queued, or on any other way out;
  // only once: by the end of the wait, a job started since may be finishing.
  bool finishing = true;
  auto release_slot = [&] {
    if (!std::exchange(finishing, false)) return;
    std::lock_guard lock(slot.mutex);
    slot.finishing = false;
  };
  auto released = util::drop_guard([&] { release_slot(); });
  job->performance_tracker->stop();
  job->performance_tracker->join();
  config::ParentProcessMode* parent = config::configuration().parent();
  // Without a report the job is dropped; a registration still in flight ends
  // by itself.
  if (parent == nullptr || !parent->generate_report) return;
  // To say why, should the wait run out.
  std::optional<JobSession> session = job->session;
  std::optional<std::string> output_path = job->output_path;
  std::shared_ptr<std::atomic<bool>> unpacked = job->report_unpacked;
  auto finished = std::make_unique<FinishedCurrentJob>(std::move(job));
  if (memory::update_state().dump_finished_job(guard, std::move(finished), release_slot)) {
    log_unfinished_report(session, output_path, unpacked->load());
  }
}

}  // namespace korvane::jobs

#ifdef KORVANE_DEBUG
// Samples of process `pid` the running job's sampler has taken so far; -1
// without a job. Lets a test wait for a child to be sampled.
KV_EXPORT long long korvane_debug_job_samples_of(long long pid) {
  korvane::jobs::JobSlot& slot = korvane::jobs::job_session();
  std::lock_guard lock(slot.mutex);
  if (!slot.job || !slot.job->performance_tracker) return -1;
  return (long long)slot.job->performance_tracker->samples_of(korvane::performance::ProcessUid(pid));
}
#endif  // KORVANE_DEBUG
