#pragma once

#include "platform/Channel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

namespace velmora::platform::testing {

// A channel with no socket: it records what is written and lets the test play the
// peer. Writes are recorded at once, from any thread. close() marks it inactive at
// once and posts channelInactive to the loop, as the real channel does. deliverRead
// and deliverError call the handler on the calling thread, which stands for the loop;
// the close after an error or the end of stream posts channelInactive like close().
// The peer takes every write at once until stopPeerReading(); from then on writes queue up
// to writeQueueLimit, and the one past it fails the channel as the real one does.
class FakeChannel final : public Channel {
public:
  // The channel refers to `loop` weakly; the test keeps the loop.
  [[nodiscard]] static std::shared_ptr<FakeChannel> create(const std::shared_ptr<EventLoop>& loop);

  void setHandler(std::shared_ptr<ChannelInboundHandler> handler);
  [[nodiscard]] std::shared_ptr<ChannelInboundHandler> handler() const;

  using Channel::writeAndFlush;
  void writeAndFlush(std::vector<std::uint8_t> bytes) override;
  void read() override;
  void close() override;
  [[nodiscard]] bool isActive() const override;
  [[nodiscard]] std::shared_ptr<EventLoop> eventLoop() const override;

  // The peer sends `bytes`; fails the test on a closed channel.
  void deliverRead(std::span<const std::uint8_t> bytes);
  // A socket failure: errorCaught, then the channel closes and channelInactive follows.
  void deliverError(std::error_code error);
  // The peer ends the stream: the channel closes and channelInactive follows.
  void deliverEndOfStream();
  // The peer takes nothing more: later writes stay queued, counted against the limit.
  void stopPeerReading();

  // Each writeAndFlush on the active channel, in order.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes() const;
  // All written bytes joined.
  [[nodiscard]] std::vector<std::uint8_t> writtenBytes() const;
  // Writes made after the channel had closed, which were dropped.
  [[nodiscard]] std::size_t droppedWriteCount() const;
  [[nodiscard]] std::size_t readRequestCount() const;
  [[nodiscard]] std::size_t closeCallCount() const;
  [[nodiscard]] std::size_t inactiveEventCount() const;

private:
  explicit FakeChannel(std::weak_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

  // Marks the channel closed and posts channelInactive once; false if it already was.
  bool markClosed();
  // Posts errorCaught and then channelInactive to the loop, for a channel already marked
  // inactive.
  void failOnLoop(std::error_code error);
  std::shared_ptr<ChannelInboundHandler> requireHandler(const char* event) const;

  std::weak_ptr<EventLoop> loop_;
  mutable std::mutex mutex_;
  std::shared_ptr<ChannelInboundHandler> handler_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::size_t droppedWrites_ = 0;
  std::size_t readRequests_ = 0;
  std::size_t closeCalls_ = 0;
  std::size_t inactiveEvents_ = 0;
  bool active_ = true;
  bool peerReading_ = true;
  std::size_t queuedBytes_ = 0;
};

} // namespace velmora::platform::testing
