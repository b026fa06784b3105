#pragma once
// The tracking command queue: an unbounded multi-producer channel of
// TrackingCommandEnum. Senders never wait; a send fails only when the
// receiving end (the state thread, or a child's IPC thread) is gone. The
// receiving end sees "disconnected" once every sending end is dropped.
// Commands keep their order whether or not they woke the receiver.
#include <memory>
#include <utility>

#include "memory/channel.h"
#include "memory/commands.h"

namespace korvane::memory {

class CommandSender : public ChannelSender<TrackingCommandEnum> {
 public:
  using ChannelSender::ChannelSender;
  // A command whose sender waits for the answer wakes the receiver at once;
  // the others may wait for the receiver's next look (a couple of ms).
  bool send(TrackingCommandEnum command) {
    Wake wake = command.waits_for_reply() ? Wake::Now : Wake::Lazily;
    return ChannelSender::send(std::move(command), wake);
  }
  // Another sending end of the same queue (keeps the queue open while it lives).
  std::shared_ptr<CommandSender> clone() const { return std::make_shared<CommandSender>(*this); }
};

class CommandReceiver : public ChannelReceiver<TrackingCommandEnum> {
 public:
  using ChannelReceiver::ChannelReceiver;
};

inline std::pair<std::shared_ptr<CommandSender>, std::shared_ptr<CommandReceiver>> make_command_queue() {
  auto core = std::make_shared<channel_detail::Core<TrackingCommandEnum>>();
  return {std::make_shared<CommandSender>(core), std::make_shared<CommandReceiver>(core)};
}

}  // namespace korvane::memory
