#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/config_environment.h"
#include "core/error.h"
#include "core/log.h"
#include "core/lazy.h"
#include "platform/fd.h"
#include "platform/socket_directories.h"
#include "platform/temp_directories.h"
#include "core/thread_state.h"
#include "python/pyweak.h"

namespace korvane::config {

const char* const DEFAULT_BASE_URL = "https://api.korvane.io";

namespace {

using platform::os_error;

// The channel's socket in the IPC directory (ipc/parent.cpp binds it).
constexpr const char* IPC_SOCKET_NAME = "memory.sock";

// The channel's directory, made where python's tempfile would make its
// files: the first of its candidates in which one can be made.
Result<TempDir> make_temp_dir() {
  std::string made;
  Result<std::string> base =
      platform::first_usable_directory(platform::temporary_directory_candidates(), [&](const std::string& directory) {
        std::string pattern = directory + (directory.ends_with('/') ? "" : "/") + ".tmpXXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return errno;
        made = std::move(pattern);
        return 0;
      });
  if (!base.ok()) {
    // Printed alone when the process stops: say where and what for.
    return Error(
        fmt::format("Could not create a temporary directory, needed for the channel between profiled "
                    "processes, in any of: {}",
                    lossy_path_text(base.error().to_string())));
  }
  // A run that ended without its exit handlers (a signal, os._exit, exec)
  // left its directory behind: the next parent removes it.
  (void)platform::remove_abandoned_socket_directories(base.value(), IPC_SOCKET_NAME);
  return TempDir{made};
}

// The parent's IPC directory, removed when the process that made it ends.
// A forked child inherits the record and the exit handlers, but the
// directory is its parent's: only the owning process id removes it.
struct OwnedIpcDirectory {
  std::string path;
  pid_t owner;
};
std::atomic<OwnedIpcDirectory*> OWNED_IPC_DIRECTORY{nullptr};  // never freed
std::atomic<bool> IPC_DIRECTORY_REMOVED{false};

// Set in a forked child, whose next load must not make it a parent.
bool LOADING_IN_FORKED_CHILD = false;
// Set in a child of a fork from C code, whose next load makes it unprofiled.
bool LOADING_UNPROFILED = false;

// Unlinks the directory's entries (the channel's socket; no subdirectories
// are made there) and then the directory. Opened without following links,
// and every entry is removed relative to that descriptor.
void remove_directory_and_its_files(const std::string& path) {
  int fd = platform::open_own(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  if (DIR* dir = fdopendir(fd)) {
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") unlinkat(fd, entry->d_name, 0);
    }
    closedir(dir);  // closes fd
  } else {
    close(fd);
  }
  rmdir(path.c_str());
}

// Runs from the interpreter's finalisation (normal end, sys.exit, an uncaught
// exception, also Ctrl-C, after which the interpreter ends by a signal rather
// than exit()) and from exit() (native code that exits without finalising);
// the first call in the owning process does the work.
void remove_owned_ipc_directory() {
  OwnedIpcDirectory* owned = OWNED_IPC_DIRECTORY.load(std::memory_order_acquire);
  if (owned == nullptr || owned->owner != getpid()) return;
  if (IPC_DIRECTORY_REMOVED.exchange(true, std::memory_order_acq_rel)) return;
  NoTracking guard;
  remove_directory_and_its_files(owned->path);
}

void remove_ipc_directory_at_exit(const std::string& path) {
  auto* owned = new OwnedIpcDirectory{path, getpid()};
  if (OWNED_IPC_DIRECTORY.exchange(owned, std::memory_order_acq_rel) != nullptr) return;  // handlers are in place
  (void)Py_AtExit(remove_owned_ipc_directory);
  (void)std::atexit(remove_owned_ipc_directory);
}

constexpr const char* EMPTY_OUTPUT_PATH =
    "Output directory not given: KORVANE_OUTPUT_PATH is set to an empty value (unset it for no output directory)";

// A relative output path (never empty here) is taken against the start
// directory: the report is written at the end, when the program may have
// changed directory.
Result<std::string> absolute_output_path(const std::string& path) {
  if (path.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return os_error(errno).context("Couldn't check if output directory " + lossy_path_text(path) + " exists");
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(strlen(cwd.c_str()));
  return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

std::unique_ptr<ChildProcessMode> load_child_mode(std::string ipc_directory) {
  auto child = std::make_unique<ChildProcessMode>();
  child->ipc_directory = std::move(ipc_directory);
  return child;
}

}  // namespace

Result<std::unique_ptr<Configuration>> Configuration::load() {
  auto config = std::make_unique<Configuration>();
  if (LOADING_UNPROFILED || (LOADING_IN_FORKED_CHILD && !environment_variable("__KORVANE_IPC_DIRECTORY"))) {
    // Nothing is read or written: the child runs as under plain python.
    config->mode = UnprofiledMode{};
    return config;
  }
  config->trace = environment_variable("KORVANE_TRACE") == "1";
  std::string base_url = environment_variable("KORVANE_SERVER").value_or(DEFAULT_BASE_URL);
  bool generate_report = environment_variable("KORVANE_NO_REPORT") != "1";
  std::optional<std::string> job_id = environment_variable("KORVANE_JOB_ID");
  set_environment_variable("KORVANE_MODE", "process");

  if (auto ipc_directory = environment_variable("__KORVANE_IPC_DIRECTORY")) {
    config->mode = load_child_mode(std::move(*ipc_directory));
    return config;
  }

  Result<TempDir> temp_dir = make_temp_dir();
  if (!temp_dir.ok()) return temp_dir.take_error();
  set_environment_variable("__KORVANE_IPC_DIRECTORY", temp_dir.value().path);
  auto parent = std::make_unique<ParentProcessMode>();
  parent->generate_report = generate_report;
  parent->base_url = std::move(base_url);
  parent->job_id = std::move(job_id);
  parent->ipc_directory = std::move(temp_dir.value());
  if (auto output_path = environment_variable("KORVANE_OUTPUT_PATH")) {
    Result<std::string> absolute =
        output_path->empty() ? Result<std::string>(Error(EMPTY_OUTPUT_PATH)) : absolute_output_path(*output_path);
    Status probe = absolute.ok() ? probe_output_directory(absolute.value()) : Status(absolute.error());
    if (!probe.ok()) {
      rmdir(parent->ipc_directory.path.c_str());  // the failed load drops its directory
      return probe.take_error();
    }
    parent->output_path = std::move(absolute.value());
  }
  remove_ipc_directory_at_exit(parent->ipc_directory.path);
  config->mode = std::move(parent);
  return config;
}

std::optional<BackendCredentials> Configuration::backend_credentials() {
  std::lock_guard lock(credentials_mutex);
  if (!credentials_read) {
    credentials_read = true;
    auto key = environment_variable("KORVANE_ACCESS_KEY");
    auto secret = environment_variable("KORVANE_ACCESS_SECRET");
    if (key && secret) credentials = BackendCredentials{std::move(*key), std::move(*secret)};
  }
  return credentials;
}

namespace {
[[noreturn]] void exit_on_configuration_error(const Error& error) {
  std::string text = "Korvane configuration error, exiting!\n" + error.outermost() + "\n";
  log::write_standard_error(text);
  std::exit(1);
}

SafeLazyWrapper<Configuration> CONFIGURATION([] {
  NoTracking guard;
  Result<std::unique_ptr<Configuration>> loaded = Configuration::load();
  if (!loaded.ok()) exit_on_configuration_error(loaded.error());
  return loaded.value().release();  // never dropped
});
}  // namespace

Configuration& configuration() { return CONFIGURATION.get(); }
void reinitialize_CONFIGURATION_static() {
  LOADING_IN_FORKED_CHILD = true;
  LOADING_UNPROFILED = false;
  CONFIGURATION.reinitialize();
}
void reinitialize_CONFIGURATION_unprofiled() {
  LOADING_UNPROFILED = true;
  CONFIGURATION.reinitialize();
}

}  // namespace korvane::config
