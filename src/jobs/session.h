#pragma once
// A job's backend session: registration with the backend in the background
// (randomised exponential back-off), and the retrying upload of the report
// archive on a thread of its own, waited for a bounded time.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "jobs/backend_http.h"

namespace korvane::jobs {

using Millis = std::chrono::milliseconds;

struct JobRegistrationStatus {
  enum class Kind { Unregistered, Registered, AuthorizationFailure };
  Kind kind = Kind::Unregistered;
  std::string text;                       // Unregistered, AuthorizationFailure
  std::optional<CreateJobResult> result;  // Registered

  // "unregistered (...)", "registered (id: ...)", "authorization failure (...)".
  std::string to_string() const;
};

// Delays drawn uniformly from the interval +-25%, the interval doubling up to
// its maximum; none once the elapsed time (plus the delay) passes the limit.
struct BackoffSettings {
  Millis initial{50};
  double randomization = 0.25;
  double multiplier = 2.0;
  Millis max_interval{500};
  Millis max_elapsed{900'000};
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffSettings settings) : settings_(settings), interval_(settings.initial) {}
  // `unit_random` in [0, 1) picks the delay inside the randomised interval.
  std::optional<Millis> next_delay(Millis elapsed, double unit_random);

 private:
  BackoffSettings settings_;
  Millis interval_;
};

struct SessionTimings {
  BackoffSettings backoff;
  Millis poll_interval{50};
  int max_polls = 100;
  int upload_attempts = 5;
  Millis attempt_pause{50};
};

// The network calls a session makes (replaced in tests).
struct BackendCalls {
  std::function<api::HttpResult<CreateJobResult>(std::string base_url, std::string key, std::string secret)>
      register_job;
  std::function<Status(std::string base_url, std::string key, std::string secret, const Uuid& id, int fd)>
      upload_report;
  static BackendCalls real();
};

// Opens the archive for one upload attempt: a new read-only descriptor that
// the attempt takes over, or the error that ends the upload.
using ArchiveOpener = std::function<Result<int>()>;

class JobSessionInner {
 public:
  JobSessionInner(std::string base_url, std::string key, std::string secret, BackendCalls calls,
                  SessionTimings timings);

  JobRegistrationStatus registration_status() const;
  void cancel_registration() { cancelled_.store(true, std::memory_order_release); }
  std::string upload_status() const;

  // The registration thread's body.
  static void register_job(std::shared_ptr<JobSessionInner> self);
  // The upload thread's body: the registration's download key, or an error.
  static Result<std::optional<std::string>> finish_job(std::shared_ptr<JobSessionInner> self,
                                                       const ArchiveOpener& open_archive);

 private:
  void set_registration(JobRegistrationStatus status);
  void set_upload_status(std::string text);

  mutable std::mutex registration_mutex_;
  JobRegistrationStatus registration_;
  const std::string api_access_key_;
  const std::string api_secret_;
  const std::string base_url_;
  mutable std::mutex upload_mutex_;
  std::string upload_status_ = "Not started, blocked on job registration.";
  std::atomic<bool> cancelled_{false};
  const BackendCalls calls_;
  const SessionTimings timings_;
};

class JobSession {
 public:
  // Starts the registration thread and returns at once.
  static JobSession register_with_backend(std::string base_url, std::string api_access_key, std::string api_secret,
                                          BackendCalls calls = BackendCalls::real(), SessionTimings timings = {});

  // Uploads the archive on a new thread and waits at most `wait_for`: the
  // registration's download key (or none), or an error naming the
  // registration and upload states. The thread may outlive the wait; each of
  // its attempts opens the archive anew.
  Result<std::optional<std::string>> upload(ArchiveOpener open_archive, Millis wait_for);
  // The archive at `path`.
  Result<std::optional<std::string>> upload(std::string path, Millis wait_for);

  // The registration answer once registered.
  std::optional<CreateJobResult> registration_info() const;
  JobRegistrationStatus registration_status() const { return inner_->registration_status(); }
  std::string upload_status() const { return inner_->upload_status(); }

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace korvane::jobs
