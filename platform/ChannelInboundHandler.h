#pragma once

#include <system_error>

namespace velmora::platform {

class ByteBuffer;
class Channel;

// Receives the inbound events of one channel, always on the channel's event loop and
// one at a time. Events are never delivered from inside a call the handler makes on
// the channel: close() from a handler is followed by channelInactive later.
//
// Order: channelRead any number of times, then, on a failure, errorCaught once, then
// channelInactive exactly once, last. The peer ending the stream shows as
// channelInactive without errorCaught.
class ChannelInboundHandler {
public:
  virtual ~ChannelInboundHandler() = default;

  // Bytes that have just arrived. The buffer belongs to the channel and is emptied
  // after the call: keep what you need.
  virtual void channelRead(Channel& channel, ByteBuffer& data) = 0;

  // A read or write failed; the channel closes itself right after this call.
  virtual void errorCaught(Channel& channel, const std::error_code& error) = 0;

  // The connection is gone: the peer ended the stream, close() was called, a failure
  // closed it, or its event loop shut down.
  virtual void channelInactive(Channel& channel) = 0;
};

} // namespace velmora::platform
