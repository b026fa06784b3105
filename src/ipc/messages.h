#pragma once
// The messages between a parent and its children, their byte form (each
// frame's payload is the message followed by the flag byte 01) and the
// descriptor scope that every encoding and decoding runs in.
#include <cstdint>
#include <variant>
#include <vector>

#include "ipc/io_error.h"
#include "memory/commands.h"
#include "performance/process_sample.h"

namespace korvane::ipc {

// Parent to child: take a performance sample and answer under `command_id`.
struct RunCommandInChild {
  uint64_t command_id = 0;
};

// Child to parent: a tracking command recorded in the child...
struct UpdateFromChild {
  memory::TrackingCommandEnum command;
};
// ...or the answer to a RunCommandInChild.
struct Response {
  uint64_t command_id = 0;
  performance::ProcessPerformanceSample response;
};
using MessageFromChild = std::variant<UpdateFromChild, Response>;

// The one command a parent has its children run: the child's own sample,
// read through the child's process table (kept for the connection's life).
struct GetCurrentProcessCallstacks {
  static performance::ProcessPerformanceSample call(performance::ProcessTable& table);
};

using FdList = std::vector<int>;

// The size of a frame header: payload length and descriptor count, each an
// unsigned 32-bit integer in host (little-endian) order.
inline constexpr size_t FRAME_HEADER_SIZE = 8;

// A header is untrusted input: larger payloads are refused before anything
// is allocated, and so are more descriptors than one message can carry.
inline constexpr uint32_t MAX_PAYLOAD_LEN = 64u << 20;

struct MsgHeader {
  uint32_t payload_len = 0;
  uint32_t fd_count = 0;
};

// Fails with the error that refuses a received header.
IoStatus check_header(const MsgHeader& header);

// An encoded frame: header and payload in one buffer, ready to send, and the
// descriptors that travel with it.
struct Frame {
  std::vector<uint8_t> bytes;
  FdList fds;
};

// Encodes (message, true) behind room for the header, then fills the header.
// An encoding failure is an I/O error of kind other with the encoder's text.
IoResult<Frame> encode_frame(const RunCommandInChild& message);
IoResult<Frame> encode_frame(const MessageFromChild& message);
// Appends the frame to `out` (several frames can go out in one write); on
// failure `out` is unchanged.
IoStatus append_frame(const MessageFromChild& message, std::vector<uint8_t>& out);

// Decodes (message, flag) from a payload; bytes after it are ignored. A
// payload that ends early is "unexpected end of file". `fds` are the
// descriptors that arrived with it: any the decoding does not take is closed.
IoResult<RunCommandInChild> decode_run_command(const uint8_t* payload, size_t size, FdList fds);
IoResult<MessageFromChild> decode_message_from_child(const uint8_t* payload, size_t size, FdList fds);

// How many descriptor lists the calling thread's scope stack holds (an
// encoding or decoding leaves it as it found it).
size_t ipc_scope_depth();

}  // namespace korvane::ipc
