// Storing a report: the archive in a temporary file, the upload through the
// session, the unpacking into the output directory, and the temporary file
// removed on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "archive/combo_key.h"
#include "jobs/store.h"

using namespace korvane;
using namespace korvane::jobs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-store-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    key_ = archive::generate_combo_key();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }

  static Status write_two_files(archive::Archiver& archiver) {
    Status first = archiver.add_file("peak-memory.prof", "a;b 10");
    if (!first.ok()) return first;
    return archiver.add_file("performance/thread-1.svg", "<svg/>");
  }

  static JobSession session(std::optional<std::string> download_key, bool upload_ok) {
    SessionTimings timings;
    timings.poll_interval = 1ms;
    timings.attempt_pause = 1ms;
    BackendCalls calls{
        [download_key](std::string, std::string, std::string) {
          return api::HttpResult<CreateJobResult>{
              CreateJobResult{parse_uuid("67e5504410b1426f9247bb680e5fe0c8").value(), download_key}};
        },
        [upload_ok](std::string, std::string, std::string, const Uuid&, int fd) -> Status {
          if (fd >= 0) close(fd);
          if (upload_ok) return ok_status();
          return Error("HTTP status server error (500 Internal Server Error)");
        }};
    return JobSession::register_with_backend("https://b", "k", "s", calls, timings);
  }

  fs::path root_;
  std::string key_;
};

}  // namespace

TEST_F(StoreTest, WithoutSessionOrDirectoryTheArchiveIsMadeAndRemoved) {
  bool called = false;
  auto stored = store_and_upload_report(nullptr, [&](archive::Archiver& a) {
    called = true;
    return write_two_files(a);
  }, 1s, std::nullopt, key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(called);
  EXPECT_FALSE(stored.value().download_key);
  EXPECT_FALSE(stored.value().decryption_key);
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, UnpacksIntoANewDirectory) {
  const fs::path out = root_ / "a" / "b" / "out";
  auto stored = store_and_upload_report(nullptr, write_two_files, 1s, out.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(stored.value().written_to_directory);
  std::ifstream prof(out / "peak-memory.prof");
  std::string text((std::istreambuf_iterator<char>(prof)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a;b 10");
  EXPECT_TRUE(fs::exists(out / "performance" / "thread-1.svg"));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, UploadWithDownloadKeyReturnsBothKeysThenUnpacks) {
  JobSession s = session("dk", true);
  const fs::path out = root_ / "out";
  auto stored = store_and_upload_report(&s, write_two_files, 5s, out.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(stored.value().download_key, "dk");
  EXPECT_EQ(stored.value().decryption_key, key_);
  EXPECT_TRUE(fs::exists(out / "peak-memory.prof"));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, FailedUploadUnpacksNothing) {
  JobSession s = session("dk", false);
  const fs::path out = root_ / "out";
  auto stored = store_and_upload_report(&s, write_two_files, 5s, out.string(), key_);
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().to_string().find("Failed to finish the job: HTTP status server error"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, WriterErrorEndsTheOperation) {
  auto stored = store_and_upload_report(nullptr, [](archive::Archiver&) -> Status { return Error("no flamegraph"); },
                                        1s, (root_ / "out").string(), key_);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().to_string(), "no flamegraph");
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, DirectoryThatCannotBeCreatedIsNotClaimed) {
  std::ofstream(root_ / "file") << "x";
  auto stored = store_and_upload_report(nullptr, write_two_files, 1s, (root_ / "file" / "out").string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_TRUE(temp_dir_empty());
}
