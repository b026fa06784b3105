// The clean-up of channel directories left by processes that ended without
// removing their own: only a directory of the exact form, of this user, whose
// socket nobody listens on or is about to, goes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/socket_directories.h"
#include "platform/unix_socket.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// A socket bound at `path` that does not listen. The caller closes it.
int bound_socket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  return fd;
}

// What a killed process leaves: the socket file without its socket.
void abandoned_socket(const fs::path& path) { close(bound_socket(path)); }

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

class SocketDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-sweep-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    fs::remove_all(base_);
  }
  fs::path directory(const std::string& name) {
    fs::create_directory(base_ / name);
    return base_ / name;
  }

  fs::path base_;
  std::vector<int> open_;
};

TEST_F(SocketDirectoriesTest, RemovesOnlyOwnDirectoriesWhoseSocketIsAbandoned) {
  abandoned_socket(directory(".tmpAbC123") / "memory.sock");
  abandoned_socket(directory(".tmpZz9Yy8") / "memory.sock");
  // A live run: its listener, and one that has bound but not listened yet.
  auto live = platform::unix_listen((directory(".tmpLive01") / "memory.sock").string(), 4);
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  open_.push_back(live.value());
  open_.push_back(bound_socket(directory(".tmpBound1") / "memory.sock"));
  // Not of the exact form.
  std::ofstream(directory(".tmpRegulr") / "memory.sock") << "a file";
  abandoned_socket(directory(".tmpExtra1") / "memory.sock");
  std::ofstream(base_ / ".tmpExtra1" / "notes.txt") << "x";
  abandoned_socket(directory(".tmpOther1") / "other.sock");
  fs::create_directory(directory(".tmpSubdir") / "memory.sock");
  abandoned_socket(directory(".tmpShort") / "memory.sock");
  abandoned_socket(directory("tmpNoDot1") / "memory.sock");
  abandoned_socket(directory(".tmpAb-123") / "memory.sock");
  abandoned_socket(directory("linked-to") / "memory.sock");
  fs::create_directory_symlink(base_ / "linked-to", base_ / ".tmpLinked");
  std::set<std::string> kept{".tmpLive01", ".tmpBound1", ".tmpRegulr", ".tmpExtra1", ".tmpOther1", ".tmpSubdir",
                             ".tmpShort",  "tmpNoDot1",  ".tmpAb-123", "linked-to",  ".tmpLinked"};
  if (geteuid() == 0) {
    // Another user's: only root can make one here.
    fs::path foreign = directory(".tmpNobody");
    abandoned_socket(foreign / "memory.sock");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    kept.insert(".tmpNobody");
  }

  EXPECT_EQ(platform::remove_abandoned_socket_directories(base_.string(), "memory.sock"), 2u);
  EXPECT_EQ(names_in(base_), kept);
  EXPECT_EQ(names_in(base_ / ".tmpLive01"), std::set<std::string>{"memory.sock"});
  // The live run's listener was never connected to: it would take the sweep
  // for one of its children.
  EXPECT_FALSE(platform::unix_accept(live.value()).ok());
  EXPECT_EQ(names_in(base_ / "linked-to"), std::set<std::string>{"memory.sock"});
}

}  // namespace
