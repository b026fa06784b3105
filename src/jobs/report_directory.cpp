#include "jobs/report_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "archive/io.h"
#include "archive/unpack.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/random.h"

namespace korvane::jobs {

namespace {

constexpr const char* LOG_TARGET = "orlo_client";
constexpr const char* INDEX_PAGE = "index.html";

void log_create_failure(const Error& error) {
  KV_LOG_ERROR(LOG_TARGET, "Failed to create report directory: {}", error.to_string());
}

void log_write_failure(const Error& error) {
  KV_LOG_ERROR(LOG_TARGET, "Failed to write report to disk: {}", error.to_string());
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory that holds `path` ("." for a bare name) and the last name.
std::pair<std::string, std::string> split_last(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Status create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return ok_status();
}

// A new empty directory `{parent}/{prefix}XXXXXXXX` with the usual mode
// (0777 less the umask, as the output directory itself would get).
Result<std::string> make_staging_directory(const std::string& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t random;
    platform::fill_random(&random, sizeof random);
    std::string path = fmt::format("{}/{}{:08x}", parent, prefix, random);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) {
      return archive::os_error(errno).context(fmt::format("Could not create a directory in {}", parent));
    }
  }
  return archive::os_error(EEXIST).context(fmt::format("Could not create a directory in {}", parent));
}

void remove_staging(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) KV_LOG_WARN(LOG_TARGET, "=korvane= Could not remove {}: {}", path, ec.message());
}

Result<std::vector<std::string>> entry_names(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return archive::os_error(errno);
  auto close = util::drop_guard([&] { ::closedir(dir); });
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // The page last: it is what readers open, so it arrives with its pictures.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != INDEX_PAGE; });
  return names;
}

// Moves `staging/name` to `target/name`, replacing what is there in one step;
// what was replaced ends up in the staging directory.
Status swap_in(int staging, int target, const std::string& name) {
  const char* n = name.c_str();
  if (::renameat2(staging, n, target, n, RENAME_EXCHANGE) == 0) return ok_status();
  if (errno == ENOENT) {
    if (::renameat(staging, n, target, n) == 0) return ok_status();
    return archive::os_error(errno);
  }
  if (errno != EINVAL && errno != ENOSYS) return archive::os_error(errno);
  // No exchange on this file system: a file replaces a file in one step; a
  // folder is first moved aside.
  if (::renameat(staging, n, target, n) == 0) return ok_status();
  if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return archive::os_error(errno);
  std::string aside = ".replaced-" + name;
  if (::renameat(target, n, staging, aside.c_str()) != 0) return archive::os_error(errno);
  if (::renameat(staging, n, target, n) != 0) return archive::os_error(errno);
  return ok_status();
}

Status swap_entries_in(const std::string& staging, const std::string& target) {
  auto names = entry_names(staging);
  if (!names.ok()) return names.take_error();
  int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staging_fd < 0) return archive::os_error(errno);
  auto close_staging = util::drop_guard([&] { ::close(staging_fd); });
  int target_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target_fd < 0) return archive::os_error(errno);
  auto close_target = util::drop_guard([&] { ::close(target_fd); });
  for (const std::string& name : names.value()) {
    if (Status moved = swap_in(staging_fd, target_fd, name); !moved.ok()) {
      return moved.take_error().context(fmt::format("Could not move {} into {}", name, target));
    }
  }
  return ok_status();
}

Status unpack_into(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  Status unpacked = archive.rewind();
  if (unpacked.ok()) unpacked = archive::unpack(key, archive.fd(), directory);
  return unpacked;
}

// The output directory exists: unpack beside its entries, then swap them.
bool replace_in_existing(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  auto staging = make_staging_directory(directory, ".korvane-unpack-");
  if (!staging.ok()) {
    log_write_failure(staging.error());
    return false;
  }
  auto remove = util::drop_guard([&] { remove_staging(staging.value()); });
  Status done = unpack_into(archive, staging.value(), key);
  if (done.ok()) done = swap_entries_in(staging.value(), directory);
  if (!done.ok()) log_write_failure(done.error());
  return done.ok();
}

// The output directory is missing: unpack into a new directory beside it
// and rename that into place.
bool create_new(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  auto [parent, name] = split_last(directory);
  auto staging = make_staging_directory(parent, "." + name + ".korvane-unpack-");
  if (!staging.ok()) {
    log_write_failure(staging.error());
    return false;
  }
  auto remove = util::drop_guard([&] { remove_staging(staging.value()); });
  Status done = unpack_into(archive, staging.value(), key);
  if (!done.ok()) {
    log_write_failure(done.error());
    return false;
  }
  if (::rename(staging.value().c_str(), directory.c_str()) == 0) return true;
  // Made meanwhile by someone else: use it as an existing one.
  if ((errno == EEXIST || errno == ENOTEMPTY) && is_directory(directory)) {
    Status swapped = swap_entries_in(staging.value(), directory);
    if (swapped.ok()) return true;
    log_write_failure(swapped.error());
    return false;
  }
  log_write_failure(archive::os_error(errno).context(fmt::format("Could not rename the report to {}", directory)));
  return false;
}

}  // namespace

bool write_report_directory(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  if (is_directory(directory)) return replace_in_existing(archive, directory, key);
  // Missing parents are made; the directory itself comes whole by rename.
  // A failure here is logged and the unpacking still tried (and logged).
  auto [parent, name] = split_last(directory);
  if (Status created = create_directories(parent); !created.ok()) log_create_failure(created.error());
  return create_new(archive, directory, key);
}

}  // namespace korvane::jobs
