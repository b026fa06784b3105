#pragma once
// Settings read once from the environment into CONFIGURATION (again in a
// forked child). The process is a parent unless its environment names the
// IPC directory of a profiled parent; a forked child is never a parent.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/environment.h"
#include "core/error.h"

namespace korvane::config {

// A temporary directory owned by the configuration (never removed, since the
// configuration is never dropped).
struct TempDir {
  std::string path;
};

struct ParentProcessMode {
  bool generate_report = true;
  std::optional<std::string> output_path;
  std::string base_url;
  std::optional<std::string> job_id;
  TempDir ipc_directory;
};

// The child's tracking queue is memory's (memory::child_command_queue()).
struct ChildProcessMode {
  std::string ipc_directory;
};

// A forked child whose environment no longer names the channel (the program
// cleared it before forking), or a child of a fork from C code: it can report
// to no parent and must not become one, so profiling stands aside there.
struct UnprofiledMode {};

struct BackendCredentials {
  std::string access_key;
  std::string secret;
};

class Configuration {
 public:
  // Reads the environment (and writes KORVANE_MODE and, in a parent,
  // __KORVANE_IPC_DIRECTORY); probes the output directory. A forked child
  // without __KORVANE_IPC_DIRECTORY reads nothing more and is unprofiled.
  static Result<std::unique_ptr<Configuration>> load();

  // ParentProcessMode or ChildProcessMode, held by pointer, or UnprofiledMode.
  std::variant<std::unique_ptr<ParentProcessMode>, std::unique_ptr<ChildProcessMode>, UnprofiledMode> mode;
  bool trace = false;

  ParentProcessMode* parent() {
    auto* p = std::get_if<0>(&mode);
    return p ? p->get() : nullptr;
  }
  ChildProcessMode* child() {
    auto* p = std::get_if<1>(&mode);
    return p ? p->get() : nullptr;
  }
  bool unprofiled() const { return std::holds_alternative<UnprofiledMode>(mode); }

  // Read from KORVANE_ACCESS_KEY and KORVANE_ACCESS_SECRET when first asked
  // (the first job start) and kept; absent unless both are set.
  std::optional<BackendCredentials> backend_credentials();

  std::mutex credentials_mutex;
  bool credentials_read = false;
  std::optional<BackendCredentials> credentials;
};

// The built-in backend base URL, used when KORVANE_SERVER is unset.
extern const char* const DEFAULT_BASE_URL;

// The path as text, invalid UTF-8 bytes replaced by U+FFFD.
std::string lossy_path_text(std::string_view path);
// Checks that the output directory can be used: an existing path must be a
// directory that takes a new file; a missing one must be creatable (its
// missing parents stay).
Status probe_output_directory(const std::string& path);

// The process's configuration, loaded on first use; a configuration error
// ends the process with status 1.
Configuration& configuration();
// Forked child only: the next use loads the configuration again, in child
// mode, or unprofiled when the environment lost the channel's variable.
void reinitialize_CONFIGURATION_static();
// Child of a fork from C code only: the next use gives an unprofiled
// configuration, read from nothing (the process is neither the parent that
// started the profiler nor a child reporting to it).
void reinitialize_CONFIGURATION_unprofiled();

}  // namespace korvane::config
