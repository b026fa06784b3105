/*
 * Builds the ordered list of candidate temporary directories, and picks the first one that a
 * caller-supplied attempt accepts. Relative environment values are joined to the working
 * directory, which is read with getcwd. Every entry goes through normalised_absolute_path, which
 * removes "." and empty components and applies ".." lexically, without following links.
 */
#include "platform/temp_directories.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/fd.h"

namespace korvane::platform {

namespace {
constexpr const char* ENVIRONMENT_NAMES[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char* FIXED_DIRECTORIES[] = {"/tmp", "/var/tmp", "/usr/tmp"};

std::optional<std::string> working_directory() {
  std::string buffer(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles from 4096. Any
  // other error, as when the working directory was removed, gives nullopt.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::string_view(buffer.c_str()).size());
  return buffer;
}

std::optional<std::string> absolute(const std::string& path, const std::optional<std::string>& cwd) {
  // Callers pass only non-empty values, so front() is defined.
  if (path.front() == '/') return normalised_absolute_path(path);
  if (!cwd) return std::nullopt;
  return normalised_absolute_path(*cwd + "/" + path);
}
}  // namespace

std::string normalised_absolute_path(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." at the top is dropped: "/../a" gives "/a", and "/a/./b/../c" gives "/a/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // POSIX leaves a path that starts with exactly two slashes to the system.
  std::string out = path.starts_with("//") && !path.starts_with("///") ? "/" : "";
  for (std::string_view part : parts) (out += '/') += part;
  // With no components, an empty result becomes "/" and a kept leading double slash becomes "//".
  return out.empty() || out == "/" ? out + "/" : out;
}

std::vector<std::string> temporary_directory_candidates() {
  std::optional<std::string> cwd = working_directory();
  std::vector<std::string> out;
  for (const char* name : ENVIRONMENT_NAMES) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (auto path = absolute(value, cwd)) out.push_back(std::move(*path));
  }
  // Duplicates are kept: TMPDIR=/tmp puts /tmp in the list twice.
  for (const char* directory : FIXED_DIRECTORIES) out.emplace_back(directory);
  if (cwd) out.push_back(normalised_absolute_path(*cwd));
  return out;
}

Result<std::string> first_usable_directory(const std::vector<std::string>& directories,
                                           const std::function<int(const std::string&)>& attempt) {
  std::string failures;
  for (const std::string& directory : directories) {
    int error = attempt(directory);
    if (error == 0) return directory;
    // Each failure adds "dir (error text)", joined by "; ". An empty list gives an error with
    // empty text.
    failures += (failures.empty() ? "" : "; ") + directory + " (" + os_error_text(error) + ")";
  }
  return Error(failures);
}

}  // namespace korvane::platform
