#pragma once
// The parent drops the memory of a child process once that process has
// ended: when its connection has ended (its last commands already forwarded)
// and the process itself is gone, a RemoveProcessCommand follows those
// commands into the tracking queue. A connection that ends while its process
// lives drops nothing until the process ends, and nothing is dropped while
// another connection of the same process is open. Runs on the listener's
// runtime only.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/unix_socket.h"

namespace korvane::memory {
class CommandSender;
}

namespace korvane::ipc {

class ChildExits {
 public:
  ChildExits(asio::io_context& io, std::shared_ptr<memory::CommandSender> tracking)
      : io_(io), tracking_(std::move(tracking)) {}

  // A connection from `peer` was accepted.
  void connected(const platform::PeerProcess& peer);
  // That connection has ended: waits until its process has ended, then drops
  // what the process still held. Takes over the peer's process descriptor.
  asio::awaitable<void> disconnected(platform::PeerProcess peer);

  // How many connections of `pid` are open.
  size_t open_connections(uint32_t pid) const;

 private:
  // Whether the process has ended; nothing when that cannot be known.
  asio::awaitable<bool> wait_for_end(const platform::PeerProcess& peer);

  asio::io_context& io_;
  std::shared_ptr<memory::CommandSender> tracking_;
  std::map<uint32_t, size_t> open_connections_;
};

}  // namespace korvane::ipc
