#pragma once
// The last step of a job's report: write it into an encrypted archive in a
// temporary file, upload it when the job has a backend session, unpack it
// into the output directory; the temporary file goes on every path.
#include <functional>
#include <optional>
#include <string>

#include "archive/archiver.h"
#include "core/error.h"
#include "jobs/session.h"

namespace korvane::jobs {

struct StoredReport {
  // Both set only after an upload whose registration gave a download key.
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
  // True when the report was unpacked into the output directory.
  bool written_to_directory = false;
};

using ReportWriter = std::function<Status(archive::Archiver&)>;

// An upload error ends the operation before anything is unpacked; failures
// to create the directory or to unpack are logged, leave an earlier report in
// the directory as it was, and leave `written_to_directory` false. The
// archive file has no name on disk at any time.
Result<StoredReport> store_and_upload_report(JobSession* session, ReportWriter write_report, Millis wait_for,
                                             const std::optional<std::string>& write_to_directory,
                                             std::string encryption_key);

}  // namespace korvane::jobs
