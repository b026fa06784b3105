#include "ipc/messages.h"

#include <cstring>
#include <optional>

#include "core/thread_state.h"
#include "memory/encoding.h"
#include "performance/sample_wire.h"
#include "platform/unix_socket.h"

namespace korvane::ipc {

namespace {

// The descriptor lists of the encodings and decodings running on this thread,
// innermost last. No message of this system carries descriptors, but the
// scope is where an encoder would add them and a decoder take them.
thread_local std::vector<FdList> IPC_FDS;

// Runs `operation` with `fds` on top of the scope stack; the final list goes
// back into `fds`. The stack keeps its depth also when `operation` throws.
template <class Operation>
void enter_ipc_mode(FdList& fds, Operation&& operation) {
  IPC_FDS.push_back(fds);
  struct ResetIpcMode {
    ~ResetIpcMode() { IPC_FDS.pop_back(); }
  } reset;
  operation();
  fds = IPC_FDS.back();
}

IoError wire_io_error(wire::WireError& error) {
  if (error.eof) return {IoKind::UnexpectedEof, "unexpected end of file"};
  return {IoKind::Other, std::move(error.message)};
}

}  // namespace

size_t ipc_scope_depth() { return IPC_FDS.size(); }

namespace {

// Appends header and payload to `out`; on failure `out` is left as it was.
template <class Encode>
IoStatus append_frame_with(std::vector<uint8_t>& out, FdList& fds, Encode&& encode) {
  size_t start = out.size();
  out.resize(start + FRAME_HEADER_SIZE);
  try {
    enter_ipc_mode(fds, [&] {
      wire::Encoder encoder(out);
      encode(encoder);
      encoder.boolean(true);
    });
  } catch (wire::WireError& error) {
    out.resize(start);
    return wire_io_error(error);
  }
  uint32_t header[2] = {uint32_t(out.size() - start - FRAME_HEADER_SIZE), uint32_t(fds.size())};
  memcpy(out.data() + start, header, FRAME_HEADER_SIZE);
  return io_ok();
}

template <class Encode>
IoResult<Frame> encode_frame_with(Encode&& encode) {
  Frame frame;
  IoStatus appended = append_frame_with(frame.bytes, frame.fds, std::forward<Encode>(encode));
  if (!appended.ok()) return appended.take_error();
  return frame;
}

void encode_message(wire::Encoder& e, const MessageFromChild& message) {
  if (auto* update = std::get_if<UpdateFromChild>(&message)) {
    e.variant(0);
    memory::encode_command(e, update->command);  // a failure discards the whole frame
    return;
  }
  const auto& response = std::get<Response>(message);
  e.variant(1);
  e.u64(response.command_id);
  performance::encode_process_sample(response.response, e);
}

template <class T, class Decode>
IoResult<T> decode_with(const uint8_t* payload, size_t size, FdList fds, Decode&& decode) {
  std::optional<T> value;
  IoStatus decoded = io_ok();
  try {
    enter_ipc_mode(fds, [&] {
      wire::Decoder decoder(payload, size);
      value.emplace(decode(decoder));
      (void)decoder.boolean();
    });
  } catch (wire::WireError& error) {
    decoded = wire_io_error(error);
  }
  // Descriptors nobody took would stay open for ever.
  for (int fd : fds) platform::close_fd(fd);
  if (!decoded.ok()) return decoded.take_error();
  return std::move(*value);
}

}  // namespace

IoResult<Frame> encode_frame(const RunCommandInChild& message) {
  return encode_frame_with([&](wire::Encoder& e) { e.u64(message.command_id); });
}

IoResult<Frame> encode_frame(const MessageFromChild& message) {
  return encode_frame_with([&](wire::Encoder& e) { encode_message(e, message); });
}

IoStatus append_frame(const MessageFromChild& message, std::vector<uint8_t>& out) {
  FdList fds;  // no message of this system carries descriptors
  return append_frame_with(out, fds, [&](wire::Encoder& e) { encode_message(e, message); });
}

IoStatus check_header(const MsgHeader& header) {
  if (header.payload_len > MAX_PAYLOAD_LEN) {
    return IoError{IoKind::Other, "frame payload of " + std::to_string(header.payload_len) +
                                      " bytes is larger than the limit of " + std::to_string(MAX_PAYLOAD_LEN)};
  }
  if (header.fd_count > platform::MAX_FDS_PER_MESSAGE) {
    return IoError{IoKind::Other, "frame with " + std::to_string(header.fd_count) +
                                      " descriptors is above the limit of " +
                                      std::to_string(platform::MAX_FDS_PER_MESSAGE)};
  }
  return io_ok();
}

IoResult<RunCommandInChild> decode_run_command(const uint8_t* payload, size_t size, FdList fds) {
  return decode_with<RunCommandInChild>(payload, size, std::move(fds),
                                        [](wire::Decoder& d) { return RunCommandInChild{d.u64()}; });
}

IoResult<MessageFromChild> decode_message_from_child(const uint8_t* payload, size_t size, FdList fds) {
  return decode_with<MessageFromChild>(payload, size, std::move(fds), [](wire::Decoder& d) -> MessageFromChild {
    if (d.variant(2) == 0) {
      UpdateFromChild update{memory::decode_command(d)};
      memory::check_peer_command(update.command);
      return update;
    }
    Response response;
    response.command_id = d.u64();
    response.response = performance::decode_process_sample(d);
    return response;
  });
}

}  // namespace korvane::ipc
