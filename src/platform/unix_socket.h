#pragma once
// Unix stream sockets for the process channel. Every descriptor made here is
// close-on-exec and kept clear of the low numbers (platform/fd.h); system
// calls that fail give their errno.
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/sys_result.h"

namespace korvane::platform {

// The most descriptors one SCM_RIGHTS message may carry (SCM_MAX_FD).
inline constexpr uint32_t MAX_FDS_PER_MESSAGE = 253;

// Binds a listening socket at `path` (non-blocking, backlog `backlog`). A path
// that does not fit a socket address is refused with a clear error.
Result<int> unix_listen(const std::string& path, int backlog);

// A failed connect: its text, and whether nothing listens at the path any
// more (no socket file, or a file whose listener has ended).
struct ConnectError {
  Error error;
  bool no_listener = false;
};

// Connects to the socket at `path`; the connected descriptor is non-blocking
// unless asked otherwise.
Result<int, ConnectError> unix_connect(const std::string& path, bool non_blocking = true);

// A connection made in two steps, perhaps on two threads: the first makes
// the socket and connects it without waiting; only when the listener's
// backlog is full is it left pending, for the second to wait for room.
struct UnixConnect {
  int fd = -1;
  bool pending = false;
  sockaddr_un address{};  // where a pending connect goes on
};
Result<UnixConnect, ConnectError> start_unix_connect(const std::string& path);
// The connected, blocking descriptor; on failure the socket is closed.
Result<int, ConnectError> finish_unix_connect(const UnixConnect& started);

// One accept: a non-blocking, close-on-exec descriptor.
SysResult<int> unix_accept(int listen_fd);

// The user id of the peer process of a connected socket.
SysResult<uid_t> peer_uid(int fd);
uid_t own_uid();

// The process that connected a socket: its id and a process descriptor
// (close-on-exec) that becomes readable once that process has ended, as a
// zombie or reaped. On kernels that give the peer's own descriptor it stays
// tied to that process whatever becomes of its id; on older ones it is taken
// by id, which names the connecting process unless that one was already
// reaped and its id reused in between.
struct PeerProcess {
  uint32_t pid = 0;    // 0: unknown
  int pidfd = -1;      // -1: none could be taken
  bool ended = false;  // no descriptor because the process was already reaped
};
PeerProcess peer_process(int socket_fd);

// Whether the process of a process descriptor has ended (a zombie counts).
bool process_has_ended(int pidfd);

// One sendmsg (MSG_NOSIGNAL, EINTR repeated), with `fds` as SCM_RIGHTS when
// not empty: bytes accepted.
SysResult<size_t> send_some(int fd, const uint8_t* data, size_t size, const std::vector<int>& fds);

// One recvmsg (EINTR repeated) with room for `fd_count` descriptors (at most
// MAX_FDS_PER_MESSAGE): bytes read. Received descriptors are close-on-exec
// and appended to `fds`.
SysResult<size_t> recv_some(int fd, uint8_t* data, size_t size, uint32_t fd_count, std::vector<int>& fds);

// A close-on-exec duplicate for long use.
SysResult<int> dup_cloexec(int fd);
void close_fd(int fd);

// Closes every descriptor of a Unix socket whose own or peer address is
// `path`: in a forked child, the parent's listener and the connections
// accepted on it, or an inherited connection to it. Returns how many.
size_t close_sockets_at(const std::string& path);

// Makes a directory private to its owner (mode 0700).
Status make_private_directory(const std::string& path);

}  // namespace korvane::platform

namespace korvane::platform {
// Ends both directions of a connected socket (the peer reads end of file).
void shutdown_socket(int fd);
}  // namespace korvane::platform
