#include "jobs/store.h"

#include <cerrno>
#include <filesystem>
#include <memory>

#include "archive/archiver_v1.h"
#include "archive/io.h"
#include "archive/temp_file.h"
#include "archive/unpack.h"
#include "core/log.h"
#include "core/thread_state.h"
#include "jobs/report_directory.h"

namespace korvane::jobs {

namespace {

// Each upload attempt opens the archive anew while this operation still owns
// it; once the operation has ended (the wait given up), attempts fail.
ArchiveOpener archive_opener(const std::shared_ptr<archive::TempArchiveFile>& file) {
  return [weak = std::weak_ptr<archive::TempArchiveFile>(file)]() -> Result<int> {
    std::shared_ptr<archive::TempArchiveFile> held = weak.lock();
    if (!held) return archive::os_error(ENOENT);
    return held->open_for_reading();
  };
}

}  // namespace

Result<StoredReport> store_and_upload_report(JobSession* session, ReportWriter write_report, Millis wait_for,
                                             const std::optional<std::string>& write_to_directory,
                                             std::string encryption_key) {
  auto created = archive::TempArchiveFile::create();
  if (!created.ok()) return created.take_error();
  // Without a name on disk: gone when the last holder closes it, or with the
  // process however it ends.
  std::shared_ptr<archive::TempArchiveFile> temp(std::move(created.value()));

  archive::FdOutput output(temp->fd());
  auto archiver = archive::ArchiverV1::create(output, encryption_key);
  if (!archiver.ok()) return archiver.take_error();
  {
    // libzstd starts its compression workers while the report is written;
    // started inside a NoTracking section (as on the state thread, one of the
    // profiler's own), they never track (platform::creating_own_thread).
    NoTracking guard = prevent_tracking();
    Status written = write_report(*archiver.value());
    if (!written.ok()) return written.take_error();
    Status finished = archiver.value()->finish();
    if (!finished.ok()) return finished.take_error();
  }

  StoredReport stored;
  if (session != nullptr) {
    auto uploaded = session->upload(archive_opener(temp), wait_for);
    if (!uploaded.ok()) return uploaded.take_error();
    if (uploaded.value()) {
      stored.download_key = std::move(uploaded.value());
      stored.decryption_key = encryption_key;
    }
  }
  if (write_to_directory) {
    stored.written_to_directory = write_report_directory(*temp, *write_to_directory, encryption_key);
  }
  return stored;
}

}  // namespace korvane::jobs
