/*
 * Implements the raw ends of the framed socket channel and the split of one stream into a typed
 * sender and receiver. RawSender writes with non-blocking send calls and parks on asio write
 * readiness whenever a call reports EAGAIN; send_until adds a steady_timer that cancels that wait
 * at the deadline. RawReceiver reads and checks the header, then reads the payload and its
 * descriptors the same way, counting frames and bytes so it can repost itself to the executor once
 * a turn is spent. Socket errors are reported to ChannelSocket so that a replaced descriptor is
 * not closed later, and once broken_ is set every later write fails at once.
 */
#include "ipc/channel.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "platform/unix_socket.h"

namespace korvane::ipc {

RawSender::RawSender(asio::io_context& io, int fd) : socket_(io, fd) {}

asio::awaitable<IoStatus> RawSender::send(const Frame& frame) {
  co_return co_await write_all(frame.bytes.data(), frame.bytes.size(), frame.fds, nullptr);
}

asio::awaitable<IoStatus> RawSender::send_until(const Frame& frame, std::chrono::steady_clock::time_point deadline) {
  // A frame without descriptors mostly fits the socket's buffer at once:
  // one attempt first, and a timer only when the rest has to wait for room.
  size_t written = 0;
  // Skipped for frames with descriptors, which must follow the header and so need write_all's
  // split call, and once broken_ is set, so that write_all reports the failure.
  if (frame.fds.empty() && !broken_) {
    platform::SysResult<size_t> sent = platform::send_some(fd(), frame.bytes.data(), frame.bytes.size(), frame.fds);
    if (sent.ok() && sent.value() == frame.bytes.size()) co_return io_ok();
    if (sent.ok()) {
      written = sent.value();
    } else if (sent.error().value != EAGAIN) {
      broken_ = true;
      socket_.saw_error(sent.error().value);
      co_return os_io_error(sent.error().value);
    }
  }
  co_return co_await send_rest_until(frame, written, deadline);
}

asio::awaitable<IoStatus> RawSender::send_rest_until(const Frame& frame, size_t written,
                                                     std::chrono::steady_clock::time_point deadline) {
  // The timer cancels the readiness wait; the flag tells the loop why.
  auto timed_out = std::make_shared<bool>(false);
  // A timer handler already queued when the write finishes is not stopped by timer.cancel(), so it
  // checks this flag before cancelling the descriptor.
  auto active = std::make_shared<bool>(true);
  asio::steady_timer timer(socket_.descriptor().get_executor(), deadline);
  timer.async_wait([this, timed_out, active](std::error_code ec) {
    if (ec || !*active) return;
    *timed_out = true;
    socket_.descriptor().cancel();
  });
  IoStatus result =
      co_await write_all(frame.bytes.data() + written, frame.bytes.size() - written, frame.fds, timed_out);
  *active = false;
  timer.cancel();
  // Example: the first attempt sent 100 bytes and the rest timed out with nothing more sent;
  // write_all leaves broken_ false, but the peer has seen part of a frame, so it is set here.
  if (!result.ok() && written > 0) broken_ = true;  // the frame's start went out already
  co_return result;
}

asio::awaitable<IoStatus> RawSender::write_all(const uint8_t* data, size_t size, const FdList& fds,
                                               const std::shared_ptr<bool>& timed_out) {
  if (broken_) co_return could_not_send();
  // Descriptors go with the payload, never with the header.
  size_t first_call_end = fds.empty() ? size : std::min(size, FRAME_HEADER_SIZE);
  size_t written = 0;
  bool fds_sent = fds.empty();
  static const FdList NO_FDS;
  for (;;) {
    // The descriptors go on the first call that starts at or past the header end, and on later
    // calls only until one carrying them succeeds.
    const FdList& with = (!fds_sent && written >= FRAME_HEADER_SIZE) ? fds : NO_FDS;
    size_t end = written < first_call_end ? first_call_end : size;
    platform::SysResult<size_t> sent = platform::send_some(fd(), data + written, end - written, with);
    if (platform::failed_with(sent, EAGAIN)) {
      std::error_code ec;
      co_await socket_.descriptor().async_wait(asio::posix::descriptor_base::wait_write,
                                               asio::redirect_error(asio::use_awaitable, ec));
      // A timeout also wakes the wait with an error, so the flag is read first and the result is
      // TimedOut.
      if (timed_out && *timed_out) {
        broken_ = written > 0;
        co_return IoError{IoKind::TimedOut, "timed out"};
      }
      if (ec) {
        broken_ = true;
        socket_.saw_error(ec.value());
        co_return os_io_error(ec.value());
      }
      continue;
    }
    if (!sent.ok()) {
      broken_ = true;
      socket_.saw_error(sent.error().value);
      co_return os_io_error(sent.error().value);
    }
    // A send that accepts zero bytes is treated as a failure, so the loop cannot spin without
    // progress.
    if (sent.value() == 0) {
      broken_ = true;
      co_return could_not_send();
    }
    // Compared by address, because `with` refers either to `fds` or to the static empty list.
    if (&with == &fds) fds_sent = true;
    written += sent.value();
    if (written == size) co_return io_ok();
  }
}

RawReceiver::RawReceiver(asio::io_context& io, int fd) : socket_(io, fd) {}

asio::awaitable<void> RawReceiver::yield_turn() {
  co_await asio::post(socket_.descriptor().get_executor(), asio::use_awaitable);
  start_turn();
}

asio::awaitable<IoResult<std::vector<uint8_t>>> RawReceiver::recv(FdList& fds) {
  // After FRAMES_PER_TURN frames without a wait, the thread is handed back before the next header
  // is read.
  if (turn_spent()) co_await yield_turn();
  ++frames_this_turn_;
  MsgHeader header;
  FdList with_header;  // a well-behaved peer sends none with the header
  IoStatus header_read = co_await read_all(reinterpret_cast<uint8_t*>(&header), sizeof(header), 0, with_header);
  if (!header_read.ok()) co_return header_read.take_error();
  if (IoStatus checked = check_header(header); !checked.ok()) co_return checked.take_error();
  std::vector<uint8_t> payload(header.payload_len);
  IoStatus payload_read = co_await read_all(payload.data(), payload.size(), header.fd_count, fds);
  if (!payload_read.ok()) {
    // Descriptors taken before the payload read failed are closed and cleared, so none leak to the
    // caller.
    for (int fd : fds) platform::close_fd(fd);
    fds.clear();
    co_return payload_read.take_error();
  }
  co_return payload;
}

asio::awaitable<IoStatus> RawReceiver::read_all(uint8_t* data, size_t size, uint32_t fd_count, FdList& fds) {
  size_t filled = 0;
  for (;;) {
    platform::SysResult<size_t> got = platform::recv_some(fd(), data + filled, size - filled, fd_count, fds);
    if (platform::failed_with(got, EAGAIN)) {
      std::error_code ec;
      co_await socket_.descriptor().async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        socket_.saw_error(ec.value());
        co_return os_io_error(ec.value());
      }
      start_turn();  // the thread went to the others while this end waited
      continue;
    }
    if (!got.ok()) {
      socket_.saw_error(got.error().value);
      co_return os_io_error(got.error().value);
    }
    if (got.value() == 0) co_return could_not_read();
    filled += got.value();
    bytes_this_turn_ += got.value();
    if (filled == size) co_return io_ok();
    // Example: a 1 MiB payload that keeps arriving yields about every BYTES_PER_TURN bytes;
    // yield_turn resets both counters.
    if (bytes_this_turn_ >= BYTES_PER_TURN) co_await yield_turn();  // a large payload
  }
}

template <class Out, class In>
IoResult<std::pair<Sender<Out>, Receiver<In>>> channel_from_stream(asio::io_context& io, int fd) {
  // The receiving end gets its own descriptor, so each ChannelSocket closes only its own when
  // dropped.
  platform::SysResult<int> copy = platform::dup_cloexec(fd);
  if (!copy.ok()) {
    platform::close_fd(fd);
    return os_io_error(copy.error().value);
  }
  return std::pair<Sender<Out>, Receiver<In>>(Sender<Out>(RawSender(io, fd)),
                                              Receiver<In>(RawReceiver(io, copy.value())));
}

template IoResult<std::pair<Sender<RunCommandInChild>, Receiver<MessageFromChild>>> channel_from_stream(
    asio::io_context&, int);
template IoResult<std::pair<Sender<MessageFromChild>, Receiver<RunCommandInChild>>> channel_from_stream(
    asio::io_context&, int);

}  // namespace korvane::ipc
