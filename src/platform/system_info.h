#pragma once
// Facts about the process and the machine for the report page; each is
// nullopt when it cannot be read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// The process's arguments, program name first (from /proc/self/cmdline).
std::vector<std::string> command_line_arguments();
// Logical CPUs the process may run on (its affinity mask).
std::optional<uint64_t> available_cpus();
// The operating system's long name, e.g. "Debian GNU/Linux 12 (bookworm)".
std::optional<std::string> os_long_version();
std::optional<std::string> kernel_version();
std::optional<std::string> host_name();

// PRETTY_NAME of an os-release text (quotes and escapes removed).
std::optional<std::string> parse_os_release_pretty_name(const std::string& text);

}  // namespace korvane::platform
