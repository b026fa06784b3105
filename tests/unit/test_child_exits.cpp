// When the parent drops a child's memory: real child processes connect to a
// listening socket, and the test drives the runtime on which the parent
// waits for their ends.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ipc/child_exits.h"
#include "memory/command_queue.h"
#include "platform/unix_socket.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// A listening socket in a fresh directory.
struct Listener {
  Listener() {
    char pattern[] = "/tmp/korvane-exits-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    auto listening = platform::unix_listen(directory + "/memory.sock", 16);
    EXPECT_TRUE(listening.ok());
    fd = listening.value();
    address.sun_family = AF_UNIX;
    std::string path = directory + "/memory.sock";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
  }
  ~Listener() {
    close(fd);
    unlink((directory + "/memory.sock").c_str());
    rmdir(directory.c_str());
  }
  int accept_one() {
    for (int i = 0; i < 1000; ++i) {
      platform::SysResult<int> accepted = platform::unix_accept(fd);
      if (accepted.ok()) return accepted.value();
      usleep(1000);
    }
    ADD_FAILURE() << "no connection";
    return -1;
  }
  std::string directory;
  int fd = -1;
  sockaddr_un address{};
};

// A child process that connects `connections` times (each connection stays
// open until the child has ended), then lives until `end`, after which it
// stays a zombie until reaped.
struct Child {
  Child(Listener& listener, int connections) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      for (int i = 0; i < connections; ++i) {
        int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(socket_fd, reinterpret_cast<sockaddr*>(&listener.address), sizeof(listener.address)) != 0) {
          _exit(1);
        }
      }
      char byte;
      (void)!read(fds[0], &byte, 1);
      _exit(0);
    }
    close(fds[0]);
    go = fds[1];
  }
  ~Child() {
    if (go >= 0) close(go);
    reap();
  }
  // Lets it exit and waits until it has, without reaping it.
  void end() {
    close(go);
    go = -1;
    siginfo_t info;
    EXPECT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
  }
  void reap() {
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
  int go = -1;
};

struct ChildExitsTest : ::testing::Test {
  ChildExitsTest() {
    auto [sender, receiver] = memory::make_command_queue();
    commands = receiver;
    exits = std::make_unique<ipc::ChildExits>(io, sender);
  }

  // An accepted connection from `child`, as the listener sees it.
  platform::PeerProcess accept_from(Child& child) {
    int fd = listener.accept_one();
    platform::PeerProcess peer = platform::peer_process(fd);
    close(fd);
    EXPECT_EQ(peer.pid, uint32_t(child.pid));
    exits->connected(peer);
    return peer;
  }

  // Starts the end of a connection; the flag is set once it has finished.
  std::shared_ptr<bool> disconnect(platform::PeerProcess peer) {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [this, peer, finished]() -> asio::awaitable<void> {
          co_await exits->disconnected(peer);
          *finished = true;
        },
        asio::detached);
    io.restart();
    io.poll();
    return finished;
  }

  void run_until(const std::shared_ptr<bool>& finished) {
    io.restart();
    for (int i = 0; i < 100 && !*finished; ++i) io.run_one_for(100ms);
    EXPECT_TRUE(*finished);
  }

  // The commands sent so far, as trace text.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    while (auto command = commands->try_recv()) texts.push_back(memory::debug_text(*command));
    return texts;
  }
  static std::vector<std::string> removal_of(pid_t pid) {
    return {"RemoveProcessCommand(RemoveProcessCommand { pid: ProcessUid(" + std::to_string(pid) + ") })"};
  }

  Listener listener;
  asio::io_context io{1};
  std::shared_ptr<memory::CommandReceiver> commands;
  std::unique_ptr<ipc::ChildExits> exits;
};

}  // namespace

TEST_F(ChildExitsTest, ConnectionEndedWhileTheProcessLivesDropsOnlyOnceItHasEnded) {
  Child child(listener, 1);
  auto finished = disconnect(accept_from(child));
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(sent().empty());
  child.end();  // a zombie: it has ended although nobody reaped it
  run_until(finished);
  EXPECT_EQ(sent(), removal_of(child.pid));
}

TEST_F(ChildExitsTest, ProcessWithAnotherOpenConnectionIsKeptUntilThatOneEnds) {
  Child child(listener, 2);
  platform::PeerProcess first = accept_from(child);
  platform::PeerProcess second = accept_from(child);
  auto first_finished = disconnect(first);
  child.end();
  run_until(first_finished);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(exits->open_connections(uint32_t(child.pid)), 1u);
  run_until(disconnect(second));
  EXPECT_EQ(sent(), removal_of(child.pid));
  EXPECT_EQ(exits->open_connections(uint32_t(child.pid)), 0u);
}

TEST_F(ChildExitsTest, ProcessReapedBeforeTheAcceptIsDroppedAtOnce) {
  Child child(listener, 1);
  child.end();
  pid_t pid = child.pid;
  child.reap();
  int fd = listener.accept_one();
  platform::PeerProcess peer = platform::peer_process(fd);
  close(fd);
  EXPECT_EQ(peer.pid, uint32_t(pid));
  // Depending on the kernel: no descriptor, or one of an ended process.
  EXPECT_TRUE(peer.ended || (peer.pidfd >= 0 && platform::process_has_ended(peer.pidfd)));
  exits->connected(peer);
  run_until(disconnect(peer));
  EXPECT_EQ(sent(), removal_of(pid));
}

TEST_F(ChildExitsTest, PeerWithoutAProcessDescriptorIsNeverDropped) {
  Child child(listener, 1);
  platform::PeerProcess peer = accept_from(child);
  close(peer.pidfd);
  peer.pidfd = -1;
  child.end();
  run_until(disconnect(peer));
  EXPECT_TRUE(sent().empty());
}
