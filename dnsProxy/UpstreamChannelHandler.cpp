#include "dnsProxy/UpstreamChannelHandler.h"

namespace velmora::proxy {

std::shared_ptr<UpstreamChannelHandler>
UpstreamChannelHandler::create(std::shared_ptr<platform::ChannelInboundHandler> target,
                               std::shared_ptr<ProxyCounters> counters) {
  counters->add(ProxyCounter::upstreamConnectionsOpen);
  return std::shared_ptr<UpstreamChannelHandler>(
      new UpstreamChannelHandler(std::move(target), std::move(counters)));
}

void UpstreamChannelHandler::setTarget(std::shared_ptr<platform::ChannelInboundHandler> target) {
  target_ = std::move(target);
}

// Each event holds its target for the call: a target may hand the channel on (and so
// replace itself) from inside it.
void UpstreamChannelHandler::channelRead(platform::Channel& channel, platform::ByteBuffer& data) {
  if (const auto target = target_) {
    target->channelRead(channel, data);
  }
}

void UpstreamChannelHandler::errorCaught(platform::Channel& channel, const std::error_code& error) {
  if (const auto target = target_) {
    target->errorCaught(channel, error);
  }
}

void UpstreamChannelHandler::channelInactive(platform::Channel& channel) {
  counters_->add(ProxyCounter::upstreamConnectionsOpen, -1);
  if (const auto target = target_) {
    target->channelInactive(channel);
  }
}

} // namespace velmora::proxy
