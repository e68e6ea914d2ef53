#pragma once

#include "dnsProxy/FrameAssembler.h"
#include "dnsProxy/ProxyCounters.h"
#include "platform/ByteBuffer.h"
#include "platform/ChannelInboundHandler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::proxy {

class Flow;

// The inbound handler of a flow's upstream channel: reassembles the length-prefixed
// answers whatever the read boundaries, caps their TTLs at 10 s and hands each to the
// flow; frames too short to be a DNS message are dropped. Closes the channel once the flow is gone,
// and ends the flow when the channel fails or the upstream closes it. Every entry runs on the
// channel's loop.
class FlowChannelHandler final : public platform::ChannelInboundHandler {
public:
  // A handler serving `flow`, which it never keeps alive, counting the answers it hands on
  // in `counters`.
  [[nodiscard]] static std::shared_ptr<FlowChannelHandler>
  create(std::weak_ptr<Flow> flow,
         std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>());

  void channelRead(platform::Channel& channel, platform::ByteBuffer& data) override;
  void errorCaught(platform::Channel& channel, const std::error_code& error) override;
  void channelInactive(platform::Channel& channel) override;

  // Part of an answer has arrived and the rest has not: the channel is mid-stream.
  [[nodiscard]] bool holdsPartialAnswer() const noexcept {
    return accumulator_.readableBytes() > 0 || assembler_.expectedLength().has_value();
  }

  // Bytes held for answers not complete yet, with the room reserved for them.
  [[nodiscard]] std::size_t accumulatorCapacityForTest() const noexcept {
    return accumulator_.capacity();
  }

private:
  FlowChannelHandler(std::weak_ptr<Flow> flow, std::shared_ptr<ProxyCounters> counters)
      : flow_(std::move(flow)), counters_(std::move(counters)) {}

  // Delivers every complete answer in the accumulator, in stream order, in one write.
  void processAccumulator(platform::Channel& channel);
  // Takes the complete answers out of the accumulator into `answers`, in stream order.
  void takeCompleteAnswers(Flow& flow, platform::Channel& channel,
                           std::vector<std::vector<std::uint8_t>>& answers);

  std::weak_ptr<Flow> flow_;
  const std::shared_ptr<ProxyCounters> counters_;
  platform::ByteBuffer accumulator_;
  FrameAssembler assembler_; // holds the expected length of the answer under way
  bool failed_ = false;      // errorCaught came first: its channelInactive is no news
};

} // namespace velmora::proxy
