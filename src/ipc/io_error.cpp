/*
 * Maps errno values onto the channel's error kinds and builds the two errors the channel raises
 * itself. is_connection_closed groups the kinds that mean the peer has gone away, so callers can
 * tell a normal hang-up from a real failure.
 */
#include "ipc/io_error.h"

#include <cerrno>

#include "platform/fd.h"
#include "platform/memreader.h"

namespace korvane::ipc {

IoError os_io_error(int error_number) {
  IoKind kind = IoKind::Other;
  // Any errno not listed becomes Other, keeping only the operating system's text.
  switch (error_number) {
    case ECONNRESET: kind = IoKind::ConnectionReset; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    case EAGAIN: kind = IoKind::WouldBlock; break;
    case EINTR: kind = IoKind::Interrupted; break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    default: break;
  }
  return {kind, platform::os_error_text(error_number)};
}

IoError could_not_send() { return {IoKind::WriteZero, "could not send"}; }
IoError could_not_read() { return {IoKind::UnexpectedEof, "could not read"}; }

// WriteZero, WouldBlock, Interrupted, TimedOut and Other do not count as closed.
bool is_connection_closed(const IoError& error) {
  return error.kind == IoKind::ConnectionReset || error.kind == IoKind::BrokenPipe ||
         error.kind == IoKind::UnexpectedEof;
}

}  // namespace korvane::ipc
