#pragma once
// I/O errors of the process channel: a kind and a text. The kind of an
// operating-system error follows its errno; the channel adds "write zero"
// ("could not send") and "unexpected end of file" ("could not read").
#include <string>

#include "core/error.h"

namespace korvane::ipc {

enum class IoKind { Other, ConnectionReset, BrokenPipe, UnexpectedEof, WriteZero, WouldBlock, Interrupted, TimedOut };

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = IoResult<Unit>;
inline IoStatus io_ok() { return Unit{}; }

// The error of a failed system call, from its errno.
IoError os_io_error(int error_number);
IoError could_not_send();
IoError could_not_read();

// The peer is gone: connection reset, broken pipe or unexpected end of file.
bool is_connection_closed(const IoError& error);

}  // namespace korvane::ipc
