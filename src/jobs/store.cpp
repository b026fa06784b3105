#include "jobs/store.h"

#include <cerrno>
#include <utility>

#include "archive/archiver_v1.h"
#include "archive/io.h"
#include "core/thread_state.h"
#include "jobs/report_directory.h"

namespace korvane::jobs {

namespace {

// Each upload attempt opens the archive anew while the job's end still owns
// it; once it has moved on (the wait given up), attempts fail.
ArchiveOpener archive_opener(const ArchiveFile& file) {
  return [weak = std::weak_ptr<archive::TempArchiveFile>(file)]() -> Result<int> {
    ArchiveFile held = weak.lock();
    if (!held) return archive::os_error(ENOENT);
    return held->open_for_reading();
  };
}

}  // namespace

Result<ArchiveFile> write_report_archive(const ReportWriter& write_report, const std::string& encryption_key) {
  auto created = archive::TempArchiveFile::create();
  if (!created.ok()) return created.take_error();
  ArchiveFile temp(std::move(created.value()));

  archive::FdOutput output(temp->fd());
  auto archiver = archive::ArchiverV1::create(output, encryption_key);
  if (!archiver.ok()) return archiver.take_error();
  // libzstd starts its compression workers while the report is written;
  // started inside a NoTracking section (as on the state thread, one of the
  // profiler's own), they never track (platform::creating_own_thread).
  NoTracking guard = prevent_tracking();
  Status written = write_report(*archiver.value());
  if (!written.ok()) return written.take_error();
  Status finished = archiver.value()->finish();
  if (!finished.ok()) return finished.take_error();
  return temp;
}

StoredReport unpack_and_upload(JobSession* session, ArchiveFile archive, Millis wait_for,
                               const std::optional<std::string>& write_to_directory, const std::string& encryption_key,
                               const std::function<void()>& unpacked) {
  StoredReport stored;
  if (write_to_directory) {
    stored.written_to_directory = write_report_directory(*archive, *write_to_directory, encryption_key);
    if (stored.written_to_directory && unpacked) unpacked();
  }
  if (session != nullptr) {
    auto uploaded = session->upload(archive_opener(archive), wait_for);
    if (!uploaded.ok()) {
      stored.upload_error = uploaded.take_error();
    } else if (uploaded.value()) {
      stored.download_key = std::move(uploaded.value());
      stored.decryption_key = encryption_key;
    }
  }
  return stored;
}

}  // namespace korvane::jobs
