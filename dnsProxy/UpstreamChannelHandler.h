#pragma once

#include "dnsProxy/ProxyCounters.h"
#include "platform/ChannelInboundHandler.h"

#include <memory>

namespace velmora::proxy {

// The one handler every upstream channel carries from its connect on: it passes each
// inbound event to the handler of whoever holds the channel now, a flow's
// FlowChannelHandler or, while the channel waits for a flow, the pool's idle watch. So a
// connection made before its flow existed, or kept after its flow ended, serves the next
// flow without reconnecting. It counts its connection as open in the proxy's counters from
// its connect until channelInactive, whoever holds it. Every entry runs on the channel's loop.
class UpstreamChannelHandler final : public platform::ChannelInboundHandler {
public:
  // A handler passing events to `target` (none: events are dropped until one is set), made
  // for a connection that has just opened.
  [[nodiscard]] static std::shared_ptr<UpstreamChannelHandler>
  create(std::shared_ptr<platform::ChannelInboundHandler> target,
         std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>());

  // Events from now on go to `target`. On the channel's loop.
  void setTarget(std::shared_ptr<platform::ChannelInboundHandler> target);
  [[nodiscard]] const std::shared_ptr<platform::ChannelInboundHandler>& target() const noexcept {
    return target_;
  }

  void channelRead(platform::Channel& channel, platform::ByteBuffer& data) override;
  void errorCaught(platform::Channel& channel, const std::error_code& error) override;
  void channelInactive(platform::Channel& channel) override;

private:
  UpstreamChannelHandler(std::shared_ptr<platform::ChannelInboundHandler> target,
                         std::shared_ptr<ProxyCounters> counters)
      : target_(std::move(target)), counters_(std::move(counters)) {}

  std::shared_ptr<platform::ChannelInboundHandler> target_;
  const std::shared_ptr<ProxyCounters> counters_;
};

} // namespace velmora::proxy
