// The report writer's memory-profile files and the page facts it formats.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "archive/archiver.h"
#include "memory/tracker_state.h"
#include "platform/system_info.h"
#include "python/pyweak.h"
#include "report/writer.h"

using namespace korvane;
using namespace korvane::report;

namespace {

// Seeds handed to every TrackerState built in these tests; each test makes its own state, so
// nothing carries over between tests.
constexpr HashSeeds SEEDS{1, 2, 3, 4};

python::Callstack stack_of(std::vector<uint64_t> functions) {
  std::vector<python::CallSiteId> calls;
  for (uint64_t f : functions)
    calls.push_back(python::CallSiteId{python::FunctionId{f}, python::LineNumberInfo::line_number(f * 10)});
  return python::Callstack::from_vec(std::move(calls));
}

// Lists the archived file names in the order archiver.files holds them, so a test checks both
// which files were written and their order.
std::vector<std::string> names(const archive::InMemoryArchiver& archiver) {
  std::vector<std::string> out;
  for (const auto& f : archiver.files) out.push_back(f.first);
  return out;
}

// Fails the write of one named file.
class FailingArchiver final : public archive::Archiver {
 public:
  // The one path whose write will fail.
  explicit FailingArchiver(std::string fail_on) : fail_on_(std::move(fail_on)) {}
  // The failing path is returned as an error and not recorded, so `added` holds only the writes
  // that succeeded before and after it.
  Status add_file(const std::string& path, std::string_view) override {
    if (path == fail_on_) return Error("disk full");
    added.push_back(path);
    return ok_status();
  }
  // finish never fails, so any error a test sees comes from add_file.
  Status finish() override { return ok_status(); }
  std::vector<std::string> added;

 private:
  std::string fail_on_;
};

}  // namespace

// With no allocations, both flame graphs are still written with a 0.0 MiB title, and the .prof is
// one no-data line carrying a weight of 1.
TEST(WriteMemoryProfiling, EmptyProfileWritesTheNoDataLine) {
  memory::TrackerState state(SEEDS);
  archive::InMemoryArchiver archiver;
  ASSERT_TRUE(write_memory_profiling(*take_memory_snapshot(state), archiver).ok());
  EXPECT_EQ(names(archiver),
            (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}));
  // The .prof is the third file and holds exactly this one line, with no newline after it.
  EXPECT_EQ(archiver.files[2].second, "No data available, perhaps the job used too little memory 1");
  EXPECT_NE(archiver.files[0].second.find("Peak tracked memory usage (0.0 MiB)"), std::string::npos);
  EXPECT_NE(archiver.files[0].second.find("No data available, perhaps the job used too little memory"),
            std::string::npos);
  EXPECT_NE(archiver.files[1].second.find("Reversed"), std::string::npos);
}

// Two allocations share one callstack id, so they fold into a single profile line whose weight is
// their sum: 1,048,576 + 524,288 = 1,572,864 bytes, which the title shows as 1.5 MiB.
TEST(WriteMemoryProfiling, PeakCallstacksBecomeLinesAndTitle) {
  memory::TrackerState state(SEEDS);
  state.tracker.function_locations().add_function(python::FunctionId{1}, "job.py", "main");
  state.tracker.function_locations().add_function(python::FunctionId{2}, "job.py", "load");
  uint32_t id = state.tracker.get_callstack_id(stack_of({1, 2}));
  state.tracker.add_allocation(memory::ProcessUid{0}, 0x1000, 1'048'576, id);
  state.tracker.add_allocation(memory::ProcessUid{0}, 0x2000, 524'288, id);

  archive::InMemoryArchiver archiver;
  ASSERT_TRUE(write_memory_profiling(*take_memory_snapshot(state), archiver).ok());
  const std::string& prof = archiver.files[2].second;
  // Lines are joined without a final newline, so the file's last token is a weight.
  EXPECT_NE(prof.back(), '\n');
  EXPECT_NE(prof.find("main"), std::string::npos);
  EXPECT_NE(prof.find("load"), std::string::npos);
  // The weight is the text after the last space on the last line.
  EXPECT_EQ(prof.substr(prof.rfind(' ') + 1), "1572864");
  EXPECT_NE(archiver.files[0].second.find("Peak tracked memory usage (1.5 MiB)"), std::string::npos);
}

// The writer stops at the first failed add_file and returns its error unchanged; the SVG written
// before it stays, and the .prof after it is never attempted.
TEST(WriteMemoryProfiling, AnArchiveErrorEndsItAndKeepsEarlierFiles) {
  memory::TrackerState state(SEEDS);
  FailingArchiver archiver("peak-memory-reversed.svg");
  auto status = write_memory_profiling(*take_memory_snapshot(state), archiver);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "disk full");
  EXPECT_EQ(archiver.added, std::vector<std::string>{"peak-memory.svg"});
}

TEST(ReportFacts, FormatsMissingAndPresentValues) {
  // An empty list becomes the single no-data line; a non-empty list passes through as is.
  EXPECT_EQ(ensure_not_empty({}), std::vector<std::string>{NO_DATA_LINE});
  EXPECT_EQ(ensure_not_empty({"a 1"}), std::vector<std::string>{"a 1"});

  EXPECT_EQ(peak_memory_title(0), "Peak tracked memory usage (0.0 MiB)");
  // 1,572,864 / 1,048,576 = 1.5, printed with one decimal.
  EXPECT_EQ(peak_memory_title(1'572'864), "Peak tracked memory usage (1.5 MiB)");

  EXPECT_EQ(format_os("Debian GNU/Linux 12 (bookworm)", "6.1.0"), "Debian GNU/Linux 12 (bookworm) (6.1.0)");
  EXPECT_EQ(format_os("Debian GNU/Linux 12 (bookworm)", std::nullopt), "Debian GNU/Linux 12 (bookworm) (?)");
  // Each missing part prints as "?".
  EXPECT_EQ(format_os(std::nullopt, std::nullopt), "? (?)");

  using namespace std::chrono;
  // The time is given in UTC, with microseconds and an explicit +00:00 offset.
  EXPECT_EQ(format_report_time(system_clock::time_point(seconds(1'700'000'000) + microseconds(42))),
            "2023-11-14T22:13:20.000042+00:00");

  // Arguments are joined with single spaces and not quoted, so "a b" reads the same as two
  // arguments.
  EXPECT_EQ(format_command({"python", "job.py", "--name", "a b"}), "python job.py --name a b");
  // Each argument is made valid UTF-8 on its own: the stray 0xFF becomes one U+FFFD, and the cut
  // three-byte sequence becomes two, one per byte left.
  EXPECT_EQ(format_command({"caf\xc3\xa9", "bad\xff", "cut\xe2\x9e"}),
            "caf\xc3\xa9 bad\xef\xbf\xbd cut\xef\xbf\xbd\xef\xbf\xbd");
}

// Reads the live machine, so it checks only shape: the first argument names this test binary, and
// at least one CPU is reported.
TEST(SystemInfo, ReadsThisMachine) {
  auto args = platform::command_line_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("test_writer"), std::string::npos);
  EXPECT_GE(platform::available_cpus().value_or(0), 1u);
  EXPECT_TRUE(platform::kernel_version().has_value());
  EXPECT_TRUE(platform::host_name().has_value());

  // Only PRETTY_NAME is read; single or double quotes are stripped, backslash escapes are undone,
  // and a file without the key gives nullopt.
  EXPECT_EQ(platform::parse_os_release_pretty_name("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform::parse_os_release_pretty_name("PRETTY_NAME='Single'\n"), "Single");
  EXPECT_EQ(platform::parse_os_release_pretty_name("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(platform::parse_os_release_pretty_name("NAME=x\n"), std::nullopt);
}

// A cgroup quota lowers the CPUs shown on the page. Each case is a small tree
// of the files the lookup reads, under a directory that stands for "/".
TEST(SystemInfo, CgroupCpuQuota) {
  // One cgroup2 mount at the hierarchy root, used by the pure v2 cases.
  const std::string v2_mount = "30 22 0:27 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // Hybrid layout: v1 controllers under a tmpfs, with cpu and cpuacct sharing one mount, plus a
  // separate cgroup2 mount.
  const std::string v1_mounts =
      "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "33 31 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<double> limit;
  };
  // v2 takes the smallest quota on the path from the mount down to the own cgroup, so
  // 200000/100000 = 2.0 at job.slice wins, and "max" means no quota. In a container, the mount
  // root /kubepods/pod1 maps /kubepods/pod1/c1 to sys/fs/cgroup/c1, where 0.5 beats the 4.0 above
  // it. v1 gives 150000/100000 = 1.5, and a quota of -1 means none.
  const std::vector<Case> cases = {
      {"v2, the parent's quota is the smaller",
       {{"proc/self/mountinfo", v2_mount},
        {"proc/self/cgroup", "0::/job.slice/run\n"},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/job.slice/cpu.max", "200000 100000\n"},
        {"sys/fs/cgroup/job.slice/run/cpu.max", "max 100000\n"}},
       2.0},
      {"v2 inside a container: the mount shows only the own cgroup",
       {{"proc/self/mountinfo", "30 22 0:27 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/c1/cpu.max", "50000 100000\n"}},
       0.5},
      {"v2 without a quota",
       {{"proc/self/mountinfo", v2_mount}, {"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1 (hybrid), the own path not shown by the mount",
       {{"proc/self/mountinfo", v1_mounts},
        {"proc/self/cgroup", "4:memory:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1.5},
      {"v1 without a quota",
       {{"proc/self/mountinfo", v1_mounts},
        {"proc/self/cgroup", "2:cpu,cpuacct:/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing to read", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tree, removed before and after, so files from one case can't reach
    // the next.
    std::filesystem::path root = std::filesystem::path(testing::TempDir()) / "cgroup-fixture";
    std::filesystem::remove_all(root);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(platform::cgroup_cpu_limit(root.string()), c.limit) << c.name;
    std::filesystem::remove_all(root);
  }

  // As these cases show, a fractional quota rounds up (1.5 gives 2, 0.5 gives 1), a quota above
  // the CPU count keeps that count (16.0 on 4 gives 4), and no quota keeps all 8.
  EXPECT_EQ(platform::cpus_within_limit(8, 2.0), 2u);
  EXPECT_EQ(platform::cpus_within_limit(8, 1.5), 2u);
  EXPECT_EQ(platform::cpus_within_limit(8, 0.5), 1u);
  EXPECT_EQ(platform::cpus_within_limit(4, 16.0), 4u);
  EXPECT_EQ(platform::cpus_within_limit(8, std::nullopt), 8u);
}
