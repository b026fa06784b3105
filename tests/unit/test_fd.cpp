// The library's own descriptors: kept off the standard streams' numbers,
// the long-lived ones high, all close-on-exec, and a descriptor the program
// has replaced is given up, not closed.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/channel.h"
#include "platform/fd.h"
#include "platform/unix_socket.h"

using namespace korvane;
using namespace korvane::platform;

namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Closes fd 0 for the life of the object, so it is the lowest free number.
struct StdinClosed {
  int saved = dup(0);
  StdinClosed() { close(0); }
  ~StdinClosed() {
    dup2(saved, 0);
    close(saved);
  }
};

int highest_free_below(int ceiling) {
  int number = ceiling - 1;
  while (number > 0 && is_open(number)) --number;
  return number;
}

// Lowers the soft descriptor limit for the life of the object.
struct DescriptorLimit {
  rlimit before{};
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before); }
};

// The open descriptors whose /proc/self/fd link starts with `prefix`.
std::vector<int> descriptors_linked_to(const std::string& prefix) {
  std::vector<int> numbers, found;
  Fd directory(open_own("/proc/self/fd", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(read_numbered_entries(directory.get(), numbers).ok());
  for (int fd : numbers) {
    char target[256];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, size_t(n)).starts_with(prefix)) found.push_back(fd);
  }
  return found;
}

}  // namespace

TEST(OwnDescriptors, StayOffTheStandardStreamsAndLongLivedOnesGoHigh) {
  StdinClosed stdin_closed;
  struct Case {
    const char* name;
    int (*make)();
    int floor;
  };
  const Case cases[] = {
      {"open", [] { return open_own("/dev/null", O_RDONLY); }, LOWEST_OWN_FD},
      {"openat", [] { return openat_own(AT_FDCWD, "/dev/null", O_RDONLY); }, LOWEST_OWN_FD},
      {"short-lived socket", [] { return own_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }, LOWEST_OWN_FD},
      {"long-lived", [] { return own_long_lived_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }, LONG_LIVED_FD_FLOOR},
      {"wake event", [] { return make_wake_event(); }, LONG_LIVED_FD_FLOOR},
      {"duplicate", [] { return dup_cloexec(2).value(); }, LONG_LIVED_FD_FLOOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.make();
    EXPECT_GE(fd, c.floor);
    EXPECT_TRUE(close_on_exec(fd));
    EXPECT_FALSE(is_open(0)) << "the low copy is closed";
    close(fd);
  }

  int ends[2];
  ASSERT_TRUE(open_long_lived_pipe(ends));
  EXPECT_GE(ends[0], LONG_LIVED_FD_FLOOR);
  EXPECT_GE(ends[1], LONG_LIVED_FD_FLOOR);
  EXPECT_EQ(write(ends[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(ends[0]);
  close(ends[1]);

  // A negative result passes through with its errno.
  errno = 0;
  EXPECT_EQ(open_own("/no/such/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Under a limit at or below the floor they take the highest free numbers,
// leaving the low ones, which programs take first, as they were.
TEST(OwnDescriptors, LongLivedOnesTakeTheHighestFreeNumbersUnderALowLimit) {
  StdinClosed stdin_closed;
  DescriptorLimit limit(32);
  int expected = highest_free_below(32);
  int fd = own_long_lived_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fd, expected);
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_FALSE(is_open(0)) << "the low copy is closed";
  expected = highest_free_below(32);
  int copy = dup_cloexec(2).value();
  EXPECT_EQ(copy, expected);
  expected = highest_free_below(32);
  int wake = make_wake_event();
  EXPECT_EQ(wake, expected);
  int ends[2];
  ASSERT_TRUE(open_long_lived_pipe(ends));
  EXPECT_GT(ends[0], LOWEST_OWN_FD + 16);
  EXPECT_GT(ends[1], LOWEST_OWN_FD + 16);
  for (int own : {fd, copy, wake, ends[0], ends[1]}) close(own);
}

TEST(OwnDescriptors, TheIoRuntimesOwnDescriptorsAreHigh) {
  StdinClosed stdin_closed;
  asio::io_context io;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  asio::posix::stream_descriptor reader(io, ends[0]);  // makes the reactor
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  timer.wait();
  for (const char* kind : {"anon_inode:[eventpoll]", "anon_inode:[eventfd]", "anon_inode:[timerfd]"}) {
    SCOPED_TRACE(kind);
    std::vector<int> found = descriptors_linked_to(kind);
    ASSERT_FALSE(found.empty());
    for (int fd : found) {
      EXPECT_GE(fd, LONG_LIVED_FD_FLOOR);
      EXPECT_TRUE(close_on_exec(fd));
    }
  }
  close(ends[1]);
}

TEST(OwnDescriptors, AReplacedChannelDescriptorIsGivenUpNotClosed) {
  asio::io_context io;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int programs_file = open("/dev/null", O_RDONLY);
  int number = pair[0];
  {
    ipc::RawReceiver receiver(io, number);
    ASSERT_EQ(dup2(programs_file, number), number);  // the program puts its own file there
    ipc::FdList fds;
    std::optional<ipc::IoResult<std::vector<uint8_t>>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.emplace(co_await receiver.recv(fds)); }, asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ok());
  }
  EXPECT_TRUE(is_open(number)) << "the program's file at that number was closed";
  close(number);
  close(programs_file);
  close(pair[1]);

  // One that is still ours is closed with its end.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  { ipc::RawReceiver receiver(io, pair[0]); }
  EXPECT_FALSE(is_open(pair[0]));
  close(pair[1]);
}
