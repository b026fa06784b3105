#include "platform/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvane::platform {

namespace {

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A shell-style value: double or single quotes removed, backslash escapes
// undone inside double quotes.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return value.substr(1, value.size() - 2);
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

}  // namespace

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> args;
  auto text = read_whole_file("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<uint64_t> available_cpus() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    if (rc == 0) return uint64_t(count);
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return uint64_t(online);
  return std::nullopt;
}

std::optional<std::string> parse_os_release_pretty_name(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = unquote(line.substr(12));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> os_long_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_whole_file(path)) {
      if (auto name = parse_os_release_pretty_name(*text)) return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> kernel_version() {
  struct utsname info;
  if (uname(&info) != 0 || info.release[0] == '\0') return std::nullopt;
  return std::string(info.release);
}

std::optional<std::string> host_name() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace korvane::platform
