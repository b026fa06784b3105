#include "ipc/child_exits.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include "memory/command_queue.h"

namespace korvane::ipc {

void ChildExits::connected(const platform::PeerProcess& peer) {
  if (peer.pid != 0) open_connections_[peer.pid]++;
}

size_t ChildExits::open_connections(uint32_t pid) const {
  auto open = open_connections_.find(pid);
  return open == open_connections_.end() ? 0 : open->second;
}

asio::awaitable<void> ChildExits::disconnected(platform::PeerProcess peer) {
  if (auto open = open_connections_.find(peer.pid); open != open_connections_.end() && --open->second == 0) {
    open_connections_.erase(open);
  }
  // An unknown peer, or this process itself (a connection it made to its own
  // socket): nothing to wait for.
  if (peer.pid == 0 || peer.pid == uint32_t(getpid())) {
    if (peer.pidfd >= 0) platform::close_fd(peer.pidfd);
    co_return;
  }
  if (!co_await wait_for_end(peer)) co_return;
  if (open_connections_.contains(peer.pid)) co_return;  // it connected again meanwhile
  (void)tracking_->send(memory::RemoveProcessCommand{memory::ProcessUid{peer.pid}});
}

asio::awaitable<bool> ChildExits::wait_for_end(const platform::PeerProcess& peer) {
  if (peer.pidfd < 0) co_return peer.ended;
  if (platform::process_has_ended(peer.pidfd)) {
    platform::close_fd(peer.pidfd);
    co_return true;
  }
  // Registered and waited for in one step of the runtime, so the
  // (edge-triggered) readiness cannot pass unseen in between.
  asio::posix::stream_descriptor exit_notice(io_);
  std::error_code error;
  exit_notice.assign(peer.pidfd, error);
  if (error) {
    platform::close_fd(peer.pidfd);
    co_return false;
  }
  co_await exit_notice.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace korvane::ipc
