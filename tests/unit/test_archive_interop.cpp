// Cross-checks the archive against an independent Python reader and writer
// (tests/tools/zib_archive.py, run with Debian's python3).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/io.h"
#include "archive/unpack.h"

namespace fs = std::filesystem;
using namespace korvane::archive;

namespace {

// Both the probe and run_tool use this one interpreter, so a passing probe means the tool runs
// with the same modules it checked.
const char* SYSTEM_PYTHON = "/usr/bin/python3";

// KORVANE_SOURCE_DIR comes from the build, so the script is found in the source tree whatever the
// working directory.
std::string tool() { return std::string(KORVANE_SOURCE_DIR) + "/tests/tools/zib_archive.py"; }

bool tool_available() {
  // The shell's && makes the probe succeed only if the interpreter can import the AEAD cipher
  // module and a zstd command is on PATH; all output is discarded.
  std::string probe = std::string(SYSTEM_PYTHON) +
                      " -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null"
                      " && command -v zstd >/dev/null";
  // std::system returns a raw wait status, so any failure of either check, or of the shell itself,
  // gives nonzero and the tests skip.
  return std::system(probe.c_str()) == 0;
}

int run_tool(const std::string& args) {
  // Only stdout is discarded; the tool's stderr stays visible in the test log when a run fails.
  std::string cmd = std::string(SYSTEM_PYTHON) + " " + tool() + " " + args + " >/dev/null";
  return std::system(cmd.c_str());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys are paths relative to root, the same form sample_files uses, so whole maps compare
// directly; only regular files are kept, and std::map orders keys so traversal order does not
// matter.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// Report-like files: text, an empty file, a nested folder, binary data that
// spans several segments, an exact multiple of the tar block, and a timeline
// long enough that the archive is compressed as it is written.
std::map<std::string, std::string> sample_files() {
  std::string binary(70'000, '\0');
  uint32_t s = 7;
  // Each byte is the top 8 bits of the state after one linear congruential step from seed 7, so
  // the data is the same on every run.
  for (char& c : binary) c = char((s = s * 1664525u + 1013904223u) >> 24);
  std::string timeline;
  // The timeline continues from the state the binary loop left and grows until it holds at least
  // 2,000,000 bytes.
  while (timeline.size() < 2'000'000) {
    s = s * 1664525u + 1013904223u;
    timeline += "<rect x=\"" + std::to_string(s % 1200) + "\" width=\"" + std::to_string(s >> 20) + "\"/>\n";
  }
  std::map<std::string, std::string> files = {{"peak-memory.svg", "<svg>&lt;</svg>"},
                                              {"peak-memory.prof", "a;b 1\nc 2"},
                                              {"empty", ""},
                                              {"performance/thread-1.svg", binary},
                                              {"performance/nativethreads-0.json", std::string(1024, 'j')},
                                              {"index.html", "<html>\xe2\x9e\xa4</html>"}};
  // Moving the 2 MB string into the map avoids a second copy.
  files.emplace("performance/thread-2.svg", std::move(timeline));
  return files;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "interop-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl in place and creates the directory, so each TempDir gets
    // its own fresh folder.
    path = mkdtemp(tmpl.data());
  }
  // Removes everything the test wrote, including the archive and unpacked trees.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

}  // namespace

TEST(ArchiveInterop, IndependentReaderDecodesOurArchive) {
  if (!tool_available()) GTEST_SKIP() << "needs Debian's python3 with cryptography and zstd";
  TempDir dir;
  std::string key = generate_combo_key();
  auto files = sample_files();
  {
    // No O_TRUNC is needed because the directory is always new.
    int fd = ::open((dir.path / "report.zib").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FdOutput out(fd);
    auto archiver = ArchiverV1::create(out, key).value();
    for (const auto& [path, bytes] : files) ASSERT_TRUE(archiver->add_file(path, bytes).ok());
    // The writer is finished and the descriptor closed inside this block, so the archive is
    // complete on disk before the tool reads it.
    ASSERT_TRUE(archiver->finish().ok());
    ::close(fd);
  }
  ASSERT_EQ(run_tool("unpack " + key + " " + (dir.path / "report.zib").string() + " " + (dir.path / "out").string()),
            0);
  // Byte-for-byte equality of every path and content: a missing, extra or altered file fails.
  EXPECT_EQ(files_under(dir.path / "out"), files);
}

TEST(ArchiveInterop, UnpackReadsTheIndependentWriter) {
  if (!tool_available()) GTEST_SKIP() << "needs Debian's python3 with cryptography and zstd";
  TempDir dir;
  std::string key = generate_combo_key();
  auto files = sample_files();
  for (const auto& [path, bytes] : files) {
    // The parent of a top-level file is src itself, so the first pass also creates src.
    fs::create_directories((dir.path / "src" / path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before pack reads
    // the tree.
    std::ofstream(dir.path / "src" / path, std::ios::binary) << bytes;
  }
  fs::path archive = dir.path / "report.zib";
  ASSERT_EQ(run_tool("pack " + key + " " + archive.string() + " " + (dir.path / "src").string()), 0);

  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is closed before the status is checked, so a failed unpack still releases it.
  auto status = unpack(key, fd, (dir.path / "out").string());
  ::close(fd);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(files_under(dir.path / "out"), files);
}
