// The process channel: message bytes, frames over a socket pair, the
// untrusted header, the deadline on sends, and the parent's listener with a
// fake child speaking the wire format.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "ipc/messages.h"
#include "ipc/parent.h"
#include "memory/command_queue.h"
#include "platform/unix_socket.h"

using namespace korvane;
using namespace korvane::ipc;
using Bytes = std::vector<uint8_t>;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*result);
}

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
};

Bytes payload_of(const Frame& frame) { return Bytes(frame.bytes.begin() + FRAME_HEADER_SIZE, frame.bytes.end()); }

Bytes frame_bytes(const Bytes& payload, uint32_t fd_count = 0) {
  Bytes out(8);
  uint32_t header[2] = {uint32_t(payload.size()), fd_count};
  memcpy(out.data(), header, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

performance::ProcessPerformanceSample sample_of(uint64_t pid) {
  performance::ProcessPerformanceSample sample;
  sample.pid = pid;
  return sample;
}

}  // namespace

TEST(IpcMessages, PayloadBytes) {
  EXPECT_EQ(payload_of(encode_frame(RunCommandInChild{5}).value()), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto update = encode_frame(MessageFromChild{UpdateFromChild{memory::RemoveAllocationCommand{{7}, 0x1000}}}).value();
  EXPECT_EQ(payload_of(update), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1}));
  // The header is the payload length and a descriptor count of 0.
  EXPECT_EQ(Bytes(update.bytes.begin(), update.bytes.begin() + 8), (Bytes{21, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(update.fds.empty());
  auto response = encode_frame(MessageFromChild{Response{5, sample_of(42)}}).value();
  Bytes expected = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), 16, 0);  // no Python threads, no native threads
  expected.push_back(1);
  EXPECT_EQ(payload_of(response), expected);
}

TEST(IpcMessages, DecodingErrors) {
  struct Case {
    Bytes payload;
    IoKind kind;
    std::string message;
  } cases[] = {
      {{5, 0, 0, 0, 0, 0, 0, 0, 2}, IoKind::Other, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {{5, 0, 0, 0, 0, 0, 0, 0}, IoKind::UnexpectedEof, ""},
  };
  for (auto& c : cases) {
    auto decoded = decode_run_command(c.payload.data(), c.payload.size(), {});
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
  Bytes bad_index = {2, 0, 0, 0, 1};
  auto decoded = decode_message_from_child(bad_index.data(), bad_index.size(), {});
  EXPECT_EQ(decoded.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // Bytes after the flag are ignored.
  Bytes extra = {9, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff};
  EXPECT_EQ(decode_run_command(extra.data(), extra.size(), {}).value().command_id, 9u);
  EXPECT_EQ(ipc_scope_depth(), 0u);
}

// Well-formed commands with values no process can produce are refused as
// the decoding's error; the limits themselves pass.
TEST(IpcMessages, CommandsWithImpossibleValuesAreDecodingErrors) {
  constexpr uint64_t TOP = 0xFFFFFFFFFFFFF000;
  constexpr uint64_t LIMIT = uint64_t(1) << 56;
  struct Case {
    memory::TrackingCommandEnum command;
    std::string error;  // empty: decoded
  } cases[] = {
      {memory::AddMmapCommand{{7}, {1, 2}, TOP, 0x2000},
       "invalid value: span of 8192 bytes at address 0xfffffffffffff000 passes the end of the address space"},
      {memory::AddMmapCommand{{7}, {1, 2}, TOP, 0x1000},
       "invalid value: span of 4096 bytes at address 0xfffffffffffff000 passes the end of the address space"},
      {memory::RemoveMmapCommand{{7}, TOP, 0x2000},
       "invalid value: span of 8192 bytes at address 0xfffffffffffff000 passes the end of the address space"},
      {memory::AddAllocationCommand{{7}, {1, 2}, 0x1000, uint64_t(1) << 63},
       "invalid value: size `9223372036854775808`, expected at most 72057594037927936 bytes"},
      {memory::AddMmapCommand{{7}, {1, 2}, 0x1000, LIMIT + 1},
       "invalid value: size `72057594037927937`, expected at most 72057594037927936 bytes"},
      {memory::RemapMmapCommand{{7}, {1, 2}, 0x1000, 0x1000, TOP, 0x2000},
       "invalid value: span of 8192 bytes at address 0xfffffffffffff000 passes the end of the address space"},
      {memory::RemapMmapCommand{{7}, {1, 2}, 0x1000, LIMIT + 1, 0x2000, 0x1000},
       "invalid value: size `72057594037927937`, expected at most 72057594037927936 bytes"},
      {memory::AddAllocationCommand{{7}, {1, 2}, TOP, LIMIT}, ""},
      {memory::AddMmapCommand{{7}, {1, 2}, TOP - 0x1000, 0x1000}, ""},
      {memory::RemoveMmapCommand{{7}, 0, LIMIT}, ""},
  };
  for (auto& c : cases) {
    std::string text = memory::debug_text(c.command);
    auto frame = encode_frame(MessageFromChild{UpdateFromChild{std::move(c.command)}}).value();
    Bytes payload = payload_of(frame);
    auto decoded = decode_message_from_child(payload.data(), payload.size(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << text;
    } else {
      ASSERT_FALSE(decoded.ok()) << text;
      EXPECT_EQ(decoded.error().kind, IoKind::Other);
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
  EXPECT_EQ(ipc_scope_depth(), 0u);
}

TEST(IpcMessages, UnencodableCommandSendsNothing) {
  auto frame = encode_frame(MessageFromChild{UpdateFromChild{memory::GetCurrentAllocatedMemoryCommand{}}});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, IoKind::Other);
  EXPECT_EQ(frame.error().message,
            "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  EXPECT_EQ(ipc_scope_depth(), 0u);
}

TEST(IpcMessages, DescriptorsNobodyTakesAreClosed) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Bytes payload = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  (void)decode_run_command(payload.data(), payload.size(), {pipe_fds[1]});
  EXPECT_EQ(fcntl(pipe_fds[1], F_GETFD), -1);  // closed: the reader sees end of file
  char byte;
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0);
  close(pipe_fds[0]);
}

TEST(IpcMessages, IsConnectionClosedLooksAtTheKindOnly) {
  EXPECT_TRUE(is_connection_closed(os_io_error(EPIPE)));
  EXPECT_TRUE(is_connection_closed(os_io_error(ECONNRESET)));
  EXPECT_TRUE(is_connection_closed(could_not_read()));
  EXPECT_FALSE(is_connection_closed(os_io_error(EAGAIN)));
  EXPECT_FALSE(is_connection_closed(could_not_send()));
  EXPECT_FALSE(is_connection_closed(IoError{IoKind::Other, "could not read"}));
  EXPECT_EQ(could_not_read().message, "could not read");
  EXPECT_EQ(os_io_error(EPIPE).message, "Broken pipe (os error 32)");
}

TEST(IpcChannel, MessagesCrossAndFramesArriveInPieces) {
  asio::io_context io;
  SocketPair pair;
  auto parent = channel_from_stream<RunCommandInChild, MessageFromChild>(io, pair.a).value();
  EXPECT_EQ(parent.first.raw().fd(), pair.a);  // the sending end keeps the stream's descriptor
  auto child = channel_from_stream<MessageFromChild, RunCommandInChild>(io, pair.b).value();

  EXPECT_TRUE(run(io, parent.first.send(RunCommandInChild{77})).ok());
  EXPECT_EQ(run(io, child.second.recv()).value().command_id, 77u);
  EXPECT_TRUE(run(io, child.first.send(MessageFromChild{Response{77, sample_of(9)}})).ok());
  auto answer = run(io, parent.second.recv()).value();
  EXPECT_EQ(std::get<Response>(answer).response.pid, 9u);

  // A frame written 3 bytes, then 5, then the payload, is put together; a
  // bad payload fails its own receive only.
  int raw[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, raw), 0);
  Receiver<RunCommandInChild> receiver(RawReceiver(io, raw[1]));
  Bytes good = frame_bytes({3, 0, 0, 0, 0, 0, 0, 0, 1});
  Bytes bad = frame_bytes({3, 0, 0, 0, 0, 0, 0, 0, 7});
  std::thread writer([&] {
    write_all(raw[0], Bytes(good.begin(), good.begin() + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_all(raw[0], Bytes(good.begin() + 3, good.begin() + 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_all(raw[0], Bytes(good.begin() + 8, good.end()));
    write_all(raw[0], bad);
    write_all(raw[0], good);
  });
  EXPECT_EQ(run(io, receiver.recv()).value().command_id, 3u);
  EXPECT_EQ(run(io, receiver.recv()).error().message, "invalid u8 while decoding bool, expected 0 or 1, found 7");
  EXPECT_EQ(run(io, receiver.recv()).value().command_id, 3u);
  writer.join();
  close(raw[0]);
  auto closed = run(io, receiver.recv()).error();
  EXPECT_EQ(closed.kind, IoKind::UnexpectedEof);
  EXPECT_EQ(closed.message, "could not read");
}

TEST(IpcChannel, UntrustedHeadersAreRefusedBeforeAllocating) {
  asio::io_context io;
  struct Case {
    uint32_t payload_len, fd_count;
    const char* message;
  } cases[] = {
      {0xffffffffu, 0, "frame payload of 4294967295 bytes is larger than the limit of 67108864"},
      {9, 100000, "frame with 100000 descriptors is above the limit of 253"},
  };
  for (auto& c : cases) {
    SocketPair pair;
    Receiver<RunCommandInChild> receiver(RawReceiver(io, pair.b));
    uint32_t header[2] = {c.payload_len, c.fd_count};
    ASSERT_EQ(write(pair.a, header, 8), 8);
    auto error = run(io, receiver.recv()).error();
    EXPECT_EQ(error.kind, IoKind::Other);
    EXPECT_EQ(error.message, c.message);
    close(pair.a);
  }
}

TEST(IpcChannel, DescriptorsTravelWithThePayload) {
  asio::io_context io;
  SocketPair pair;
  RawSender sender(io, pair.a);
  RawReceiver receiver(io, pair.b);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Frame frame;
  frame.bytes = frame_bytes({1, 2, 3}, 1);
  frame.fds = {pipe_fds[1]};
  EXPECT_TRUE(run(io, sender.send(frame)).ok());
  FdList fds;
  auto payload = run(io, receiver.recv(fds));
  EXPECT_EQ(payload.value(), (Bytes{1, 2, 3}));
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fds[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(IpcChannel, SendToAPeerThatStoppedReadingEndsAtTheDeadline) {
  asio::io_context io;
  SocketPair pair;
  RawSender sender(io, pair.a);
  Frame frame;
  frame.bytes = frame_bytes(Bytes(4 << 20, 1));  // larger than the socket's buffer
  IoStatus sent = io_ok();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000 && sent.ok(); ++i) {
    sent = run(io, sender.send_until(frame, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, IoKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The frame went out in part: the stream is mid-frame and the end says so.
  EXPECT_TRUE(sender.broken());
  close(pair.b);
}

TEST(IpcPlatform, SocketPathMustFitTheAddress) {
  auto result = platform::unix_listen("/tmp/" + std::string(200, 'x') + "/memory.sock", 1);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("too long for a Unix socket address"), std::string::npos);
}

// A child connects at start-up without waiting: with the parent's backlog
// full its connection is left pending, and finished (on its IPC thread)
// once the parent has accepted one.
TEST(IpcPlatform, AConnectLeftPendingByAFullBacklogIsFinishedLater) {
  char pattern[] = "/tmp/korvane-ipc-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/memory.sock";
  auto listener = platform::unix_listen(path, 0);
  ASSERT_TRUE(listener.ok());
  auto first = platform::start_unix_connect(path);  // fills a backlog of 0
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().pending);
  auto second = platform::start_unix_connect(path);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value().pending);

  int accepted_first = accept(listener.value(), nullptr, nullptr);
  ASSERT_GE(accepted_first, 0);
  auto finished = platform::finish_unix_connect(second.value());
  ASSERT_TRUE(finished.ok()) << finished.error().error.to_string();
  EXPECT_EQ(fcntl(finished.value(), F_GETFL) & O_NONBLOCK, 0) << "the child reads and writes blocking";
  int accepted_second = accept(listener.value(), nullptr, nullptr);
  ASSERT_GE(accepted_second, 0);
  EXPECT_EQ(write(finished.value(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(accepted_second, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');

  // Nothing listening: refused at once, and said so.
  unlink(path.c_str());
  auto refused = platform::start_unix_connect(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().no_listener);

  for (int fd : {first.value().fd, finished.value(), accepted_first, accepted_second, listener.value()}) close(fd);
  rmdir(pattern);
}

namespace {

// A fake child speaking the wire format to a real parent listener.
struct ParentFixture : ::testing::Test {
  void SetUp() override {
    char pattern[] = "/tmp/korvane-ipc-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    chmod(directory.c_str(), 0755);
    auto [sender, receiver] = memory::make_command_queue();
    commands = receiver;
    manager = run_ipc_parent(directory, sender);
  }

  int connect_child() {
    auto fd = platform::unix_connect(directory + "/memory.sock");
    EXPECT_TRUE(fd.ok());
    // Blocking from here on, but a read for a command the parent did not send
    // (the connection was not accepted yet) gives up.
    fcntl(fd.value(), F_SETFL, fcntl(fd.value(), F_GETFL) & ~O_NONBLOCK);
    timeval patience{0, 300 * 1000};
    setsockopt(fd.value(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    return fd.value();
  }

  // Waits until the parent's fan-outs have reached every child of
  // `answering` (each has had an answer counted, in one round or another).
  void wait_until_connected(const std::vector<int>& answering) {
    std::set<uint64_t> answered;
    for (int round = 0; round < 500; ++round) {
      std::vector<std::thread> answerers;
      for (int fd : answering) answerers.emplace_back([fd] { answer_one(fd); });
      for (auto& answer : run_command_in_children_blocking(*manager)) answered.insert(answer.pid);
      for (auto& t : answerers) t.join();
      if (answered.size() == answering.size()) return;
    }
    FAIL() << "children never connected";
  }

  // Reads one command and answers it with the pid 1000 + fd, once `released`
  // (when given) is set.
  static void answer_one(int fd, const std::atomic<bool>* released = nullptr) {
    Bytes frame(17);
    if (recv(fd, frame.data(), 17, MSG_WAITALL) != 17) return;
    uint64_t id;
    memcpy(&id, frame.data() + 8, 8);
    while (released && !released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto answer = encode_frame(MessageFromChild{Response{id, sample_of(1000 + fd)}}).value();
    write_all(fd, answer.bytes);
  }

  std::string directory;
  std::shared_ptr<memory::CommandReceiver> commands;
  std::shared_ptr<ChildProcessManager> manager;
};

}  // namespace

TEST_F(ParentFixture, DirectoryIsPrivateAndNoChildGivesNoAnswer) {
  struct stat info;
  ASSERT_EQ(stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(run_command_in_children_blocking(*manager).empty());
}

TEST_F(ParentFixture, ForwardsCommandsAndCountsOnlyTimelyAnswers) {
  int fast = connect_child();
  int slow = connect_child();
  wait_until_connected({fast, slow});

  auto update = encode_frame(MessageFromChild{UpdateFromChild{memory::RemoveAllocationCommand{{7}, 0x1000}}}).value();
  write_all(fast, update.bytes);
  auto forwarded = commands->recv_timeout(std::chrono::seconds(5));
  ASSERT_EQ(forwarded.status, memory::RecvStatus::Message);
  EXPECT_EQ(memory::debug_text(*forwarded.value),
            "RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(7), address: 4096 })");

  // Under a loaded machine even the prompt child can miss 5 ms now and then;
  // the late one, which answers only once the fan-out has returned (it did
  // not wait for it), never counts.
  bool fast_counted = false;
  for (int round = 0; round < 200 && !fast_counted; ++round) {
    std::atomic<bool> returned{false};
    std::thread fast_answer([&] { answer_one(fast); });
    std::thread slow_answer([&] { answer_one(slow, &returned); });
    auto answers = run_command_in_children_blocking(*manager);
    returned.store(true);
    fast_answer.join();
    slow_answer.join();
    for (auto& answer : answers) {
      EXPECT_EQ(answer.pid, uint64_t(1000 + fast));
      fast_counted = true;
    }
  }
  EXPECT_TRUE(fast_counted);

  // A malformed frame ends that child's connection only.
  write_all(slow, frame_bytes({9, 0, 0, 0, 1}));
  wait_until_connected({fast});
  close(fast);
  close(slow);
}

TEST_F(ParentFixture, ChildThatStopsReadingCostsAtMostTheDeadline) {
  int stopped = connect_child();
  int shrink = 1;
  setsockopt(stopped, SOL_SOCKET, SO_RCVBUF, &shrink, sizeof(shrink));
  wait_until_connected({stopped});
  // The socket's buffers fill within the rounds. What the fan-out controls
  // is that each round ends at its 5 ms deadline; how late this thread gets
  // the answer is the machine's. A send waiting without the deadline would
  // hold a round until the sampling thread's 1 s give-up, and a send with a
  // deadline of its own would make most rounds late.
  constexpr int ROUNDS = 600;
  constexpr auto LATE = std::chrono::milliseconds(50);
  constexpr auto GIVEN_UP = std::chrono::milliseconds(1000);
  int late = 0, given_up = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_command_in_children_blocking(*manager).empty());
    auto took = std::chrono::steady_clock::now() - started;
    late += took > LATE;
    given_up += took >= GIVEN_UP;
  }
  EXPECT_LE(late, ROUNDS / 5);
  EXPECT_EQ(given_up, 0);
  close(stopped);
}

TEST_F(ParentFixture, FloodingChildrenLeaveTheFanOutItsDeadline) {
  // Children that send without pause: many small frames, and frames whose
  // payload carries 1 MiB after the message (read in full, then ignored).
  // Each is an answer to a request the parent never made.
  Bytes answer = encode_frame(MessageFromChild{Response{~uint64_t(0), sample_of(1)}}).value().bytes;
  Bytes small_frames;
  for (int i = 0; i < 1000; ++i) small_frames.insert(small_frames.end(), answer.begin(), answer.end());
  Bytes large_payload(answer.begin() + FRAME_HEADER_SIZE, answer.end());
  large_payload.resize(large_payload.size() + (1 << 20));
  Bytes large_frame = frame_bytes(large_payload);

  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (const Bytes* frames : {&small_frames, &large_frame}) {
    int fd = connect_child();
    flooders.emplace_back([fd, frames, &stop] {
      while (!stop.load() && send(fd, frames->data(), frames->size(), MSG_NOSIGNAL) > 0) {}
      close(fd);
    });
  }
  int prompt = connect_child();
  wait_until_connected({prompt});

  // Before, the first flooding connection kept the listener thread: every
  // fan-out waited out its 1 s limit and no answer counted. On a loaded
  // machine the prompt child can miss 5 ms for a while: rounds go on until
  // it has been counted.
  int counted = 0, given_up = 0;
  for (int round = 0; round < 200 && counted == 0 && given_up < 3; ++round) {
    std::thread prompt_answer([&] { answer_one(prompt); });
    auto started = std::chrono::steady_clock::now();
    counted += int(run_command_in_children_blocking(*manager).size());
    given_up += std::chrono::steady_clock::now() - started >= std::chrono::seconds(1);
    prompt_answer.join();
  }
  stop.store(true);
  for (auto& flooder : flooders) flooder.join();
  close(prompt);
  EXPECT_GE(counted, 1);
  EXPECT_EQ(given_up, 0);
}

namespace {

// Makes the calling thread alone (raw system calls: the C library would
// switch every thread) act as another user, with file access still as root
// so that the private directory can be reached. Undone when it goes.
struct ActAsOtherUser {
  explicit ActAsOtherUser(uid_t uid) {
    acting = syscall(SYS_setresuid, -1, uid, -1) == 0;
    if (acting) syscall(SYS_setfsuid, 0);
  }
  ~ActAsOtherUser() {
    if (acting) {
      EXPECT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
    }
  }
  bool acting = false;
};

// Whether the peer has closed the connection (end of file) within a second.
bool closed_by_peer(int fd) {
  for (int i = 0; i < 4; ++i) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

}  // namespace

TEST_F(ParentFixture, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t STRANGER = 65534;
  testing::internal::CaptureStderr();
  int stranger;
  {
    ActAsOtherUser other(STRANGER);
    ASSERT_TRUE(other.acting);
    stranger = connect_child();
  }
  auto update = encode_frame(MessageFromChild{UpdateFromChild{memory::RemoveAllocationCommand{{7}, 0x1000}}}).value();
  (void)send(stranger, update.bytes.data(), update.bytes.size(), MSG_NOSIGNAL);
  bool refused = closed_by_peer(stranger);
  // A child of the same user is still served.
  int own = connect_child();
  wait_until_connected({own});
  std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_NE(stderr_text.find("=Korvane= Refused subprocess IPC connection from another user (uid 65534)"),
            std::string::npos)
      << stderr_text;
  // Nothing the stranger sent reached the tracking queue.
  EXPECT_EQ(commands->recv_timeout(std::chrono::milliseconds(100)).status, memory::RecvStatus::Timeout);
  close(stranger);
  close(own);
}
