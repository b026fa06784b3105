#pragma once
// The framed channel over one connected Unix stream socket, on a
// single-threaded asio runtime. A frame is an 8-byte header (payload length,
// descriptor count) and the payload; descriptors travel as SCM_RIGHTS with
// the payload. Both ends wait for readiness through the runtime and never
// block the thread. One send and one receive at a time per end.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "ipc/io_error.h"
#include "ipc/messages.h"

namespace korvane::ipc {

// A descriptor is closed only while it is still ours: one that a system call
// finds closed or no longer a socket (the program has put its own file on
// the number, e.g. with dup2) is given up when its end is dropped.
inline bool descriptor_was_replaced(int error_number) { return error_number == EBADF || error_number == ENOTSOCK; }

// The socket of one end: closed when dropped unless it was replaced.
class ChannelSocket {
 public:
  ChannelSocket(asio::io_context& io, int fd) : descriptor_(io, fd) {}
  ChannelSocket(ChannelSocket&&) = default;
  ChannelSocket& operator=(ChannelSocket&&) = delete;
  ~ChannelSocket() {
    if (replaced_) (void)descriptor_.release();
  }
  asio::posix::stream_descriptor& descriptor() { return descriptor_; }
  int fd() { return descriptor_.native_handle(); }
  // Notes an errno of an operation on the socket.
  void saw_error(int error_number) { replaced_ = replaced_ || descriptor_was_replaced(error_number); }
  bool replaced() const { return replaced_; }

 private:
  asio::posix::stream_descriptor descriptor_;
  bool replaced_ = false;
};

class RawSender {
 public:
  // Takes over a connected, non-blocking descriptor.
  RawSender(asio::io_context& io, int fd);
  int fd() { return socket_.fd(); }

  // Writes a whole frame, waiting for room as long as it takes.
  asio::awaitable<IoStatus> send(const Frame& frame);
  // The same, given up at `deadline` (kind TimedOut). A frame given up after
  // some of its bytes went out leaves the stream mid-frame: `broken` is set.
  asio::awaitable<IoStatus> send_until(const Frame& frame, std::chrono::steady_clock::time_point deadline);
  bool broken() const { return broken_; }

 private:
  // The frame from byte `written` on, given up at `deadline`.
  asio::awaitable<IoStatus> send_rest_until(const Frame& frame, size_t written,
                                            std::chrono::steady_clock::time_point deadline);
  asio::awaitable<IoStatus> write_all(const uint8_t* data, size_t size, const FdList& fds,
                                      const std::shared_ptr<bool>& timed_out);

  ChannelSocket socket_;
  bool broken_ = false;
};

// A receiver shares its runtime's one thread with every other task: while
// data keeps arriving it would never wait, so it hands the thread back (and
// lets timers, other connections and the reactor run) once it has taken a
// turn's worth of frames or bytes.
inline constexpr size_t FRAMES_PER_TURN = 64;
inline constexpr size_t BYTES_PER_TURN = 256 * 1024;

class RawReceiver {
 public:
  RawReceiver(asio::io_context& io, int fd);
  int fd() { return socket_.fd(); }

  // One frame's payload; `fds` receives the descriptors that came with it.
  asio::awaitable<IoResult<std::vector<uint8_t>>> recv(FdList& fds);

 private:
  asio::awaitable<IoStatus> read_all(uint8_t* data, size_t size, uint32_t fd_count, FdList& fds);
  bool turn_spent() const { return frames_this_turn_ >= FRAMES_PER_TURN || bytes_this_turn_ >= BYTES_PER_TURN; }
  void start_turn() {
    frames_this_turn_ = 0;
    bytes_this_turn_ = 0;
  }
  asio::awaitable<void> yield_turn();

  ChannelSocket socket_;
  size_t frames_this_turn_ = 0;
  size_t bytes_this_turn_ = 0;
};

// Typed ends: each frame carries one encoded message.
template <class Message>
class Sender {
 public:
  explicit Sender(RawSender raw) : raw_(std::move(raw)) {}
  RawSender& raw() { return raw_; }
  asio::awaitable<IoStatus> send(const Message& message) {
    IoResult<Frame> frame = encode_frame(message);
    if (!frame.ok()) co_return frame.take_error();
    co_return co_await raw_.send(frame.value());
  }

 private:
  RawSender raw_;
};

template <class Message>
class Receiver {
 public:
  explicit Receiver(RawReceiver raw) : raw_(std::move(raw)) {}
  asio::awaitable<IoResult<Message>> recv() {
    FdList fds;
    IoResult<std::vector<uint8_t>> payload = co_await raw_.recv(fds);
    if (!payload.ok()) co_return payload.take_error();
    const std::vector<uint8_t>& bytes = payload.value();
    if constexpr (std::is_same_v<Message, RunCommandInChild>) {
      co_return decode_run_command(bytes.data(), bytes.size(), std::move(fds));
    } else {
      co_return decode_message_from_child(bytes.data(), bytes.size(), std::move(fds));
    }
  }

 private:
  RawReceiver raw_;
};

// Splits a connected stream: the sending end keeps `fd` itself, the receiving
// end gets a close-on-exec duplicate. `fd` is closed on failure.
template <class Out, class In>
IoResult<std::pair<Sender<Out>, Receiver<In>>> channel_from_stream(asio::io_context& io, int fd);

extern template IoResult<std::pair<Sender<RunCommandInChild>, Receiver<MessageFromChild>>> channel_from_stream(
    asio::io_context&, int);
extern template IoResult<std::pair<Sender<MessageFromChild>, Receiver<RunCommandInChild>>> channel_from_stream(
    asio::io_context&, int);

}  // namespace korvane::ipc
