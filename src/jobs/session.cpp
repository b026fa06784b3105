/*
 * Registers a job with the backend on its own thread, retrying with exponential backoff, and later
 * uploads the report from a second thread while the caller waits a bounded time. Both threads and
 * the JobSession share one JobSessionInner through shared_ptr copies, so it lives as long as the
 * longest of them. The registration thread writes the registration status under one mutex; the
 * upload thread polls that status until it reads Registered, then writes the upload status under a
 * second mutex. On leaving finish_job, the upload thread cancels the registration, which stops any
 * retry at its next turn.
 */
#include "jobs/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/panic.h"
#include "core/util.h"
#include "platform/fd.h"
#include "platform/random.h"
#include "platform/threads.h"

namespace korvane::jobs {

namespace {

constexpr const char* LOG_TARGET = "orlo_client";
constexpr const char* WRONG_CREDENTIALS = "Make sure you're using the correct API key and secret.";

double unit_random() {
  // One generator per thread, seeded once from platform randomness, so threads share no generator
  // state.
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed;
    platform::fill_random(&seed, sizeof(seed));
    return std::mt19937_64(seed);
  }();
  // The result lies in [0, 1), the form next_delay expects for `random`.
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// The one result of an upload thread.
struct UploadChannel {
  std::mutex mutex;
  std::condition_variable ready;
  // Set at most once, by the upload thread, when finish_job returns.
  std::optional<Result<std::optional<std::string>>> result;
  // Set on every way out of the upload thread, so a waiter wakes even when no result was stored.
  bool closed = false;
};

}  // namespace

std::string JobRegistrationStatus::to_string() const {
  switch (kind) {
    case Kind::Unregistered: return fmt::format("unregistered ({})", text);
    // A Registered status without a result shows an empty id.
    case Kind::Registered: return fmt::format("registered (id: {})", result ? result->id.to_string() : "");
    case Kind::AuthorizationFailure: return fmt::format("authorization failure ({})", text);
  }
  return "";
}

std::optional<Millis> ExponentialBackoff::next_delay(Millis elapsed, double random) {
  // An attempt that starts after max_elapsed gets no delay and ends the retries.
  if (elapsed > settings_.max_elapsed) return std::nullopt;
  double interval = double(interval_.count());
  double delta = settings_.randomization * interval;
  // The delay is spread evenly around the interval: interval 1000 ms with randomization 0.5 gives
  // delta 500 and a delay in [500, 1500) ms; random 0.25 gives 750 ms.
  Millis delay(int64_t(interval - delta + random * 2 * delta));
  // A delay that would carry the retries past max_elapsed ends them too, so the interval grows
  // only when a delay is returned.
  if (elapsed + delay > settings_.max_elapsed) return std::nullopt;
  double next = interval * settings_.multiplier;
  // Grows by the multiplier up to max_interval; with multiplier 2 and a cap of 3000 ms: 1000,
  // 2000, 3000, 3000.
  interval_ = next > double(settings_.max_interval.count()) ? settings_.max_interval : Millis(int64_t(next));
  return delay;
}

BackendCalls BackendCalls::real() {
  return BackendCalls{[](std::string base, std::string key, std::string secret) {
                        return api::register_job(std::move(base), std::move(key), std::move(secret));
                      },
                      [](std::string base, std::string key, std::string secret, const Uuid& id, int fd) {
                        return api::upload_report(std::move(base), std::move(key), std::move(secret), id, fd);
                      }};
}

JobSessionInner::JobSessionInner(std::string base_url, std::string key, std::string secret, BackendCalls calls,
                                 SessionTimings timings)
    : api_access_key_(std::move(key)),
      api_secret_(std::move(secret)),
      base_url_(std::move(base_url)),
      calls_(std::move(calls)),
      timings_(timings) {}

JobRegistrationStatus JobSessionInner::registration_status() const {
  // Registration and upload status have separate mutexes, so reading one never waits on a writer
  // of the other.
  std::lock_guard lock(registration_mutex_);
  return registration_;
}

std::string JobSessionInner::upload_status() const {
  std::lock_guard lock(upload_mutex_);
  return upload_status_;
}

void JobSessionInner::set_registration(JobRegistrationStatus status) {
  std::lock_guard lock(registration_mutex_);
  registration_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string text) {
  std::lock_guard lock(upload_mutex_);
  upload_status_ = std::move(text);
}

void JobSessionInner::register_job(std::shared_ptr<JobSessionInner> self) {
  ExponentialBackoff backoff(self->timings_.backoff);
  auto started = std::chrono::steady_clock::now();
  while (true) {
    // Checked before each attempt; a cancellation that arrives during a sleep takes effect after
    // it.
    if (self->cancelled_.load(std::memory_order_acquire)) return;
    auto answer = self->calls_.register_job(self->base_url_, self->api_access_key_, self->api_secret_);
    if (answer.ok()) {
      self->set_registration({JobRegistrationStatus::Kind::Registered, "", std::move(answer.value())});
      return;
    }
    const api::HttpError& error = answer.error();
    std::string text = error.to_string();
    std::optional<int> status = error.status_code();
    // A 401 becomes an authorization failure, which stops the upload thread's polling at once.
    if (status == 401) {
      self->set_registration({JobRegistrationStatus::Kind::AuthorizationFailure, WRONG_CREDENTIALS, std::nullopt});
    } else {
      self->set_registration({JobRegistrationStatus::Kind::Unregistered, text, std::nullopt});
    }
    // Any other status below 500 ends the retries; only 5xx answers and failures without a status
    // go on.
    if (status && *status < 500) return;
    if (error.refused_url) {
      KV_LOG_ERROR(LOG_TARGET, "=korvane= Failed to register with the server: {}", text);
      return;
    }
    auto elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
    std::optional<Millis> delay = backoff.next_delay(elapsed, unit_random());
    if (!delay) return;
    // The randomized delay can pass max_interval only once the interval has reached its cap, so
    // only those retries are logged.
    if (*delay > self->timings_.backoff.max_interval) {
      KV_LOG_ERROR(LOG_TARGET, "=korvane= Failed to register with the server: {}", text);
    }
    std::this_thread::sleep_for(*delay);
  }
}

Result<std::optional<std::string>> JobSessionInner::finish_job(std::shared_ptr<JobSessionInner> self,
                                                               const ArchiveOpener& open_archive) {
  auto cancel = util::drop_guard([&] { self->cancel_registration(); });
  CreateJobResult registered;
  // Unregistered keeps polling, since the registration thread may still succeed; with max_polls 3
  // the fourth Unregistered reading fails.
  for (int polls = 0;;) {
    JobRegistrationStatus status = self->registration_status();
    if (status.kind == JobRegistrationStatus::Kind::Registered) {
      registered = *status.result;
      break;
    }
    if (status.kind == JobRegistrationStatus::Kind::AuthorizationFailure) {
      return Error(fmt::format("Failed to authenticate: {}", status.text));
    }
    if (++polls > self->timings_.max_polls) return Error(fmt::format("Registration failed: {}", status.text));
    std::this_thread::sleep_for(self->timings_.poll_interval);
  }

  self->set_upload_status("trying to upload");
  for (int attempt = 0; attempt < self->timings_.upload_attempts; ++attempt) {
    // Without a download key no archive is opened and -1 is passed instead.
    int fd = -1;
    if (registered.download_key) {
      // The archive is opened afresh for each attempt.
      Result<int> opened = open_archive();
      if (!opened.ok()) return opened.take_error();
      fd = opened.value();
    }
    Status sent =
        self->calls_.upload_report(self->base_url_, self->api_access_key_, self->api_secret_, registered.id, fd);
    // The download key, possibly none, is the upload's result.
    if (sent.ok()) return registered.download_key;
    const std::string& message = sent.error().outermost();
    KV_LOG_ERROR(LOG_TARGET, "=korvane= Failed to finish the job: {}", message);
    self->set_upload_status(message);
    std::this_thread::sleep_for(self->timings_.attempt_pause);
  }
  // After the last attempt, the error carries the last failure's message as stored in the upload
  // status.
  return Error(fmt::format("Failed to finish the job: {}", self->upload_status()));
}

JobSession JobSession::register_with_backend(std::string base_url, std::string api_access_key, std::string api_secret,
                                             BackendCalls calls, SessionTimings timings) {
  auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(api_access_key), std::move(api_secret),
                                                 std::move(calls), timings);
  // The thread holds its own copy of `inner`, so registration goes on after the JobSession is
  // gone.
  auto spawned =
      platform::spawn_thread([inner] { JobSessionInner::register_job(inner); }, "", true, platform::ThreadStack::Deep);
  if (!spawned.ok()) panic("Failed to spawn the registration thread: " + spawned.error().to_string());
  return JobSession(std::move(inner));
}

Result<std::optional<std::string>> JobSession::upload(std::string path, Millis wait_for) {
  ArchiveOpener open_path = [path = std::move(path)]() -> Result<int> {
    int fd = platform::open_own(path.c_str(), O_RDONLY);
    if (fd < 0) {
      int err = errno;
      return Error(fmt::format("{} (os error {})", strerror(err), err));
    }
    return fd;
  };
  return upload(std::move(open_path), wait_for);
}

Result<std::optional<std::string>> JobSession::upload(ArchiveOpener open_archive, Millis wait_for) {
  // Shared with the upload thread, so a result that arrives after the wait has run out still has a
  // place to go.
  auto channel = std::make_shared<UploadChannel>();
  auto spawned = platform::spawn_thread(
      [inner = inner_, open_archive = std::move(open_archive), channel] {
        // Closes the channel on every way out, a panic included.
        auto close = util::drop_guard([&] {
          std::lock_guard lock(channel->mutex);
          channel->closed = true;
          channel->ready.notify_all();
        });
        auto result = JobSessionInner::finish_job(inner, open_archive);
        std::lock_guard lock(channel->mutex);
        channel->result.emplace(std::move(result));
      },
      "", true, platform::ThreadStack::Deep);

  // The wrapped error is the spawn failure; no upload was started.
  if (!spawned.ok()) return std::move(spawned).take_error().context("Failed to start the upload");

  std::optional<Result<std::optional<std::string>>> result;
  {
    std::unique_lock lock(channel->mutex);
    // Waits at most `wait_for`; on a timeout the upload thread goes on alone and its later result
    // is never read.
    channel->ready.wait_for(lock, wait_for, [&] { return channel->closed || channel->result.has_value(); });
    result = std::move(channel->result);
  }
  // Any failure or timeout reports both statuses as they stand at this moment.
  if (result && result->ok()) return std::move(*result);
  std::string registration = inner_->registration_status().to_string();
  std::string upload_status = inner_->upload_status();
  if (result) {
    return Error(fmt::format("Error:\n{}\n\n.\nRegistration status:\n{}\n\nUpload status:\n{}",
                             result->error().outermost(), registration, upload_status));
  }
  return Error(
      fmt::format("Upload timed out.\nRegistration status:\n{}\n\nUpload status:\n{}", registration, upload_status));
}

std::optional<CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->registration_status();
  // The backend's answer is returned only once registration has succeeded.
  if (status.kind != JobRegistrationStatus::Kind::Registered) return std::nullopt;
  return status.result;
}

}  // namespace korvane::jobs
