/*
 * Runs one TCP connection on an Asio event loop. Any thread may queue writes, which are gathered
 * and sent by one async_write at a time on the loop, while a single outstanding async_read_some
 * passes each chunk to the inbound handler. Every posted task and completion handler captures a
 * shared pointer to the channel, so pending work keeps it alive. Shutdown goes through
 * closeSocket, which acts once, and deliverInactive, which reports channelInactive once and then
 * drops the handler.
 */
#include "platform/AsioChannel.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <system_error>

namespace velmora::platform {

namespace {
// Enough for several DNS answers per read; larger answers arrive over several reads.
constexpr std::size_t readChunkSize = 16 * 1024;
} // namespace

std::shared_ptr<AsioChannel> AsioChannel::create(std::shared_ptr<AsioEventLoop> loop,
                                                 asio::ip::tcp::socket socket) {
  // The constructor is private so every channel is owned by a shared_ptr, which self() relies on
  // through shared_from_this.
  return std::shared_ptr<AsioChannel>(new AsioChannel(std::move(loop), std::move(socket)));
}

AsioChannel::AsioChannel(std::shared_ptr<AsioEventLoop> loop, asio::ip::tcp::socket socket)
    : loop_(std::move(loop)), socket_(std::move(socket)), readBuffer_(readChunkSize) {}

std::shared_ptr<AsioChannel> AsioChannel::self() {
  return std::static_pointer_cast<AsioChannel>(shared_from_this());
}

void AsioChannel::start(std::shared_ptr<ChannelInboundHandler> handler) {
  handler_ = std::move(handler);
  // When the loop refuses the channel, channelInactive is posted rather than called, so the
  // handler hears it only after start returns.
  if (!loop_->trackResource(self())) {
    closeSocket();
    asio::post(loop_->context(), [channel = self()] { channel->deliverInactive(); });
    return;
  }
  startRead();
}

bool AsioChannel::isActive() const {
  return active_.load(std::memory_order_acquire);
}

std::shared_ptr<EventLoop> AsioChannel::eventLoop() const {
  return loop_;
}

void AsioChannel::writeAndFlush(std::vector<std::uint8_t> bytes) {
  if (!isActive() || bytes.empty()) {
    return;
  }
  {
    const std::lock_guard lock(queueMutex_);
    if (overflowed_) {
      return;
    }
    // The limit counts bytes queued plus bytes in flight; the first overflow fails the channel
    // once with no_buffer_space, and later writes are dropped.
    if (pendingBytes_ + bytes.size() > writeQueueLimit) {
      overflowed_ = true;
      loop_->execute(
          [channel = self()] { channel->fail(std::make_error_code(std::errc::no_buffer_space)); });
      return;
    }
    pendingBytes_ += bytes.size();
    queued_.push_back(std::move(bytes));
    // Only one flush is posted per batch: three writes before the loop runs give one flush and one
    // gather write.
    if (flushPosted_) {
      return; // the flush already on its way takes these bytes too
    }
    flushPosted_ = true;
  }
  loop_->execute([channel = self()] { channel->flush(); });
}

void AsioChannel::flush() {
  // One async_write at a time; bytes queued meanwhile wait for onWritten.
  if (writing_ || closed_) {
    return; // onWritten flushes again; a closed channel sends nothing more
  }
  {
    const std::lock_guard lock(queueMutex_);
    // The buffers below point into inFlight_, which must stay untouched until onWritten.
    inFlight_.swap(queued_);
    flushPosted_ = false;
  }
  if (inFlight_.empty()) {
    return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inFlight_.size());
  for (const auto& bytes : inFlight_) {
    buffers.emplace_back(asio::buffer(bytes));
  }
  writing_ = true;
  gatherWrites_.fetch_add(1, std::memory_order_relaxed);
  asio::async_write(
      socket_, buffers,
      [channel = self()](const std::error_code& error, std::size_t) { channel->onWritten(error); });
}

void AsioChannel::onWritten(const std::error_code& error) {
  writing_ = false;
  std::size_t written = 0;
  for (const auto& bytes : inFlight_) {
    written += bytes.size();
  }
  inFlight_.clear();
  {
    const std::lock_guard lock(queueMutex_);
    // pendingBytes_ drops only on completion, so bytes in flight still count toward the limit,
    // even after an error.
    pendingBytes_ -= written;
  }
  if (error) {
    fail(error);
    return;
  }
  flush();
}

void AsioChannel::read() {
  if (loop_->inEventLoop()) {
    startRead();
  } else {
    loop_->execute([channel = self()] { channel->startRead(); });
  }
}

void AsioChannel::startRead() {
  if (reading_ || closed_) {
    return;
  }
  reading_ = true;
  readBuffer_.clear();
  const auto room = readBuffer_.prepareWrite(readChunkSize);
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [channel = self()](const std::error_code& error, std::size_t size) {
                            channel->onRead(error, size);
                          });
}

void AsioChannel::onRead(const std::error_code& error, std::size_t size) {
  reading_ = false;
  if (closed_) {
    return;
  }
  if (error == asio::error::eof) {
    closeSocket();
    deliverInactive();
    return;
  }
  if (error) {
    fail(error);
    return;
  }
  readBuffer_.commitWrite(size);
  // The handler sees the buffer only during channelRead; it is cleared afterward, so anything kept
  // must be copied.
  if (handler_) {
    handler_->channelRead(*this, readBuffer_);
  }
  readBuffer_.clear();
  startRead();
}

void AsioChannel::fail(const std::error_code& error) {
  // A closed channel sees its own aborted operations here and reports no errorCaught for them.
  if (closed_) {
    return; // our own close aborted the operation
  }
  if (handler_) {
    handler_->errorCaught(*this, error);
  }
  closeSocket();
  deliverInactive();
}

void AsioChannel::close() {
  // Cleared on the calling thread so isActive and writeAndFlush stop at once, before the loop runs
  // the close.
  active_.store(false, std::memory_order_release);
  if (!loop_->inEventLoop()) {
    loop_->execute([channel = self()] { channel->close(); });
    return;
  }
  if (closeSocket()) {
    // Later, so that a handler closing its channel is not re-entered.
    asio::post(loop_->context(), [channel = self()] { channel->deliverInactive(); });
  }
}

void AsioChannel::closeForShutdown() {
  // Unlike close, shutdown delivers channelInactive inline.
  if (closeSocket()) {
    deliverInactive();
  }
}

bool AsioChannel::closeSocket() {
  active_.store(false, std::memory_order_release);
  if (closed_) {
    return false;
  }
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
  return true;
}

void AsioChannel::deliverInactive() {
  if (inactiveDelivered_) {
    return;
  }
  inactiveDelivered_ = true;
  // Released after its last event, so a handler that holds its channel frees it.
  if (auto handler = std::move(handler_)) {
    handler->channelInactive(*this);
  }
}

} // namespace velmora::platform
