// The backend session with its network calls replaced: back-off, the
// registration outcomes, the upload's attempts, waits and error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "jobs/backend_http.h"
#include "jobs/session.h"

using namespace korvane;
using namespace korvane::jobs;
using namespace std::chrono_literals;

namespace {

Uuid test_id() { return parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8").value(); }

api::HttpResult<CreateJobResult> registered(std::optional<std::string> key) {
  return CreateJobResult{test_id(), std::move(key)};
}
api::HttpResult<CreateJobResult> status_error(int status) {
  return api::HttpError{api::HttpErrorKind::Status, "https://b/v1/jobs/create", std::nullopt, status};
}
api::HttpResult<CreateJobResult> connect_error() {
  return api::HttpError{api::HttpErrorKind::Request, "https://b/v1/jobs/create", "refused"};
}

SessionTimings fast() {
  SessionTimings t;
  t.backoff = BackoffSettings{1ms, 0.25, 2.0, 4ms, 2000ms};
  t.poll_interval = 2ms;
  t.attempt_pause = 1ms;
  return t;
}

struct Recorder {
  std::atomic<int> registrations{0};
  std::atomic<int> uploads{0};
  std::atomic<int> uploads_with_file{0};
};

// Waits (bounded) until the registration has settled on a final status.
JobRegistrationStatus settled(JobSession& session) {
  for (int i = 0; i < 2000; ++i) {
    auto status = session.registration_status();
    if (status.kind != JobRegistrationStatus::Kind::Unregistered) return status;
    std::this_thread::sleep_for(1ms);
  }
  return session.registration_status();
}

std::string temp_archive() {
  char path[] = "/tmp/korvane-session-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, "ZIB1data", 8), 8);
  close(fd);
  return path;
}

}  // namespace

TEST(Backoff, IntervalsDoubleToTheMaximumWithinTheirRandomisedRange) {
  ExponentialBackoff backoff(BackoffSettings{});
  const int64_t intervals[] = {50, 100, 200, 400, 500, 500, 500};
  for (int64_t interval : intervals) {
    // The lowest and the highest draw of the same interval.
    ExponentialBackoff low = backoff, high = backoff;
    auto lo = low.next_delay(0ms, 0.0), hi = high.next_delay(0ms, 0.999999);
    ASSERT_TRUE(lo && hi);
    EXPECT_EQ(lo->count(), interval * 3 / 4);
    EXPECT_NEAR(double(hi->count()), double(interval) * 1.25, 1.0);
    backoff.next_delay(0ms, 0.5);
  }
}

TEST(Backoff, StopsAtTheElapsedLimit) {
  ExponentialBackoff backoff(BackoffSettings{});
  EXPECT_FALSE(ExponentialBackoff(BackoffSettings{}).next_delay(900'001ms, 0.5));
  // A delay that would end past the limit is not given either.
  EXPECT_FALSE(backoff.next_delay(899'990ms, 0.5));
  EXPECT_TRUE(ExponentialBackoff(BackoffSettings{}).next_delay(899'900ms, 0.5));
}

TEST(RegistrationStatus, TextForms) {
  EXPECT_EQ((JobRegistrationStatus{JobRegistrationStatus::Kind::Unregistered, "", {}}).to_string(), "unregistered ()");
  EXPECT_EQ(
      (JobRegistrationStatus{JobRegistrationStatus::Kind::Registered, "", CreateJobResult{test_id(), {}}}).to_string(),
      "registered (id: 67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ((JobRegistrationStatus{JobRegistrationStatus::Kind::AuthorizationFailure, "x", {}}).to_string(),
            "authorization failure (x)");
}

TEST(Session, RetriesServerErrorsUntilRegisteredThenUploadsTheFile) {
  auto rec = std::make_shared<Recorder>();
  std::string path = temp_archive();
  BackendCalls calls{[rec](std::string, std::string, std::string) {
                       return ++rec->registrations < 3 ? status_error(503) : registered("dk");
                     },
                     [rec](std::string, std::string key, std::string secret, const Uuid& id, int fd) -> Status {
                       EXPECT_EQ(key, "key");
                       EXPECT_EQ(secret, "secret");
                       EXPECT_EQ(id, test_id());
                       ++rec->uploads;
                       if (fd >= 0) {
                         ++rec->uploads_with_file;
                         close(fd);
                       }
                       return ok_status();
                     }};
  JobSession session = JobSession::register_with_backend("https://b", "key", "secret", calls, fast());
  EXPECT_EQ(settled(session).kind, JobRegistrationStatus::Kind::Registered);
  EXPECT_EQ(rec->registrations, 3);
  ASSERT_TRUE(session.registration_info());
  EXPECT_EQ(session.registration_info()->download_key, "dk");

  auto result = session.upload(path, 5s);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result.value(), "dk");
  EXPECT_EQ(rec->uploads, 1);
  EXPECT_EQ(rec->uploads_with_file, 1);
  unlink(path.c_str());
}

TEST(Session, ClientErrorsEndTheRegistration) {
  struct Case {
    int status;
    JobRegistrationStatus::Kind kind;
    std::string upload_error_start;
  };
  const Case cases[] = {
      {401, JobRegistrationStatus::Kind::AuthorizationFailure,
       "Error:\nFailed to authenticate: Make sure you're using the correct API key and secret.\n\n.\n"
       "Registration status:\nauthorization failure (Make sure you're using the correct API key and secret.)\n\n"
       "Upload status:\nNot started, blocked on job registration."},
      {403, JobRegistrationStatus::Kind::Unregistered,
       "Error:\nRegistration failed: HTTP status client error (403 Forbidden) for url (https://b/v1/jobs/create)"},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    BackendCalls calls{[rec, status = c.status](std::string, std::string, std::string) {
                         ++rec->registrations;
                         return status_error(status);
                       },
                       [rec](std::string, std::string, std::string, const Uuid&, int) -> Status {
                         ++rec->uploads;
                         return ok_status();
                       }};
    JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
    auto result = session.upload("/nonexistent", 5s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string().rfind(c.upload_error_start, 0), 0u) << result.error().to_string();
    EXPECT_EQ(session.registration_status().kind, c.kind);
    EXPECT_EQ(rec->registrations, 1) << c.status;
    EXPECT_EQ(rec->uploads, 0);
  }
}

TEST(Session, UnsettledRegistrationFailsTheUploadAfterThePolls) {
  BackendCalls calls{[](std::string, std::string, std::string) { return connect_error(); },
                     [](std::string, std::string, std::string, const Uuid&, int) -> Status { return ok_status(); }};
  JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
  auto result = session.upload("/nonexistent", 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find(
                "Registration failed: error sending request for url (https://b/v1/jobs/create): refused"),
            std::string::npos)
      << result.error().to_string();
}

TEST(Session, FiveFailedAttemptsThenTheLastMessage) {
  auto rec = std::make_shared<Recorder>();
  BackendCalls calls{[](std::string, std::string, std::string) { return registered(std::nullopt); },
                     [rec](std::string, std::string, std::string, const Uuid&, int fd) -> Status {
                       EXPECT_EQ(fd, -1);  // no download key: no body
                       return Error("attempt " + std::to_string(++rec->uploads)).context("outer");
                     }};
  JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
  auto result = session.upload("/nonexistent", 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(rec->uploads, 5);
  EXPECT_EQ(result.error().to_string(),
            "Error:\nFailed to finish the job: outer\n\n.\nRegistration status:\n"
            "registered (id: 67e55044-10b1-426f-9247-bb680e5fe0c8)\n\nUpload status:\nouter");
}

TEST(Session, WithoutDownloadKeyTheUploadSucceedsWithNoKey) {
  BackendCalls calls{[](std::string, std::string, std::string) { return registered(std::nullopt); },
                     [](std::string, std::string, std::string, const Uuid&, int) -> Status { return ok_status(); }};
  JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
  auto result = session.upload("/nonexistent", 5s);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result.value(), std::nullopt);
}

TEST(Session, MissingArchiveFailsAtOnceWithTheFileError) {
  auto rec = std::make_shared<Recorder>();
  BackendCalls calls{[](std::string, std::string, std::string) { return registered("dk"); },
                     [rec](std::string, std::string, std::string, const Uuid&, int) -> Status {
                       ++rec->uploads;
                       return ok_status();
                     }};
  JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
  auto result = session.upload("/nonexistent/archive", 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string().rfind("Error:\nNo such file or directory (os error 2)\n", 0), 0u);
  EXPECT_EQ(rec->uploads, 0);
}

TEST(Session, TimedOutUploadNamesBothStatuses) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  BackendCalls calls{[](std::string, std::string, std::string) { return registered(std::nullopt); },
                     [release](std::string, std::string, std::string, const Uuid&, int) -> Status {
                       for (int i = 0; i < 5000 && !*release; ++i) std::this_thread::sleep_for(1ms);
                       return ok_status();
                     }};
  JobSession session = JobSession::register_with_backend("https://b", "k", "s", calls, fast());
  settled(session);
  auto result = session.upload("/nonexistent", 300ms);
  *release = true;  // the late success is dropped
  ASSERT_FALSE(result.ok());
  const std::string text = result.error().to_string();
  const std::string head =
      "Upload timed out.\nRegistration status:\nregistered (id: 67e55044-10b1-426f-9247-bb680e5fe0c8)\n\n"
      "Upload status:\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Which upload status it names depends on how far the thread got.
  const std::string status = text.substr(head.size());
  EXPECT_TRUE(status == "trying to upload" || status == "Not started, blocked on job registration.") << status;
}

TEST(Session, FinishedUploadStopsTheRetryingRegistration) {
  auto rec = std::make_shared<Recorder>();
  SessionTimings timings = fast();
  timings.backoff = BackoffSettings{20ms, 0.0, 1.0, 20ms, 60'000ms};
  timings.max_polls = 0;
  {
    BackendCalls calls{[rec](std::string, std::string, std::string) {
                         ++rec->registrations;
                         return connect_error();
                       },
                       [](std::string, std::string, std::string, const Uuid&, int) -> Status { return ok_status(); }};
    JobSession session = JobSession::register_with_backend("https://b", "k", "s", std::move(calls), timings);
    EXPECT_FALSE(session.upload("/nonexistent", 5s).ok());
  }
  // The calls, and the recorder they hold, go with the session's last
  // thread: a registration that kept retrying would hold them for a minute.
  for (int i = 0; i < 1000 && rec.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.use_count(), 1);
}

TEST(HttpErrorText, KindsUrlsAndStatuses) {
  EXPECT_EQ((api::HttpError{api::HttpErrorKind::Status, "https://b/x", std::nullopt, 401}).to_string(),
            "HTTP status client error (401 Unauthorized) for url (https://b/x)");
  EXPECT_EQ((api::HttpError{api::HttpErrorKind::Status, "https://b/x", std::nullopt, 599}).to_string(),
            "HTTP status server error (599 <unknown status code>) for url (https://b/x)");
  EXPECT_EQ(
      (api::HttpError{api::HttpErrorKind::Decode, std::nullopt, "trailing characters at line 1 column 2"}).to_string(),
      "error decoding response body: trailing characters at line 1 column 2");
}

TEST(HttpUrlCheck, HttpsAnywherePlainHttpOnlyToLoopback) {
  for (const char* ok : {"https://backend.example.com", "http://127.0.0.1:8080", "http://127.3.4.5",
                         "http://localhost:1/x", "http://[::1]:99"}) {
    EXPECT_TRUE(api::check_url(ok).ok()) << ok;
  }
  for (const char* refused : {"http://backend.example.com", "http://10.0.0.1", "ftp://127.0.0.1", "", "nonsense"}) {
    EXPECT_FALSE(api::check_url(refused).ok()) << refused;
  }
  // Credentials in the URL never reach an error text.
  auto checked = api::check_url("http://user:hunter2@backend.example.com/");
  ASSERT_FALSE(checked.ok());
  const std::string text = checked.error().to_string();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("builder error for url (http://backend.example.com/)", 0), 0u) << text;
}
