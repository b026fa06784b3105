#pragma once
// The two calls to the backend service. Each builds its own client for one
// blocking request; neither retries, sleeps nor logs. The access secret goes
// into the authentication header only, and URLs in error texts never carry
// credentials.
#include <optional>
#include <string>

#include "core/error.h"
#include "jobs/backend_answers.h"
#include "jobs/uuid.h"

namespace korvane::jobs::api {

enum class HttpErrorKind { Builder, Request, Body, Decode, Redirect, Status };

struct HttpError {
  HttpErrorKind kind;
  std::optional<std::string> url;  // without credentials
  std::optional<std::string> cause;
  int status = 0;  // Status only
  // The URL was refused for carrying credentials without TLS; retrying
  // cannot help.
  bool refused_url = false;

  std::optional<int> status_code() const {
    return kind == HttpErrorKind::Status ? std::optional<int>(status) : std::nullopt;
  }
  // The kind's text, " for url (...)" when a URL is named, ": cause" when set.
  std::string to_string() const;
};

// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int status);

template <class T>
using HttpResult = Result<T, HttpError>;
using HttpStatus = HttpResult<Unit>;

struct Timeouts {
  long connect_ms = 10'000;
  long request_ms = 30'000;
};

inline constexpr long REGISTER_TIMEOUT_MS = 30'000;
inline constexpr long UPLOAD_TIMEOUT_MS = 600'000;
// Answers are small JSON values; anything larger is cut off as a body error.
inline constexpr size_t MAX_ANSWER_BYTES = 1 << 20;

// POST {base_url}/v1/jobs/create.
HttpResult<CreateJobResult> register_job(std::string base_url, std::string api_access_key, std::string api_secret,
                                         Timeouts timeouts = {10'000, REGISTER_TIMEOUT_MS});

// POST {base_url}/v1/jobs/{id}/report with the archive file streamed from its
// first byte, or with no body (explicit Content-Length: 0) when `fd` is -1.
// Takes over `fd` and closes it.
Status upload_report(std::string base_url, std::string api_access_key, std::string api_secret, const Uuid& job_id,
                     int fd, Timeouts timeouts = {10'000, UPLOAD_TIMEOUT_MS});

// The check made before any credentials leave the process: https anywhere,
// plain http only to a loopback host; the builder error otherwise.
HttpStatus check_url(const std::string& url);

}  // namespace korvane::jobs::api
