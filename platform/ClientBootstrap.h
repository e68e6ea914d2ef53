#pragma once

#include "platform/Channel.h"
#include "platform/ChannelInboundHandler.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

// Makes the inbound handler of a new connection; called on the loop before the
// connection reports success, so the handler sees every byte.
using ChannelHandlerFactory = std::function<std::shared_ptr<ChannelInboundHandler>(Channel&)>;

// The result of one connect: the channel with the handler the factory made for it, or a
// failure described in `error`.
struct ConnectOutcome {
  std::shared_ptr<Channel> channel;
  std::string error;
  std::shared_ptr<ChannelInboundHandler> handler = nullptr;

  [[nodiscard]] bool succeeded() const noexcept { return channel != nullptr; }
};

using ConnectCallback = std::function<void(ConnectOutcome)>;

// Opens TCP connections from one event loop: each connection runs on that loop, gets
// one handler from the factory, and gives up after the connect timeout.
class ClientBootstrap {
public:
  virtual ~ClientBootstrap() = default;

  // Connects to `host`, an IPv4 or IPv6 address literal (no name resolution: any
  // other text fails), at `port`. `done` runs once, on the loop, with the channel or
  // the reason for failure (refused, unreachable, timed out, bad address, loop shut
  // down). Callable from any thread. A connect asked of a loop that has already shut
  // down is dropped, and `done` is never called.
  virtual void connect(std::string host, std::uint16_t port, ConnectCallback done) = 0;

  [[nodiscard]] virtual std::shared_ptr<EventLoop> eventLoop() const = 0;
};

// Makes the connector for one loop; lets the product choose real or scripted connectors.
using ClientBootstrapFactory = std::function<std::shared_ptr<ClientBootstrap>(
    std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
    std::chrono::nanoseconds connectTimeout)>;

} // namespace velmora::platform
