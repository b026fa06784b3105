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
// Logical CPUs the process may use: its affinity mask, lowered to its
// cgroup's CPU quota where one is set.
std::optional<uint64_t> available_cpus();

// The CPU quota of the own process's cgroup, in CPUs (1.5: one and a half
// CPUs' time per period), the smallest along the cgroup's ancestors; nullopt
// without one. Cgroup v2 `cpu.max` and v1 `cpu.cfs_quota_us` /
// `cpu.cfs_period_us` are read from the mounts that `proc/self/mountinfo`
// names and the cgroup that `proc/self/cgroup` names, all under `root` ("/"
// on a live system, a directory of fixture files in tests).
std::optional<double> cgroup_cpu_limit(const std::string& root);

// The affinity count lowered to a quota, rounded up and at least 1.
uint64_t cpus_within_limit(uint64_t affinity_cpus, std::optional<double> limit);
// The operating system's long name, e.g. "Debian GNU/Linux 12 (bookworm)".
std::optional<std::string> os_long_version();
std::optional<std::string> kernel_version();
std::optional<std::string> host_name();

// PRETTY_NAME of an os-release text (quotes and escapes removed).
std::optional<std::string> parse_os_release_pretty_name(const std::string& text);

}  // namespace korvane::platform
