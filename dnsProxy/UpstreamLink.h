#pragma once

#include "dnsProxy/UpstreamChannelHandler.h"
#include "platform/Channel.h"

#include <cstddef>
#include <memory>

namespace velmora::proxy {

// A connected upstream channel as it passes between a pool and flows: the channel, the
// handler that routes its events to whoever holds it, and the resolver it goes to (an
// index into the configured list).
struct UpstreamLink {
  std::shared_ptr<platform::Channel> channel;
  std::shared_ptr<UpstreamChannelHandler> handler;
  std::size_t resolver = 0;
};

} // namespace velmora::proxy
