#pragma once

#include "platform/AsioEventLoop.h"
#include "platform/Channel.h"

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::platform {

// A Channel over a connected Asio TCP socket. Its pending read and write keep it
// alive; everything but the Channel calls runs on its loop.
class AsioChannel final : public Channel, public AsioLoopResource {
public:
  // Wraps `socket`, already connected on `loop`. Call start() next, on the loop.
  [[nodiscard]] static std::shared_ptr<AsioChannel> create(std::shared_ptr<AsioEventLoop> loop,
                                                           asio::ip::tcp::socket socket);

  // On the loop: installs `handler` and starts reading. A channel whose loop is
  // shutting down closes at once.
  void start(std::shared_ptr<ChannelInboundHandler> handler);

  using Channel::writeAndFlush;
  void writeAndFlush(std::vector<std::uint8_t> bytes) override;
  void read() override;
  void close() override;
  [[nodiscard]] bool isActive() const override;
  [[nodiscard]] std::shared_ptr<EventLoop> eventLoop() const override;

  void closeForShutdown() override;

  // How many gather writes went out: fewer than writeAndFlush calls when queued writes
  // were combined.
  [[nodiscard]] std::size_t gatherWriteCountForTest() const {
    return gatherWrites_.load(std::memory_order_relaxed);
  }

private:
  AsioChannel(std::shared_ptr<AsioEventLoop> loop, asio::ip::tcp::socket socket);

  [[nodiscard]] std::shared_ptr<AsioChannel> self();
  // The rest runs on the loop.
  void startRead();
  void onRead(const std::error_code& error, std::size_t size);
  void flush();
  void onWritten(const std::error_code& error);
  void fail(const std::error_code& error);
  // Closes the socket once; false when it was closed already.
  bool closeSocket();
  void deliverInactive();

  std::shared_ptr<AsioEventLoop> loop_;
  std::atomic<bool> active_{true};
  std::atomic<std::size_t> gatherWrites_{0};

  // Writes queued by any thread, waiting for the next gather write.
  std::mutex queueMutex_;
  std::vector<std::vector<std::uint8_t>> queued_;
  bool flushPosted_ = false;
  // Bytes queued or in flight; guarded by queueMutex_.
  std::size_t pendingBytes_ = 0;
  // The queue overflowed and the failure is on its way; guarded by queueMutex_.
  bool overflowed_ = false;

  // Confined to the loop.
  asio::ip::tcp::socket socket_;
  std::shared_ptr<ChannelInboundHandler> handler_;
  ByteBuffer readBuffer_;
  std::vector<std::vector<std::uint8_t>> inFlight_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool inactiveDelivered_ = false;
};

} // namespace velmora::platform
