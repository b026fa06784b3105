// The output-directory probe: is the directory the report goes to usable?
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "core/utf8.h"
#include "platform/fd.h"

namespace korvane::config {

std::string lossy_path_text(std::string_view path) { return lossy_utf8(path); }

namespace {

using platform::os_error;

// Like `mkdir -p`: every missing parent is created too.
Status create_dir_all(const std::string& path) {
  // An empty path names nothing, so it is reported as missing.
  if (path.empty()) return os_error(ENOENT);
  if (mkdir(path.c_str(), 0777) == 0) return ok_status();
  int error = errno;
  struct stat st;
  if (error == EEXIST) {
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return os_error(error);
  }
  // Only a missing parent (ENOENT) is worth walking up for; any other error ends here.
  if (error != ENOENT) return os_error(error);
  // Trailing slashes are skipped before the parent's separator is found: for "a/b/c/" the last
  // non-slash is 'c' at 4, the slash before it is at 3, and the parent is "a/b".
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  // A single relative name or a child of "/" leaves no parent to create, so the ENOENT stands.
  if (slash == std::string::npos || slash == 0) return os_error(error);
  Status parent = create_dir_all(path.substr(0, slash));
  if (!parent.ok()) return parent;
  if (mkdir(path.c_str(), 0777) == 0) return ok_status();
  error = errno;
  // EEXIST after the parents exist is accepted when the path is a directory, as when another
  // process made it meanwhile.
  if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
  return os_error(error);
}

Status probe_existing_directory(const std::string& path, const std::string& shown) {
  // A file named .test is created and unlinked to prove the directory takes a new file; an
  // existing .test is truncated and then deleted.
  std::string test_file = path + "/.test";
  int fd = platform::open_own(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return os_error(errno).context("Output directory " + shown + " is not writable");
  close(fd);
  if (unlink(test_file.c_str()) != 0) {
    return os_error(errno).context("Couldn't delete test file in output directory?!");
  }
  return ok_status();
}

Status probe_missing_directory(const std::string& path, const std::string& shown) {
  // Creates the path with its parents, then removes only the leaf, so parents made here stay
  // behind.
  Status created = create_dir_all(path);
  if (!created.ok()) return Error(created.error()).context("Could not create output directory " + shown);
  if (rmdir(path.c_str()) != 0) return os_error(errno).context("Couldn't clean up output directory");
  return ok_status();
}

}  // namespace

Status probe_output_directory(const std::string& path) {
  const std::string shown = lossy_path_text(path);
  struct stat st;
  // Any stat failure other than ENOENT, such as a permission error, is reported instead of being
  // treated as a missing directory.
  if (stat(path.c_str(), &st) != 0) {
    int error = errno;
    if (error != ENOENT) {
      return os_error(error).context("Couldn't check if output directory " + shown + " exists");
    }
    return probe_missing_directory(path, shown);
  }
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR).context("Output directory " + shown + " is not a directory");
  return probe_existing_directory(path, shown);
}

}  // namespace korvane::config
