#include "dnsProxy/FlowChannelHandler.h"

#include "dnsProxy/Flow.h"
#include "dnsProxy/LogLine.h"
#include "dnsProxy/ProxyNotice.h"
#include "dnsProxy/TtlClamp.h"
#include "dnsProxy/dns/Wire.h"
#include "platform/Channel.h"

namespace velmora::proxy {
namespace {

void noteShortFrame(std::size_t size) {
  writeNotice(platform::LogLevel::error, "FlowChannelHandler: upstream frame of " +
                                             std::to_string(size) +
                                             " bytes is shorter than a DNS header → dropped");
}

} // namespace

std::shared_ptr<FlowChannelHandler>
FlowChannelHandler::create(std::weak_ptr<Flow> flow, std::shared_ptr<ProxyCounters> counters) {
  return std::shared_ptr<FlowChannelHandler>(
      new FlowChannelHandler(std::move(flow), std::move(counters)));
}

void FlowChannelHandler::channelRead(platform::Channel& channel, platform::ByteBuffer& data) {
  const auto flow = flow_.lock();
  if (!flow) {
    channel.close();
    return;
  }
  logLine("⚠️ FlowChannelHandler: channelRead ⚠️");
  flow->noteActivity();
  // Consumed bytes are dropped before appending, so the accumulator holds at most the
  // unfinished answer and this read, not everything the connection ever carried.
  accumulator_.discardReadBytes();
  accumulator_.writeBytes(data.readableSpan());
  processAccumulator(channel);
}

void FlowChannelHandler::processAccumulator(platform::Channel& channel) {
  const auto flow = flow_.lock();
  if (!flow) {
    channel.close();
    return;
  }
  std::vector<std::vector<std::uint8_t>> answers;
  takeCompleteAnswers(*flow, channel, answers);
  if (!answers.empty()) {
    counters_->add(ProxyCounter::answersReturned, static_cast<std::int64_t>(answers.size()));
    flow->sendResponseToSystem(std::move(answers));
  }
}

void FlowChannelHandler::takeCompleteAnswers(Flow& flow, platform::Channel& channel,
                                             std::vector<std::vector<std::uint8_t>>& answers) {
  for (;;) {
    const auto step = assembler_.step(accumulator_.readableSpan());
    switch (step.status) {
    case FrameAssembler::Status::awaitingPrefix:
      logLine("⚠️ FlowChannelHandler: waiting for length prefix ⚠️");
      return;
    case FrameAssembler::Status::prefixReceived:
      (void)accumulator_.skipBytes(step.consumed);
      logLine("✅ FlowChannelHandler: length prefix received ✅");
      break;
    case FrameAssembler::Status::awaitingBody:
      logLine("⚠️ FlowChannelHandler: waiting for body bytes ⚠️");
      return;
    case FrameAssembler::Status::frameComplete: {
      // Shorter than a header is no DNS message a client could use; an empty datagram would
      // even read as silence.
      if (step.frame.size() < dns::headerSize) {
        noteShortFrame(step.frame.size());
      } else {
        std::vector<std::uint8_t> answer(step.frame.begin(), step.frame.end());
        clampTTL(answer, maxAnswerTTL);
        logLine("✅ FlowChannelHandler: complete response → client ✅");
        flow.retireAnsweredConnection(answer);
        answers.push_back(std::move(answer));
      }
      (void)accumulator_.skipBytes(step.consumed);
      if (accumulator_.readableBytes() == 0) {
        flow.initRereading(channel.shared_from_this());
        return;
      }
      break;
    }
    }
  }
}

void FlowChannelHandler::errorCaught(platform::Channel& channel, const std::error_code&) {
  failed_ = true;
  logLine("🆘 FlowChannelHandler: error → close flow 🆘");
  // Ends the client's flow at once, as an end of stream does: its next query opens a new
  // flow instead of going into the broken connection.
  if (const auto flow = flow_.lock()) {
    flow->upstreamFailed();
  }
  channel.close();
}

void FlowChannelHandler::channelInactive(platform::Channel&) {
  if (failed_) {
    return;
  }
  // The upstream ended the stream: later queries on this channel would go unanswered.
  const auto flow = flow_.lock();
  if (!flow) {
    return;
  }
  flow->upstreamClosed();
}

} // namespace velmora::proxy
