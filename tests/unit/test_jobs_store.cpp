// Storing a report: the archive in a temporary file, the upload through the
// session, the unpacking into the output directory (whether or not the upload
// succeeded), and the temporary file removed on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "archive/combo_key.h"
#include "jobs/store.h"

using namespace korvane;
using namespace korvane::jobs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The job's end in one go on the calling thread: the archive, then its
// upload and unpacking.
Result<StoredReport> store_and_upload_report(JobSession* session, const ReportWriter& write_report, Millis wait_for,
                                             const std::optional<std::string>& write_to_directory,
                                             const std::string& key) {
  // The archive is built first; if the writer fails, its error is returned unchanged and nothing
  // is uploaded or unpacked. WriterErrorEndsTheOperation expects exactly "no flamegraph" and no
  // output directory.
  auto archive = write_report_archive(write_report, key);
  if (!archive.ok()) return archive.take_error();
  // The archive is moved into unpack_and_upload. With a null session no keys come back, but a
  // directory is still unpacked when one is given.
  return unpack_and_upload(session, std::move(archive.value()), wait_for, write_to_directory, key);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two runs of this binary at the same time from sharing one
    // root.
    root_ = fs::temp_directory_path() / ("korvane-store-test-" + std::to_string(getpid()));
    // Clears anything already under this name, so every test starts from an empty tree.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    // Pointing TMPDIR at root_/tmp lets temp_dir_empty tell whether the archive left anything
    // behind. The last argument 1 overwrites any value already set.
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // A fresh key for each test. UploadWithDownloadKeyReturnsBothKeysThenUnpacks expects this same
    // key back as decryption_key.
    key_ = archive::generate_combo_key();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  // fs::is_empty throws when the directory is missing, so this relies on SetUp having created
  // root_/tmp, or on a test recreating it.
  bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }

  // One entry is nested under "performance", so unpacking must create a subdirectory as well as
  // files.
  static Status write_two_files(archive::Archiver& archiver) {
    Status first = archiver.add_file("peak-memory.prof", "a;b 10");
    if (!first.ok()) return first;
    return archiver.add_file("performance/thread-1.svg", "<svg/>");
  }

  // Builds a session on stub backend calls. Creating a job always returns the fixed job id with
  // download_key, which may be nullopt. The upload stub closes the descriptor it is handed, then
  // either succeeds or returns a 500-style error, depending on upload_ok.
  static JobSession session(std::optional<std::string> download_key, bool upload_ok) {
    SessionTimings timings;
    // Millisecond pauses keep any polling or retry waits from slowing the tests.
    timings.poll_interval = 1ms;
    timings.attempt_pause = 1ms;
    BackendCalls calls{[download_key](std::string, std::string, std::string) {
                         return api::HttpResult<CreateJobResult>{
                             CreateJobResult{parse_uuid("67e5504410b1426f9247bb680e5fe0c8").value(), download_key}};
                       },
                       [upload_ok](std::string, std::string, std::string, const Uuid&, int fd) -> Status {
                         // The stub closes the descriptor it receives and skips a negative one.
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
  auto stored = store_and_upload_report(
      nullptr,
      [&](archive::Archiver& a) {
        called = true;
        return write_two_files(a);
      },
      1s, std::nullopt, key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(called);
  // With neither a session nor a directory, all three optional results stay empty. The writer
  // still runs and the temporary file is still removed.
  EXPECT_FALSE(stored.value().download_key);
  EXPECT_FALSE(stored.value().decryption_key);
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, UnpacksIntoANewDirectory) {
  const fs::path out = root_ / "a" / "b" / "out";
  // None of a, b or out exists yet, so unpacking has to create every parent directory on the way.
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

TEST_F(StoreTest, FailedUploadStillUnpacksWithoutKeys) {
  JobSession s = session("dk", false);
  const fs::path out = root_ / "out";
  auto stored = store_and_upload_report(&s, write_two_files, 5s, out.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  // The upload failure travels in upload_error while the call as a whole still succeeds. The
  // message wraps the stub's error text after "Failed to finish the job: ".
  ASSERT_TRUE(stored.value().upload_error);
  EXPECT_NE(stored.value().upload_error->to_string().find("Failed to finish the job: HTTP status server error"),
            std::string::npos);
  EXPECT_FALSE(stored.value().download_key);
  EXPECT_FALSE(stored.value().decryption_key);
  EXPECT_TRUE(stored.value().written_to_directory);
  EXPECT_TRUE(fs::exists(out / "peak-memory.prof"));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, WriterErrorEndsTheOperation) {
  auto stored = store_and_upload_report(
      nullptr, [](archive::Archiver&) -> Status { return Error("no flamegraph"); }, 1s, (root_ / "out").string(), key_);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().to_string(), "no flamegraph");
  // The writer failed before anything was unpacked, so the output directory must not even be
  // created.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, DirectoryThatCannotBeCreatedIsNotClaimed) {
  // A regular file at root_/file makes root_/file/out impossible to create. The call must still
  // succeed but must not report written_to_directory.
  std::ofstream(root_ / "file") << "x";
  auto stored = store_and_upload_report(nullptr, write_two_files, 1s, (root_ / "file" / "out").string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(StoreTest, TheArchiveHasNoNameWhileItIsWrittenAndUploaded) {
  // A process killed meanwhile leaves nothing in the temporary directory.
  bool empty_while_writing = false;
  bool empty_while_uploading = false;
  std::string uploaded;
  SessionTimings timings;
  timings.poll_interval = 1ms;
  BackendCalls calls{[](std::string, std::string, std::string) {
                       return api::HttpResult<CreateJobResult>{
                           CreateJobResult{parse_uuid("67e5504410b1426f9247bb680e5fe0c8").value(), "dk"}};
                     },
                     [&](std::string, std::string, std::string, const Uuid&, int fd) -> Status {
                       // Checked inside the upload callback while the descriptor is still open. An
                       // empty directory here means the archive exists only through the open
                       // descriptor, with no name in the directory.
                       empty_while_uploading = temp_dir_empty();
                       char buffer[4] = {0};
                       // Reads from the descriptor's current offset; a short read leaves uploaded
                       // empty and fails the comparison below.
                       if (::read(fd, buffer, 4) == 4) uploaded.assign(buffer, 4);
                       close(fd);
                       return ok_status();
                     }};
  JobSession s = JobSession::register_with_backend("https://b", "k", "s", calls, timings);
  auto stored = store_and_upload_report(
      &s,
      [&](archive::Archiver& a) {
        empty_while_writing = temp_dir_empty();
        return write_two_files(a);
      },
      5s, (root_ / "out").string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(empty_while_writing);
  EXPECT_TRUE(empty_while_uploading);
  // Only the first four bytes are compared, against a fixed expected prefix.
  EXPECT_EQ(uploaded, "ZIB1");
  EXPECT_TRUE(fs::exists(root_ / "out" / "performance" / "thread-1.svg"));
}

TEST_F(StoreTest, StaleTemporaryDirectoryFallsBack) {
  // TMPDIR now names a directory that does not exist, while TEMP names the existing one. The store
  // must still succeed, and temp_dir_empty then checks that TEMP's directory is left clean.
  setenv("TMPDIR", (root_ / "tmp" / "gone").c_str(), 1);
  setenv("TEMP", (root_ / "tmp").c_str(), 1);
  auto stored = store_and_upload_report(nullptr, write_two_files, 1s, std::nullopt, key_);
  // Unset before the assertions, so a failing ASSERT's early return cannot leave TEMP set for
  // later tests.
  unsetenv("TEMP");
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(temp_dir_empty());
}

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every path under `dir`, relative, with the file contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // recursive_directory_iterator throws for a missing directory, so callers pass only existing
  // ones.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(entry.path(), dir).string();
    // Directories map to "<dir>", so expected maps can name folders as well as files.
    out[name] = entry.is_regular_file() ? read_text(entry.path()) : "<dir>";
  }
  return out;
}

void write_earlier_report(const fs::path& out) {
  fs::create_directories(out / "performance");
  std::ofstream(out / "index.html") << "old page";
  std::ofstream(out / "performance" / "thread-1.svg") << "old thread";
  std::ofstream(out / "performance" / "thread-2.svg") << "old second thread";
  // The two notes.txt files are not in the new report, so they stand for user files that unpacking
  // must leave alone.
  std::ofstream(out / "performance" / "notes.txt") << "the user's file in a report folder";
  std::ofstream(out / "notes.txt") << "the user's own file";
}

Status write_new_report(archive::Archiver& archiver) {
  // The picture is added before the page; the obstacle test relies on the page coming last.
  Status added = archiver.add_file("performance/thread-1.svg", "new thread");
  if (!added.ok()) return added;
  return archiver.add_file("index.html", "new page");
}

// Extraction fails after the page is written: "index.html" is then a file.
Status write_report_that_cannot_be_unpacked(archive::Archiver& archiver) {
  // The if-with-initialiser hands back the first failing status unchanged.
  if (Status s = write_new_report(archiver); !s.ok()) return s;
  return archiver.add_file("index.html/more", "x");
}

}  // namespace

TEST_F(StoreTest, NewReportReplacesOnlyTheFilesItHas) {
  const fs::path out = root_ / "out";
  write_earlier_report(out);
  auto stored = store_and_upload_report(nullptr, write_new_report, 1s, out.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(stored.value().written_to_directory);
  // What the new report does not have stays, inside its folders too.
  std::map<std::string, std::string> expected{{"index.html", "new page"},
                                              {"performance", "<dir>"},
                                              {"performance/thread-1.svg", "new thread"},
                                              {"performance/thread-2.svg", "old second thread"},
                                              {"performance/notes.txt", "the user's file in a report folder"},
                                              {"notes.txt", "the user's own file"}};
  // Comparing the whole tree catches any extra entry left inside out, such as a staging folder.
  EXPECT_EQ(tree(out), expected);  // no unpacking directory left either
}

TEST_F(StoreTest, WhatIsInTheWayOfTheReportStopsItBeforeAnythingMoves) {
  // A file where the report has a folder, a folder where it has a file (the
  // page, which moves last: the pictures must not have moved either).
  const std::map<std::string, std::function<void(const fs::path&)>> obstacles{
      {"file for a folder",
       [](const fs::path& out) {
         fs::remove_all(out / "performance");
         // The performance folder becomes a regular file of the same name, so the report's
         // performance/thread-1.svg cannot be placed.
         std::ofstream(out / "performance") << "mine";
       }},
      {"folder for a file",
       [](const fs::path& out) {
         fs::remove(out / "index.html");
         // index.html becomes a folder that is not empty, so the report's page file cannot replace
         // it.
         fs::create_directories(out / "index.html" / "mine");
       }},
  };
  // Map order runs "file for a folder" before "folder for a file". Each case gets its own
  // directory named after it, spaces included.
  for (const auto& [name, put_in_the_way] : obstacles) {
    SCOPED_TRACE(name);
    const fs::path out = root_ / name;
    write_earlier_report(out);
    put_in_the_way(out);
    // Snapshot taken after the obstacle is placed. An equal tree afterwards shows nothing was
    // added, moved or removed, not even partly.
    const auto before = tree(out);
    auto stored = store_and_upload_report(nullptr, write_new_report, 1s, out.string(), key_);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    EXPECT_FALSE(stored.value().written_to_directory);
    EXPECT_EQ(tree(out), before);
  }
}

TEST_F(StoreTest, FailedUnpackLeavesTheEarlierReportOrNothing) {
  const fs::path out = root_ / "out";
  write_earlier_report(out);
  const auto before = tree(out);
  auto stored = store_and_upload_report(nullptr, write_report_that_cannot_be_unpacked, 1s, out.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_EQ(tree(out), before);

  // Neither fresh nor out exists before this second call.
  const fs::path fresh = root_ / "fresh" / "out";
  stored = store_and_upload_report(nullptr, write_report_that_cannot_be_unpacked, 1s, fresh.string(), key_);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_FALSE(stored.value().written_to_directory);
  EXPECT_FALSE(fs::exists(fresh));
  // fs::is_empty throws if root_/fresh is missing, so this line also requires that parent to exist
  // afterwards, only empty.
  EXPECT_TRUE(fs::is_empty(root_ / "fresh")) << "no partial directory is left beside it";
}
