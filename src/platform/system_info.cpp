/*
 * Reads facts about the process and the machine from /proc, /etc and system calls, and each gives
 * nullopt when its source cannot be read or parsed. The CPU count starts from the affinity mask
 * and is lowered by cgroup_cpu_limit. That function finds the cgroup v2 mount and the v1 cpu mount
 * in mountinfo, and the own cgroup's path in proc/self/cgroup. It then walks from that cgroup's
 * directory up to the mount's top and keeps the smallest quota. Every file is read through
 * read_whole_file, and the cgroup files are read under a root, so tests can point them at fixture
 * files.
 */
#include "platform/system_info.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace korvane::platform {

namespace {

// Reads to end of file in 4 KiB chunks and retries a read that a signal interrupted. It gives
// nullopt when the file cannot be opened or a read fails, and an empty string for an empty file.
std::optional<std::string> read_whole_file(const char* path) {
  Fd in(open_own(path, O_RDONLY));
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(in.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, size_t(got));
  }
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
      // A backslash skips to the character after it, except one just before the closing quote,
      // which is kept; so "a\"b" in double quotes gives a"b.
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

}  // namespace

// /proc/self/cmdline ends each argument with a NUL, so "ls\0-l\0" gives {"ls", "-l"}: the last NUL
// moves start to the end and adds no empty argument. An unreadable file gives an empty list.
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

namespace {

std::optional<uint64_t> affinity_cpus() {
  // Tries masks of 1024, 4096, 16384 and 65536 CPUs. sched_getaffinity fails with EINVAL when the
  // mask is smaller than the kernel's; any other failure stops the loop and falls back to the
  // count of online CPUs.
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

// Keeps empty parts: "a,,b" gives {"a", "", "b"}, and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Matches whole items only: "cpu,cpuacct" holds "cpu", but "cpuacct" alone does not.
bool has_item(std::string_view list, std::string_view item) {
  for (const auto& part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Three digits with the first at most 3 keep the value within a byte: "\040" is 4*8 = 32, a
    // space. Any other backslash is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char* digits = text.c_str() + i + 1;
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' && digits[2] >= '0' &&
          digits[2] <= '7') {
        out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct CgroupMount {
  std::string root;         // the cgroup shown at the mount point
  std::string mount_point;  // where it is mounted
};

// Field `index` (from 0) of a text of fields separated by single spaces.
std::optional<std::string_view> field(std::string_view text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    start = space + 1;
  }
  // Without a following space, the length wraps to a huge value that substr clamps, so the last
  // field runs to the end of the text.
  return text.substr(start, text.find(' ', start) - start);
}

// The cgroup v2 mount (`cpu_v1` false) or the v1 mount that holds the cpu
// controller. A container's mount table is long: its lines are read in
// place, without copies.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool cpu_v1) {
  while (!mountinfo.empty()) {
    size_t newline = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, newline);
    mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
    // Before " - ", a mountinfo line holds the mount id, parent id, device, root and mount point;
    // after it come the filesystem type, source and super options. A v1 cgroup mount lists its
    // controllers among the super options, as in "rw,cpu,cpuacct". The first matching line wins.
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view before = line.substr(0, dash), after = line.substr(dash + 3);
    auto root = field(before, 3), mount_point = field(before, 4);
    auto type = field(after, 0), options = field(after, 2);
    // A present mount point implies the root field before it, and present options imply the type,
    // so both are dereferenced below.
    if (!mount_point || !options) continue;
    bool wanted = cpu_v1 ? *type == "cgroup" && has_item(*options, "cpu") : *type == "cgroup2";
    if (wanted) return CgroupMount{unescape_octal(std::string(*root)), unescape_octal(std::string(*mount_point))};
  }
  return std::nullopt;
}

// The own cgroup's path in the v2 hierarchy (`cpu_v1` false) or in the v1
// hierarchy of the cpu controller.
std::optional<std::string> find_cgroup_path(const std::string& proc_self_cgroup, bool cpu_v1) {
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  // Each line is "hierarchy:controllers:path", and the v2 line is "0::/path". The path is
  // everything after the second colon, so a colon inside it survives.
  while (std::getline(lines, line)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string hierarchy = line.substr(0, first);
    std::string controllers = line.substr(first + 1, second - first - 1);
    bool wanted = cpu_v1 ? has_item(controllers, "cpu") : hierarchy == "0" && controllers.empty();
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// Rejects text with no number, an out-of-range value, zero, negatives and NaN. So v2's "max" and
// v1's -1 both give nullopt, which means no quota.
std::optional<double> parse_positive(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  double value = strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || !(value > 0)) return std::nullopt;
  return value;
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto text = read_whole_file(path.c_str());
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

// One cgroup's quota: v2 "cpu.max" holds "<quota> <period>" or "max <period>";
// v1 splits them into two files, -1 meaning no quota.
std::optional<double> quota_in(const std::filesystem::path& directory, bool cpu_v1) {
  std::optional<std::string> quota, period;
  if (cpu_v1) {
    quota = read_trimmed(directory / "cpu.cfs_quota_us");
    period = read_trimmed(directory / "cpu.cfs_period_us");
  } else if (auto both = read_trimmed(directory / "cpu.max")) {
    std::vector<std::string> fields = split(*both, ' ');
    if (fields.size() == 2) {
      quota = fields[0];
      period = fields[1];
    }
  }
  if (!quota || !period) return std::nullopt;
  auto q = parse_positive(*quota), p = parse_positive(*period);
  if (!q || !p) return std::nullopt;
  // A quota of 150000 over a period of 100000 gives 1.5 CPUs.
  return *q / *p;
}

// "a/./b/" and "a/b" name one directory; the walk up compares them.
std::filesystem::path normal_directory(const std::filesystem::path& path) {
  // lexically_normal leaves a trailing slash ("a/b/"). It is stripped, except on "/" alone, so
  // that equal directories compare equal in the walk.
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The smallest quota from the own cgroup up to the mount's top.
std::optional<double> hierarchy_limit(const std::filesystem::path& root, const std::string& mountinfo,
                                      const std::string& proc_self_cgroup, bool cpu_v1) {
  auto mount = find_cgroup_mount(mountinfo, cpu_v1);
  auto path = find_cgroup_path(proc_self_cgroup, cpu_v1);
  if (!mount || !path) return std::nullopt;
  // The mount point is made relative so that it lands under root: root "/" and mount point
  // "/sys/fs/cgroup" give "/sys/fs/cgroup".
  std::filesystem::path top = root / std::filesystem::path(mount->mount_point).relative_path();
  // The mount shows the hierarchy from its root cgroup down; inside a
  // container the own path may lie outside what is shown: then the mount's
  // top is the own cgroup.
  std::string relative;
  // The prefix must end at a component boundary. Mount root "/docker/abc" strips "/docker/abc/sub"
  // to "/sub" but leaves "/docker/abcd" unmatched; relative then stays empty and the directory is
  // the top.
  if (mount->root == "/") {
    relative = *path;
  } else if (path->rfind(mount->root, 0) == 0 &&
             (path->size() == mount->root.size() || (*path)[mount->root.size()] == '/')) {
    relative = path->substr(mount->root.size());
  }
  std::filesystem::path directory = top / std::filesystem::path(relative).relative_path();
  std::error_code error;
  // A cgroup directory that does not exist also falls back to the top.
  if (!std::filesystem::is_directory(directory, error)) directory = top;
  directory = normal_directory(directory);
  top = normal_directory(top);
  std::optional<double> limit;
  // Walks from the own cgroup up. With top "/sys/fs/cgroup" and directory "/sys/fs/cgroup/a/b",
  // quotas are read in b, a and the top, and the smallest is kept. The length check ends the walk
  // even when the path never equals top, and the parent-equals-self check stops it at "/".
  for (std::filesystem::path at = directory;; at = at.parent_path()) {
    if (auto quota = quota_in(at, cpu_v1)) limit = limit ? std::min(*limit, *quota) : *quota;
    if (at == top || at == at.parent_path() || at.native().size() <= top.native().size()) break;
  }
  return limit;
}

}  // namespace

std::optional<double> cgroup_cpu_limit(const std::string& root) {
  std::filesystem::path base(root);
  auto mountinfo = read_whole_file((base / "proc/self/mountinfo").c_str());
  auto proc_self_cgroup = read_whole_file((base / "proc/self/cgroup").c_str());
  if (!mountinfo || !proc_self_cgroup) return std::nullopt;
  std::optional<double> limit;
  // Both the v2 mount and the v1 cpu mount are searched. The smaller quota found wins, and none
  // found gives nullopt.
  for (bool cpu_v1 : {false, true}) {
    if (auto found = hierarchy_limit(base, *mountinfo, *proc_self_cgroup, cpu_v1)) {
      limit = limit ? std::min(*limit, *found) : *found;
    }
  }
  return limit;
}

uint64_t cpus_within_limit(uint64_t affinity_cpus, std::optional<double> limit) {
  if (!limit) return affinity_cpus;
  // Rounds up to at least one: affinity 8 with a limit of 1.5 gives 2, and a limit of 0.2 gives 1.
  // A value of 1e18 or more becomes UINT64_MAX, because converting a double beyond the uint64_t
  // range is undefined.
  double rounded = std::ceil(*limit);
  uint64_t quota_cpus = rounded >= 1e18 ? UINT64_MAX : uint64_t(std::max(rounded, 1.0));
  return std::min(affinity_cpus, quota_cpus);
}

std::optional<uint64_t> available_cpus() {
  auto cpus = affinity_cpus();
  if (!cpus) return std::nullopt;
  return cpus_within_limit(*cpus, cgroup_cpu_limit("/"));
}

std::optional<std::string> parse_os_release_pretty_name(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The value starts after the 12 characters of "PRETTY_NAME=". An empty value is passed over,
    // so a later non-empty line may still supply the name.
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = unquote(line.substr(12));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> os_long_version() {
  // /etc/os-release is read first; /usr/lib/os-release is tried when the first is missing or has
  // no usable name.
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
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace korvane::platform
