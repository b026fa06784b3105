#pragma once
// Decoding of the backend's JSON answers. A failure's text is the reader's
// message followed by " at line L column C" (where the reader stood).
#include <optional>
#include <string>
#include <string_view>
#include "core/error.h"
#include "jobs/uuid.h"

namespace korvane::jobs {

// The registration answer.
struct CreateJobResult {
  Uuid id;
  std::optional<std::string> download_key;
};

// Accepts an object {"id": uuid, "download_key": string|null, ...} (other keys
// skipped, download_key optional) or a two-element array [id, download_key].
Result<CreateJobResult, std::string> decode_create_job_result(std::string_view body);

// The upload answer must be null or a string.
Result<Unit, std::string> decode_upload_answer(std::string_view body);

}  // namespace korvane::jobs
