#pragma once

#include "platform/ChannelInboundHandler.h"

#include <memory>

namespace velmora::proxy {

// The one handler every upstream channel carries from its connect on: it passes each
// inbound event to the handler of whoever holds the channel now, a flow's
// FlowChannelHandler or, while the channel waits for a flow, the pool's idle watch. So a
// connection made before its flow existed, or kept after its flow ended, serves the next
// flow without reconnecting. Every entry runs on the channel's loop.
class UpstreamChannelHandler final : public platform::ChannelInboundHandler {
public:
  // A handler passing events to `target` (none: events are dropped until one is set).
  [[nodiscard]] static std::shared_ptr<UpstreamChannelHandler>
  create(std::shared_ptr<platform::ChannelInboundHandler> target);

  // Events from now on go to `target`. On the channel's loop.
  void setTarget(std::shared_ptr<platform::ChannelInboundHandler> target);
  [[nodiscard]] const std::shared_ptr<platform::ChannelInboundHandler>& target() const noexcept {
    return target_;
  }

  void channelRead(platform::Channel& channel, platform::ByteBuffer& data) override;
  void errorCaught(platform::Channel& channel, const std::error_code& error) override;
  void channelInactive(platform::Channel& channel) override;

private:
  explicit UpstreamChannelHandler(std::shared_ptr<platform::ChannelInboundHandler> target)
      : target_(std::move(target)) {}

  std::shared_ptr<platform::ChannelInboundHandler> target_;
};

} // namespace velmora::proxy
