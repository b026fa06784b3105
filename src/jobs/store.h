#pragma once
// The last steps of a job's report: write it into an encrypted archive in a
// temporary file, unpack it into the output directory, upload it when the
// job has a backend session; the temporary file goes on every path.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/archiver.h"
#include "archive/temp_file.h"
#include "core/error.h"
#include "jobs/session.h"

namespace korvane::jobs {

struct StoredReport {
  // Both set only after an upload whose registration gave a download key.
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
  // Why the upload failed (or ran out of time); the report is still unpacked.
  std::optional<Error> upload_error;
  // True when the report was unpacked into the output directory.
  bool written_to_directory = false;
};

using ReportWriter = std::function<Status(archive::Archiver&)>;
using ArchiveFile = std::shared_ptr<archive::TempArchiveFile>;

// Writes the report into a new encrypted archive in a temporary file, which
// has no name on disk at any time: it goes when its last holder drops it, or
// with the process however it ends.
Result<ArchiveFile> write_report_archive(const ReportWriter& write_report, const std::string& encryption_key);

// Unpacks the archive into the directory when one is given, then uploads it
// when there is a session (waiting at most `wait_for`): the user keeps the
// local report whatever the backend does, also when it never answers and the
// process ends during the upload. `unpacked` hears of a report written to
// the directory before the upload starts. Failures to create the directory
// or to unpack are logged, leave an earlier report in the directory as it
// was, and leave `written_to_directory` false. The archive is dropped here;
// an upload thread that outlives the wait fails its next attempt to open it.
StoredReport unpack_and_upload(JobSession* session, ArchiveFile archive, Millis wait_for,
                               const std::optional<std::string>& write_to_directory, const std::string& encryption_key,
                               const std::function<void()>& unpacked = {});

}  // namespace korvane::jobs
