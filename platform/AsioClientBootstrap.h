#pragma once

#include "platform/AsioEventLoop.h"
#include "platform/ClientBootstrap.h"

#include <chrono>
#include <memory>

namespace velmora::platform {

// Connects over TCP from one AsioEventLoop. Each connection gets TCP_NODELAY, since
// pipelined queries otherwise stall behind Nagle and delayed acknowledgements.
class AsioClientBootstrap final : public ClientBootstrap,
                                  public std::enable_shared_from_this<AsioClientBootstrap> {
public:
  [[nodiscard]] static std::shared_ptr<AsioClientBootstrap>
  create(std::shared_ptr<AsioEventLoop> loop, ChannelHandlerFactory handlerFactory,
         std::chrono::nanoseconds connectTimeout);

  // Makes AsioClientBootstraps. Given a loop that is not an AsioEventLoop it returns
  // nothing.
  [[nodiscard]] static ClientBootstrapFactory factory();

  void connect(std::string host, std::uint16_t port, ConnectCallback done) override;
  [[nodiscard]] std::shared_ptr<EventLoop> eventLoop() const override { return loop_; }

private:
  AsioClientBootstrap(std::shared_ptr<AsioEventLoop> loop, ChannelHandlerFactory handlerFactory,
                      std::chrono::nanoseconds connectTimeout)
      : loop_(std::move(loop)), handlerFactory_(std::move(handlerFactory)),
        connectTimeout_(connectTimeout) {}

  std::shared_ptr<AsioEventLoop> loop_;
  ChannelHandlerFactory handlerFactory_;
  std::chrono::nanoseconds connectTimeout_;
};

} // namespace velmora::platform
