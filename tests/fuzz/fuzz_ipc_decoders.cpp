// libFuzzer target for everything the parent and the child decode from the
// other side: frame headers, then each frame's payload as a message from a
// child (with the tracking commands and samples inside) and as a command
// from the parent. Run with -malloc_limit_mb so that an allocation sized by
// an untrusted length fails the run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/messages.h"

using namespace korvane::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  while (size >= FRAME_HEADER_SIZE) {
    MsgHeader header;
    memcpy(&header, data, FRAME_HEADER_SIZE);
    data += FRAME_HEADER_SIZE;
    size -= FRAME_HEADER_SIZE;
    if (!check_header(header).ok()) return 0;
    size_t payload = header.payload_len < size ? header.payload_len : size;
    (void)decode_message_from_child(data, payload, {});
    (void)decode_run_command(data, payload, {});
    data += payload;
    size -= payload;
  }
  return 0;
}
