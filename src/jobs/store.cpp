#include "jobs/store.h"

#include <filesystem>

#include "archive/archiver_v1.h"
#include "archive/io.h"
#include "archive/temp_file.h"
#include "archive/unpack.h"
#include "core/log.h"

namespace korvane::jobs {

namespace {

constexpr const char* LOG_TARGET = "orlo_client";

bool create_directory(const std::string& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (!ec) return true;
  KV_LOG_ERROR(LOG_TARGET, "Failed to create report directory: {} (os error {})", ec.message(), ec.value());
  return false;
}

bool unpack_into(archive::TempArchiveFile& file, const std::string& directory, const std::string& key) {
  Status unpacked = file.rewind();
  if (unpacked.ok()) unpacked = archive::unpack(key, file.fd(), directory);
  if (unpacked.ok()) return true;
  KV_LOG_ERROR(LOG_TARGET, "Failed to write report to disk: {}", unpacked.error().to_string());
  return false;
}

}  // namespace

Result<StoredReport> store_and_upload_report(JobSession* session, ReportWriter write_report, Millis wait_for,
                                             const std::optional<std::string>& write_to_directory,
                                             std::string encryption_key) {
  auto file = archive::TempArchiveFile::create();
  if (!file.ok()) return file.take_error();
  archive::TempArchiveFile& temp = *file.value();  // removed when `file` goes

  archive::FdOutput output(temp.fd());
  auto archiver = archive::ArchiverV1::create(output, encryption_key);
  if (!archiver.ok()) return archiver.take_error();
  Status written = write_report(*archiver.value());
  if (!written.ok()) return written.take_error();
  Status finished = archiver.value()->finish();
  if (!finished.ok()) return finished.take_error();

  StoredReport stored;
  if (session != nullptr) {
    auto uploaded = session->upload(temp.path(), wait_for);
    if (!uploaded.ok()) return uploaded.take_error();
    if (uploaded.value()) {
      stored.download_key = std::move(uploaded.value());
      stored.decryption_key = encryption_key;
    }
  }
  if (write_to_directory) {
    bool created = create_directory(*write_to_directory);
    bool unpacked = unpack_into(temp, *write_to_directory, encryption_key);
    stored.written_to_directory = created && unpacked;
  }
  return stored;
}

}  // namespace korvane::jobs
