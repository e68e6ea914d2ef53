#pragma once

#include "platform/ByteBuffer.h"
#include "platform/ChannelInboundHandler.h"
#include "platform/EventLoop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::platform {

// One TCP connection bound to one event loop, with one inbound handler. Built by a
// ClientBootstrap and owned by shared_ptr; while the connection is open its pending
// I/O keeps it alive. Reading is continuous: bytes reach the handler as they arrive.
class Channel : public std::enable_shared_from_this<Channel> {
public:
  // Bytes a channel holds for sending, written and not yet taken by the peer. A peer that
  // stops reading would otherwise make them grow without limit; DNS needs far less.
  static constexpr std::size_t writeQueueLimit = 256 * 1024;

  virtual ~Channel() = default;

  // Queues `bytes` for sending; callable from any thread. Writes keep their order, and
  // writes queued while one is in progress go out together in one gather write. The
  // outcome is not reported to the writer: a failure reaches the handler's
  // errorCaught. Writes on an inactive channel are dropped. A write that would take the
  // queue past writeQueueLimit is dropped and fails the channel as a socket error does:
  // errorCaught (std::errc::no_buffer_space) on the loop, then the channel closes.
  virtual void writeAndFlush(std::vector<std::uint8_t> bytes) = 0;
  void writeAndFlush(ByteBuffer buffer) { writeAndFlush(buffer.takeReadableBytes()); }

  // Asks for inbound data. Reading never pauses, so this only makes sure a read is
  // pending; it never paces the handler. Callable from any thread.
  virtual void read() = 0;

  // Closes the connection (both directions); callable from any thread, harmless when
  // repeated. The handler then gets channelInactive on the loop.
  virtual void close() = 0;

  // True from connection until the channel closes. Callable from any thread.
  [[nodiscard]] virtual bool isActive() const = 0;

  [[nodiscard]] virtual std::shared_ptr<EventLoop> eventLoop() const = 0;
};

} // namespace velmora::platform
