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
#include "core/failpoint.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/fd.h"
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

// Every file of the unpacked report below `dir`, by its path from the
// report's root ("/" between folders).
Status list_files(int dir, const std::string& prefix, std::vector<std::string>& files) {
  int listing_fd = platform::dup_at_or_above(dir, platform::LOWEST_OWN_FD);
  if (listing_fd < 0) return archive::os_error(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    int error = errno;
    ::close(listing_fd);
    return archive::os_error(error);
  }
  auto close = util::drop_guard([&] { ::closedir(listing); });
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return archive::os_error(errno);
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(prefix + name);
      continue;
    }
    platform::Fd sub(platform::openat_own(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!sub) return archive::os_error(errno);
    if (Status listed = list_files(sub.get(), prefix + name + "/", files); !listed.ok()) return listed;
  }
  return ok_status();
}

// The folders that lead to `path`, outermost first ("a", "a/b" for "a/b/c").
std::vector<std::string> folders_of(const std::string& path) {
  std::vector<std::string> folders;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    folders.push_back(path.substr(0, slash));
  }
  return folders;
}

// Checked before anything moves: each folder of the file's path is a folder
// in the output directory or missing there, and the file's own place is not
// a folder. Nothing of the user's is removed to make room.
Status check_place(int target, const std::string& path, const std::string& shown_target) {
  struct stat st;
  for (const std::string& folder : folders_of(path)) {
    if (::fstatat(target, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return ok_status();  // made when the file moves
      return archive::os_error(errno).context(fmt::format("Could not check {}/{}", shown_target, folder));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error(fmt::format("{}/{} is in the way of the report's folder of that name", shown_target, folder));
    }
  }
  if (::fstatat(target, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Error(fmt::format("{}/{} is a folder in the way of the report's file of that name", shown_target, path));
  }
  return ok_status();
}

// Debug builds: a disk that fills when the page, the last file, moves in.
bool disk_full_at(const std::string& path) {
  return path == INDEX_PAGE && KV_FAILPOINT_ACTIVE("report_move_disk_full");
}

// Moves the report's files from the staging directory into the output
// directory one by one, each replacing the file of the same path in one
// step, and can undo the moves when one fails: before a file is replaced,
// a hard link to the earlier one is kept in the staging directory.
class FileMoves {
 public:
  FileMoves(int staging, int target) : staging_(staging), target_(target) {}

  Status move(const std::string& path) {
    if (disk_full_at(path)) return archive::os_error(ENOSPC);
    if (Status made = make_folders(path); !made.ok()) return made;
    const char* p = path.c_str();
    Done step{path, How::Added, EARLIER_PREFIX + std::to_string(done_.size())};
    if (::linkat(target_, p, staging_, step.earlier.c_str(), 0) == 0) {
      step.how = How::Replaced;
    } else if (errno != ENOENT) {
      step.how = How::ReplacedForGood;  // a file system without hard links
    }
    if (::renameat(staging_, p, target_, p) != 0) {
      int error = errno;
      if (step.how == How::Replaced) (void)::unlinkat(staging_, step.earlier.c_str(), 0);
      return archive::os_error(error);
    }
    done_.push_back(std::move(step));
    return ok_status();
  }

  void undo() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      const char* p = it->path.c_str();
      if (it->how == How::Replaced) (void)::renameat(staging_, it->earlier.c_str(), target_, p);
      if (it->how == How::Added) (void)::unlinkat(target_, p, 0);
    }
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
      (void)::unlinkat(target_, it->c_str(), AT_REMOVEDIR);  // stays when something else is in it
    }
    done_.clear();
    made_folders_.clear();
  }

 private:
  // Names in the staging directory's top level, where the report has none
  // that begin with a dot.
  static constexpr const char* EARLIER_PREFIX = ".earlier-";

  enum class How { Added, Replaced, ReplacedForGood };
  struct Done {
    std::string path;
    How how;
    std::string earlier;  // the link to the replaced file, in the staging directory
  };

  Status make_folders(const std::string& path) {
    for (const std::string& folder : folders_of(path)) {
      if (::mkdirat(target_, folder.c_str(), 0777) == 0) {
        made_folders_.push_back(folder);
      } else if (errno != EEXIST) {
        return archive::os_error(errno);
      }
    }
    return ok_status();
  }

  int staging_;
  int target_;
  std::vector<Done> done_;
  std::vector<std::string> made_folders_;
};

// Puts the unpacked report's files into `target`, index.html last: the page
// is what readers open, so it arrives after its pictures. Folders missing
// there are made; files of the same path are replaced; nothing else there is
// touched. A failure puts back what had moved.
Status move_files_in(const std::string& staging, const std::string& target) {
  platform::Fd staging_fd(platform::open_own(staging.c_str(), O_RDONLY | O_DIRECTORY));
  if (!staging_fd) return archive::os_error(errno);
  platform::Fd target_fd(platform::open_own(target.c_str(), O_RDONLY | O_DIRECTORY));
  if (!target_fd) return archive::os_error(errno);
  std::vector<std::string> files;
  if (Status listed = list_files(staging_fd.get(), "", files); !listed.ok()) return listed;
  std::stable_partition(files.begin(), files.end(), [](const std::string& f) { return f != INDEX_PAGE; });
  for (const std::string& file : files) {
    if (Status room = check_place(target_fd.get(), file, target); !room.ok()) return room;
  }
  FileMoves moves(staging_fd.get(), target_fd.get());
  for (const std::string& file : files) {
    if (Status moved = moves.move(file); !moved.ok()) {
      moves.undo();
      return moved.take_error().context(fmt::format("Could not move {} into {}", file, target));
    }
  }
  return ok_status();
}

Status unpack_into(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  Status unpacked = archive.rewind();
  if (unpacked.ok()) unpacked = archive::unpack(key, archive.fd(), directory);
  return unpacked;
}

// The output directory exists: unpack beside its entries, then move the
// report's files in.
bool replace_in_existing(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key) {
  auto staging = make_staging_directory(directory, ".korvane-unpack-");
  if (!staging.ok()) {
    log_write_failure(staging.error());
    return false;
  }
  auto remove = util::drop_guard([&] { remove_staging(staging.value()); });
  Status done = unpack_into(archive, staging.value(), key);
  if (done.ok()) done = move_files_in(staging.value(), directory);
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
    Status moved = move_files_in(staging.value(), directory);
    if (moved.ok()) return true;
    log_write_failure(moved.error());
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
