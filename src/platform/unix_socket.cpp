/*
 * Wraps the Linux calls behind the process channel's Unix stream sockets: building addresses,
 * listening and accepting, connecting in one or two steps, identifying the peer, and moving bytes
 * with descriptors attached. Connecting starts non-blocking so that a full backlog shows as EAGAIN
 * instead of a wait. finish_unix_connect must follow start_unix_connect, and it then either hands
 * back the socket or closes it. close_sockets_at scans /proc/self/fd for sockets bound or
 * connected to one path.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/fd.h"
#include "platform/memreader.h"

namespace korvane::platform {

namespace {

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps at least one byte of the zeroed sun_path as a terminator, so the longest accepted
  // path is one byte shorter than the field.
  if (path.size() >= sizeof(address.sun_path)) {
    return Error("The IPC socket path is too long for a Unix socket address (" + std::to_string(path.size()) +
                 " bytes, at most " + std::to_string(sizeof(address.sun_path) - 1) + "): " + path);
  }
  memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Error os_error(const std::string& what, int error_number) { return Error(what + ": " + os_error_text(error_number)); }

}  // namespace

Result<int> unix_listen(const std::string& path, int backlog) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address.ok()) return address.take_error();
  int fd = own_long_lived_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return os_error("Failed to create the IPC socket", errno);
  // bind and listen share one error path; errno is saved first because close could overwrite it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0 || listen(fd, backlog) != 0) {
    int error_number = errno;
    ::close(fd);
    return os_error("Failed to listen on " + path, error_number);
  }
  return fd;
}

namespace {
ConnectError connect_failure(int error_number) {
  // ENOENT means no socket file and ECONNREFUSED a file with no listener behind it; both count as
  // nothing listening.
  bool no_listener = error_number == ENOENT || error_number == ECONNREFUSED;
  return ConnectError{Error(os_error_text(error_number)), no_listener};
}

// 0, or the errno of the failed connect.
int connect_to(int fd, const sockaddr_un& address) {
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool set_non_blocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  // Rewrites the status flags it just read, so only O_NONBLOCK changes; false if either fcntl
  // fails.
  return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

ConnectError closed_after(int fd, int error_number) {
  ::close(fd);
  return connect_failure(error_number);
}
}  // namespace

Result<UnixConnect, ConnectError> start_unix_connect(const std::string& path) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address.ok()) return ConnectError{address.take_error()};
  int fd = own_long_lived_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return ConnectError{Error(os_error_text(errno))};
  // A Unix socket connects at once unless the listener's backlog is full.
  int error_number = connect_to(fd, address.value());
  // The socket is still non-blocking, so EAGAIN means the backlog is full: the descriptor and
  // address are kept for finish_unix_connect to retry.
  if (error_number == EAGAIN) return UnixConnect{fd, true, address.value()};
  // An immediate connection is made blocking here, so finish_unix_connect can return it unchanged.
  if (error_number == 0 && !set_non_blocking(fd, false)) error_number = errno;
  if (error_number != 0) return closed_after(fd, error_number);
  return UnixConnect{fd, false, address.value()};
}

Result<int, ConnectError> finish_unix_connect(const UnixConnect& started) {
  if (!started.pending) return started.fd;
  // Blocking first, so the repeated connect waits for room in the backlog instead of failing with
  // EAGAIN again.
  if (!set_non_blocking(started.fd, false)) return closed_after(started.fd, errno);
  if (int error_number = connect_to(started.fd, started.address); error_number != 0) {
    return closed_after(started.fd, error_number);
  }
  return started.fd;
}

Result<int, ConnectError> unix_connect(const std::string& path, bool non_blocking) {
  Result<UnixConnect, ConnectError> started = start_unix_connect(path);
  if (!started.ok()) return started.take_error();
  Result<int, ConnectError> fd = finish_unix_connect(started.value());
  // finish_unix_connect leaves the descriptor blocking, so O_NONBLOCK is set again only when
  // asked; if that fails the socket is closed.
  if (!fd.ok() || !non_blocking) return fd;
  if (!set_non_blocking(fd.value(), true)) return closed_after(fd.value(), errno);
  return fd;
}

SysResult<int> unix_accept(int listen_fd) {
  // accept4 applies both flags atomically; an EAGAIN from the non-blocking listener comes back as
  // an Errno like any other failure.
  int fd = own_long_lived_fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd < 0) return Errno{errno};
  return fd;
}

SysResult<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return Errno{errno};
  return credentials.uid;
}

uid_t own_uid() { return getuid(); }

namespace {
// Linux 6.5 on; the headers of older systems do not name it.
constexpr int PEER_PIDFD_OPTION = 77;

// Process descriptors are always close-on-exec.
int pidfd_of(pid_t pid) { return own_long_lived_fd(int(syscall(SYS_pidfd_open, pid, 0))); }
}  // namespace

PeerProcess peer_process(int socket_fd) {
  PeerProcess peer;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // Without credentials, or with a pid that is not positive, the result stays entirely unknown.
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) return peer;
  peer.pid = uint32_t(credentials.pid);
  int pidfd = -1;
  socklen_t pidfd_size = sizeof(pidfd);
  // Asks for a descriptor of the peer itself; where the kernel lacks this option getsockopt fails
  // and the code falls through to opening one by pid.
  if (getsockopt(socket_fd, SOL_SOCKET, PEER_PIDFD_OPTION, &pidfd, &pidfd_size) == 0 && pidfd >= 0) {
    pidfd = own_long_lived_fd(pidfd);
    if (pidfd >= 0) {
      peer.pidfd = pidfd;
      return peer;
    }
    // Clears errno so that a stale ESRCH cannot suppress the lookup by pid below.
    errno = 0;  // taken by id below
  }
  // An ESRCH from the option means the peer is already gone, so its pid, which may now name
  // another process, is not opened.
  if (errno != ESRCH) pidfd = pidfd_of(credentials.pid);
  if (pidfd >= 0) {
    peer.pidfd = pidfd;
  } else {
    // Only ESRCH, from either call, marks the process ended; other failures leave pidfd -1 and
    // ended false.
    peer.ended = errno == ESRCH;
  }
  return peer;
}

bool process_has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A zero timeout makes this a non-waiting check; poll errors other than EINTR report the process
  // as still running.
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

SysResult<size_t> send_some(int fd, const uint8_t* data, size_t size, const std::vector<int>& fds) {
  iovec element{const_cast<uint8_t*>(data), size};
  msghdr message{};
  message.msg_iov = &element;
  message.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    size_t fd_bytes = fds.size() * sizeof(int);
    // One SCM_RIGHTS header carries every descriptor; CMSG_SPACE pads for alignment, e.g. 3
    // descriptors are 12 bytes of data in a 32-byte buffer on 64-bit Linux.
    control.assign(CMSG_SPACE(fd_bytes), 0);
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fd_bytes);
    memcpy(CMSG_DATA(header), fds.data(), fd_bytes);
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE rather than SIGPIPE; a partial send
    // returns its count for the caller to continue.
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Errno{errno};
  return size_t(sent);
}

SysResult<size_t> recv_some(int fd, uint8_t* data, size_t size, uint32_t fd_count, std::vector<int>& fds) {
  if (fd_count > MAX_FDS_PER_MESSAGE) fd_count = MAX_FDS_PER_MESSAGE;
  iovec element{data, size};
  msghdr message{};
  message.msg_iov = &element;
  message.msg_iovlen = 1;
  // The buffer fits the largest message, aligned for cmsghdr, but msg_controllen offers only the
  // room fd_count asks for.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(MAX_FDS_PER_MESSAGE * sizeof(int))];
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
  }
  ssize_t got;
  do {
    got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Errno{errno};
  if (fd_count == 0) return size_t(got);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the header length, e.g. cmsg_len 28 on 64-bit Linux gives (28 - 16) / 4
    // = 3.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      received = own_fd(received);
      // A negative result from own_fd is not appended; earlier entries of fds are kept.
      if (received >= 0) fds.push_back(received);
    }
  }
  return size_t(got);
}

SysResult<int> dup_cloexec(int fd) {
  int copy = dup_long_lived(fd);
  if (copy < 0) return Errno{errno};
  return copy;
}

void close_fd(int fd) { (void)::close(fd); }

Status make_private_directory(const std::string& path) {
  // Only changes the mode of an existing path; a missing one fails with chmod's errno.
  if (chmod(path.c_str(), 0700) != 0) return os_error("Failed to make " + path + " private", errno);
  return ok_status();
}

}  // namespace korvane::platform

namespace korvane::platform {
void shutdown_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }
}  // namespace korvane::platform

namespace korvane::platform {

namespace {
using AddressOf = int (*)(int, sockaddr*, socklen_t*);

enum class AddressMatch { NotASocket, Matches, Differs };

AddressMatch address_is(int fd, AddressOf address_of, const std::string& path) {
  sockaddr_un address{};
  socklen_t size = sizeof(address);
  if (address_of(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Only ENOTSOCK means not a socket; any other failure, such as getpeername on an unconnected
    // socket, counts as a different address.
    return errno == ENOTSOCK ? AddressMatch::NotASocket : AddressMatch::Differs;
  }
  if (address.sun_family != AF_UNIX) return AddressMatch::Differs;
  // The size covers the family plus the path, with or without its trailing zero, and strnlen stops
  // at the first zero: a bound "/run/k.sock" returns size 2 + 12, giving length 12, then 11.
  size_t length = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  length = strnlen(address.sun_path, std::min(length, sizeof(address.sun_path)));
  bool same = length == path.size() && memcmp(address.sun_path, path.data(), length) == 0;
  return same ? AddressMatch::Matches : AddressMatch::Differs;
}

// One system call for what is not a socket (most descriptors), a second
// only for a socket whose own address is not `path`.
bool socket_at(int fd, const std::string& path) {
  switch (address_is(fd, getsockname, path)) {
    case AddressMatch::NotASocket: return false;
    case AddressMatch::Matches: return true;
    // An accepted connection reports the listener's path as its own address, while a connecting
    // socket is unnamed and shows the path only as its peer.
    case AddressMatch::Differs: return address_is(fd, getpeername, path) == AddressMatch::Matches;
  }
  return false;
}
}  // namespace

size_t close_sockets_at(const std::string& path) {
  // Closed once the listing is complete, so no number is reused meanwhile.
  int directory = open_own("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (directory < 0) return 0;
  std::vector<int> listed;
  (void)read_numbered_entries(directory, listed);  // a failed read: close what was listed before it
  std::vector<int> matching;
  for (int fd : listed) {
    // The listing's own descriptor appears in /proc/self/fd and is skipped.
    if (fd == directory) continue;
    if (socket_at(fd, path)) matching.push_back(fd);
  }
  ::close(directory);
  // Matches are closed only after the scan, so no descriptor changes while others are still being
  // checked.
  for (int fd : matching) ::close(fd);
  return matching.size();
}

}  // namespace korvane::platform
