#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_environment.h"
#include "core/error.h"
#include "core/lazy.h"
#include "platform/fd.h"
#include "core/thread_state.h"

namespace korvane {

const char* const DEFAULT_BASE_URL = "https://api.korvane.io";

namespace {

using platform::os_error;

Result<TempDir> make_temp_dir() {
  std::string base = "/tmp";
  if (auto tmpdir = environment_variable("TMPDIR"); tmpdir && !tmpdir->empty()) base = *tmpdir;
  std::string pattern = base + "/.tmpXXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return os_error(errno);
  return TempDir{pattern};
}

std::unique_ptr<ChildProcessMode> load_child_mode(std::string ipc_directory) {
  auto child = std::make_unique<ChildProcessMode>();
  child->ipc_directory = std::move(ipc_directory);
  child->ipc_flushed = std::make_shared<std::atomic<bool>>(false);
  return child;
}

}  // namespace

Result<std::unique_ptr<Configuration>> Configuration::load() {
  auto config = std::make_unique<Configuration>();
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
  parent->output_path = environment_variable("KORVANE_OUTPUT_PATH");
  parent->ipc_directory = std::move(temp_dir.value());
  if (parent->output_path) {
    Status probe = probe_output_directory(*parent->output_path);
    if (!probe.ok()) {
      rmdir(parent->ipc_directory.path.c_str());  // the failed load drops its directory
      return probe.take_error();
    }
  }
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
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  std::exit(1);
}

SafeLazyWrapper<Configuration> CONFIGURATION([] {
  memory::NoTracking guard;
  Result<std::unique_ptr<Configuration>> loaded = Configuration::load();
  if (!loaded.ok()) exit_on_configuration_error(loaded.error());
  return loaded.value().release();  // never dropped
});
}  // namespace

Configuration& configuration() { return CONFIGURATION.get(); }
void reinitialize_CONFIGURATION_static() { CONFIGURATION.reinitialize(); }

}  // namespace korvane
