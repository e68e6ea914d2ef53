/*
 * A test channel: writes land in a list under a mutex, and the test drives reads, errors and end
 * of stream from the peer's side. Each close path goes through markClosed or failOnLoop, which
 * clear active_ under the lock. They then post the handler callbacks to the event loop with a
 * shared_ptr to the channel, so it outlives the posted task. Handlers run without the mutex held,
 * so they may call back into the channel.
 */
#include "platform/testing/FakeChannel.h"

#include <gtest/gtest.h>

namespace velmora::platform::testing {

std::shared_ptr<FakeChannel> FakeChannel::create(const std::shared_ptr<EventLoop>& loop) {
  return std::shared_ptr<FakeChannel>(new FakeChannel(loop));
}

void FakeChannel::setHandler(std::shared_ptr<ChannelInboundHandler> handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<ChannelInboundHandler> FakeChannel::handler() const {
  const std::lock_guard lock(mutex_);
  return handler_;
}

void FakeChannel::writeAndFlush(std::vector<std::uint8_t> bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (!active_) {
      ++droppedWrites_;
      return;
    }
    // While the peer reads, writes are kept without counting toward the limit. Once it stops, each
    // write adds its size, and the first one that would take queuedBytes_ past writeQueueLimit is
    // dropped and fails the channel. For example, with a limit of 100 and 60 queued, a 40-byte
    // write is kept and a 41-byte one fails.
    if (peerReading_ || queuedBytes_ + bytes.size() <= writeQueueLimit) {
      queuedBytes_ += peerReading_ ? 0 : bytes.size();
      writes_.push_back(std::move(bytes));
      return;
    }
    ++droppedWrites_;
    active_ = false; // the failure below is on its way: later writes are dropped
  }
  // Called after the lock is released, since it posts to the loop.
  failOnLoop(std::make_error_code(std::errc::no_buffer_space));
}

void FakeChannel::stopPeerReading() {
  const std::lock_guard lock(mutex_);
  peerReading_ = false;
}

void FakeChannel::failOnLoop(std::error_code error) {
  auto loop = loop_.lock();
  if (!loop) {
    ADD_FAILURE() << "FakeChannel: failed after its event loop was destroyed";
    return;
  }
  // static_pointer_cast relies on the channel being owned by a shared_ptr, which create ensures.
  loop->execute([self = std::static_pointer_cast<FakeChannel>(shared_from_this()), error] {
    if (auto handler = self->handler()) {
      handler->errorCaught(*self, error);
    }
    {
      const std::lock_guard lock(self->mutex_);
      ++self->inactiveEvents_;
    }
    // The handler is fetched again, so a setHandler made inside errorCaught applies to
    // channelInactive.
    if (auto handler = self->handler()) {
      handler->channelInactive(*self);
    }
  });
}

void FakeChannel::read() {
  const std::lock_guard lock(mutex_);
  ++readRequests_;
}

void FakeChannel::close() {
  {
    const std::lock_guard lock(mutex_);
    ++closeCalls_;
  }
  markClosed();
}

bool FakeChannel::isActive() const {
  const std::lock_guard lock(mutex_);
  return active_;
}

std::shared_ptr<EventLoop> FakeChannel::eventLoop() const {
  return loop_.lock();
}

// Only the first caller to see active_ set posts channelInactive. Later calls return false, which
// deliverEndOfStream reports as a test failure.
bool FakeChannel::markClosed() {
  {
    const std::lock_guard lock(mutex_);
    if (!active_) {
      return false;
    }
    active_ = false;
  }
  auto loop = loop_.lock();
  if (!loop) {
    ADD_FAILURE() << "FakeChannel: closed after its event loop was destroyed";
    // Returns true because the channel did become closed, even though nothing was posted.
    return true;
  }
  loop->execute([self = std::static_pointer_cast<FakeChannel>(shared_from_this())] {
    auto handler = self->handler();
    {
      const std::lock_guard lock(self->mutex_);
      ++self->inactiveEvents_;
    }
    if (handler) {
      handler->channelInactive(*self);
    }
  });
  return true;
}

std::shared_ptr<ChannelInboundHandler> FakeChannel::requireHandler(const char* event) const {
  auto current = handler();
  if (!current) {
    ADD_FAILURE() << "FakeChannel: " << event << " delivered before a handler was installed";
  }
  return current;
}

void FakeChannel::deliverRead(std::span<const std::uint8_t> bytes) {
  if (!isActive()) {
    ADD_FAILURE() << "FakeChannel: bytes delivered to a closed channel";
    return;
  }
  if (auto current = requireHandler("read")) {
    // A fresh buffer sized to the bytes is made for each call, and the handler reads it
    // synchronously.
    ByteBuffer buffer(bytes.size());
    buffer.writeBytes(bytes);
    current->channelRead(*this, buffer);
  }
}

void FakeChannel::deliverError(std::error_code error) {
  if (!isActive()) {
    ADD_FAILURE() << "FakeChannel: error delivered to a closed channel";
    return;
  }
  if (auto current = requireHandler("error")) {
    current->errorCaught(*this, error);
  }
  // markClosed runs after errorCaught, so the handler sees the error while the channel is still
  // active.
  markClosed();
}

void FakeChannel::deliverEndOfStream() {
  if (!markClosed()) {
    ADD_FAILURE() << "FakeChannel: end of stream delivered to a closed channel";
  }
}

std::vector<std::vector<std::uint8_t>> FakeChannel::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::uint8_t> FakeChannel::writtenBytes() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> joined;
  for (const auto& write : writes_) {
    joined.insert(joined.end(), write.begin(), write.end());
  }
  return joined;
}

std::size_t FakeChannel::droppedWriteCount() const {
  const std::lock_guard lock(mutex_);
  return droppedWrites_;
}

std::size_t FakeChannel::readRequestCount() const {
  const std::lock_guard lock(mutex_);
  return readRequests_;
}

std::size_t FakeChannel::closeCallCount() const {
  const std::lock_guard lock(mutex_);
  return closeCalls_;
}

std::size_t FakeChannel::inactiveEventCount() const {
  const std::lock_guard lock(mutex_);
  return inactiveEvents_;
}

} // namespace velmora::platform::testing
