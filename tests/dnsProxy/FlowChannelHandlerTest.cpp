/*
 * Checks how FlowChannelHandler turns the length-prefixed byte stream read from an upstream
 * channel into datagrams written to the client's UDP flow. The fixture wires a ManualEventLoop, a
 * FakeChannel carrying the handler, and a Flow attached to a FakeUDPFlow. A test pushes bytes with
 * deliverRead, steps the loop by hand, and then inspects the UDP writes, the captured log lines
 * and the flow's state. The cases cover arbitrary read boundaries, one write per read, frames too
 * short for a header, re-read scheduling, activity time, connection retirement, and how things end
 * when the channel or the flow goes away.
 */
#include "dnsProxy/FlowChannelHandler.h"

#include "dnsProxy/Flow.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::NWEndpoint;
using platform::testing::CapturingLogSink;
using platform::testing::FakeChannel;
using platform::testing::FakeUDPFlow;
using platform::testing::ManualEventLoop;

// An answer for example.com A: one record behind a pointer, TTL `ttl`.
// clang-format off
Bytes answerWire(std::uint16_t id, std::uint8_t ttl) {
  // The id is stored big-endian in the first two bytes. The one TTL byte sits at index 38 of the
  // 45-byte message, which the stream test below relies on.
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), // id
          0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,           // header
          0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'c', 'o', 'm', 0x00,   // QNAME
          0x00, 0x01, 0x00, 0x01,                                               // A IN
          0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, ttl,            // RR, TTL
          0x00, 0x04, 192, 0, 2, 1};                                            // RDATA
}
// clang-format on

Bytes framed(const Bytes& message) {
  // Prefixes the message with its size as two big-endian bytes, so a 45-byte answer becomes a
  // 47-byte frame starting 0x00, 0x2D.
  Bytes bytes{static_cast<std::uint8_t>(message.size() >> 8),
              static_cast<std::uint8_t>(message.size())};
  bytes.insert(bytes.end(), message.begin(), message.end());
  return bytes;
}

// `now` backs the flow's clock through the lambda below, so a test moves the flow's time just by
// assigning to it.
struct HandlerFixture : ::testing::Test {
  CapturingLogSink sink;
  std::shared_ptr<ManualEventLoop> loop = ManualEventLoop::create();
  std::shared_ptr<FakeChannel> channel = FakeChannel::create(loop);
  std::shared_ptr<FakeUDPFlow> udpFlow = FakeUDPFlow::create();
  const NWEndpoint endpoint{"192.0.2.53", 53};
  double now = 1000.0; // the flow's clock, seconds
  Flow::Clock clock = [this] { return now; };
  std::shared_ptr<Flow> flow = Flow::create(loop, 0, "", nullptr, clock);
  std::shared_ptr<FlowChannelHandler> handler = FlowChannelHandler::create(flow);

  // The handler is installed on the channel before the flow takes the channel. The log is cleared
  // last so each test sees only its own lines.
  HandlerFixture() {
    channel->setHandler(handler);
    flow->attach(udpFlow);
    flow->updateNetworkEndpoint(endpoint);
    flow->markOpened();
    flow->handle(channel);
    sink.clear();
  }

  // Flattens every write to the UDP flow, batch by batch, into one list of datagram payloads in
  // the order they were written.
  std::vector<Bytes> delivered() const {
    std::vector<Bytes> answers;
    for (const auto& batch : udpFlow->writes()) {
      for (const auto& datagram : batch) {
        answers.push_back(datagram.bytes);
      }
    }
    return answers;
  }
};

TEST_F(HandlerFixture, DeliversTheSameAnswersWhereverTheReadsSplitTheStream) {
  const Bytes short1 = answerWire(1, 200);
  const Bytes empty;            // a zero length prefix: nothing a client could use, dropped
  const Bytes stub(11, 0x5A);   // shorter than a DNS header: dropped
  const Bytes header(12, 0x5A); // a bare header: delivered unchanged
  struct Case {
    const char* what;
    std::vector<Bytes> answers;
  };
  const Case cases[] = {
      {"one answer", {short1}},
      {"two answers", {short1, answerWire(2, 5)}},
      {"three answers, one empty", {header, empty, answerWire(3, 11)}},
      {"frames too short for a header around an answer", {stub, empty, short1, stub}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream;
    std::vector<Bytes> expected;
    for (const Bytes& message : c.answers) {
      const Bytes frame = framed(message);
      stream.insert(stream.end(), frame.begin(), frame.end());
      // Messages under 12 bytes, the empty one included, are expected never to reach the client.
      if (message.size() < 12) {
        continue;
      }
      // The expected copy has its TTL byte capped at 10: answerWire(1, 200) is expected with TTL
      // 10, answerWire(2, 5) keeps 5, and answerWire(3, 11) becomes 10. A bare 12-byte header has
      // no record and is expected exactly as sent.
      Bytes clamped = message;
      if (clamped.size() > 12) {
        clamped[38] = std::min<std::uint8_t>(clamped[38], 10);
      }
      expected.push_back(clamped);
    }
    // Every way of cutting the stream into up to three reads.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
      // With n stream bytes this tries (n + 1)(n + 2) / 2 splits, e.g. 1176 for the single 47-byte
      // answer. Empty reads at the start, middle and end are included.
      for (std::size_t second = first; second <= stream.size(); ++second) {
        SCOPED_TRACE("reads end at " + std::to_string(first) + " and " + std::to_string(second));
        // Everything the reads touch is rebuilt for each split, so writes from an earlier split
        // never reach delivered(), which reads the reassigned udpFlow member.
        udpFlow = FakeUDPFlow::create();
        flow = Flow::create(loop, 0, "", nullptr, clock);
        flow->attach(udpFlow);
        flow->updateNetworkEndpoint(endpoint);
        flow->markOpened();
        channel = FakeChannel::create(loop);
        channel->setHandler(FlowChannelHandler::create(flow));
        const std::span<const std::uint8_t> all(stream);
        channel->deliverRead(all.first(first));
        channel->deliverRead(all.subspan(first, second - first));
        channel->deliverRead(all.subspan(second));
        ASSERT_EQ(delivered(), expected);
      }
    }
  }
}

TEST_F(HandlerFixture, AnswersCompletedByOneReadLeaveInOneWrite) {
  Bytes stream;
  for (const int id : {1, 2, 3}) {
    const Bytes frame = framed(answerWire(static_cast<std::uint16_t>(id), 5));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::span<const std::uint8_t> all(stream);
  // The first read completes two answers and starts the third; the second read ends it.
  const std::size_t cut = stream.size() - 3;
  // The stream is 141 bytes and the cut is at 138. The first read carries two whole frames and 44
  // of the third frame's 47 bytes, so it must yield one write of two datagrams.
  channel->deliverRead(all.first(cut));
  ASSERT_EQ(udpFlow->writes().size(), 1u);
  EXPECT_EQ(udpFlow->writes()[0].size(), 2u);

  // One of the last three bytes is not enough to finish the third answer.
  channel->deliverRead(all.subspan(cut, 1));
  EXPECT_EQ(udpFlow->writes().size(), 1u) << "a read that completes nothing writes nothing";
  channel->deliverRead(all.subspan(cut + 1));
  ASSERT_EQ(udpFlow->writes().size(), 2u);
  EXPECT_EQ(udpFlow->writes()[1].size(), 1u);
}

TEST_F(HandlerFixture, DropsAFrameShorterThanAHeaderWithAnErrorLineAndReadsOn) {
  // A zero length prefix comes first, then a full answer with id 1, all in one read.
  Bytes stream = framed(Bytes{});
  const Bytes answer = framed(answerWire(1, 1));
  stream.insert(stream.end(), answer.begin(), answer.end());
  channel->deliverRead(stream);
  ASSERT_EQ(delivered().size(), 1u);
  // Byte 1 is the id's low byte, so this is the answer that followed the dropped frame.
  EXPECT_EQ(delivered()[0][1], 1);
  std::vector<std::string> errors;
  for (const auto& entry : sink.entries()) {
    if (entry.level == platform::LogLevel::error) {
      errors.push_back(entry.message);
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "FlowChannelHandler: upstream frame of 0 bytes is shorter than a DNS "
                        "header → dropped"}));
  // The dropped frame neither closes the channel nor puts the flow into readError.
  EXPECT_TRUE(channel->isActive());
  EXPECT_NE(flow->state(), Flow::State::readError);
}

TEST_F(HandlerFixture, ReportsEachStepOfAPrefixArrivingByteByByte) {
  const Bytes frame = framed(answerWire(1, 1));
  // One byte of the two-byte prefix: the handler reports that it is still waiting for the prefix.
  channel->deliverRead(std::span(frame).first(1));
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{
                                 "⚠️ FlowChannelHandler: channelRead ⚠️",
                                 "⚠️ FlowChannelHandler: waiting for length prefix ⚠️"}));
  sink.clear();
  // The second byte completes the prefix, 45, while no body byte has arrived yet.
  channel->deliverRead(std::span(frame).subspan(1, 1));
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{"⚠️ FlowChannelHandler: channelRead ⚠️",
                                      "✅ FlowChannelHandler: length prefix received ✅",
                                      "⚠️ FlowChannelHandler: waiting for body bytes ⚠️"}));
  sink.clear();
  channel->deliverRead(std::span(frame).subspan(2));
  EXPECT_TRUE(sink.contains("✅ FlowChannelHandler: complete response → client ✅"));
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(HandlerFixture, SchedulesOneReReadWhenTheBufferRunsDry) {
  Bytes two = framed(answerWire(1, 1));
  const Bytes second = framed(answerWire(2, 1));
  two.insert(two.end(), second.begin(), second.end());
  // Taken as a baseline, so only read requests made after this point count.
  const auto readsBefore = channel->readRequestCount();

  channel->deliverRead(two);
  EXPECT_EQ(delivered().size(), 2u);
  // Two whole frames leave nothing buffered. Once loop time passes, exactly one more read request
  // is expected.
  loop->advance(2s);
  EXPECT_EQ(channel->readRequestCount(), readsBefore + 1);

  // An answer followed by the first byte of the next prefix: nothing to re-read for.
  Bytes partial = framed(answerWire(3, 1));
  // One zero byte starts the next length prefix, so the buffer is not empty and no task may be
  // left on the loop.
  partial.push_back(0x00);
  sink.clear();
  channel->deliverRead(partial);
  EXPECT_TRUE(sink.contains("⚠️ FlowChannelHandler: waiting for length prefix ⚠️"));
  EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

TEST_F(HandlerFixture, RefreshesTheFlowsLastActivity) {
  now += 7;
  // A single byte, only half a prefix, still stamps the flow's activity with the clock value 1000
  // + 7.
  channel->deliverRead(Bytes{0x00});
  EXPECT_EQ(flow->lastActivityTime(), 1007.0);
}

TEST_F(HandlerFixture, RetiresTheConnectionAnAnswerBelongsTo) {
  // A bare 12-byte query with id 0x1234. Sending it through the flow records one connection, and
  // an answer carrying the same id in its first two bytes is expected to remove it.
  const Bytes query{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  flow->sendPackets({query}, channel);
  ASSERT_EQ(flow->connectionCountForTest(), 1u);
  channel->deliverRead(framed(answerWire(0x1234, 1)));
  EXPECT_EQ(flow->connectionCountForTest(), 0u);
}

TEST_F(HandlerFixture, ClosesTheChannelOnceTheFlowIsGone) {
  // Bytes already in flight when the flow went away: the handler drops them and closes.
  const auto orphan = FakeChannel::create(loop);
  // The handler gets an empty weak_ptr, so the read has no flow to deliver to and must close the
  // channel once.
  orphan->setHandler(FlowChannelHandler::create(std::weak_ptr<Flow>{}));
  orphan->deliverRead(framed(answerWire(1, 1)));
  EXPECT_EQ(orphan->closeCallCount(), 1u);
  loop->runPending(); // channelInactive finds no flow either

  // The flow itself closes its channel as it goes, without waiting for bytes.
  flow.reset();
  // Dropping the fixture's reference to the flow is expected to close the fixture's channel
  // exactly once and write nothing to the client.
  EXPECT_EQ(channel->closeCallCount(), 1u);
  EXPECT_TRUE(udpFlow->writes().empty());
  loop->runPending();
}

TEST_F(HandlerFixture, AChannelErrorEndsTheClientsFlowAtOnce) {
  std::size_t told = 0;
  flow->setOnUpstreamClosed([&told](const auto&) { ++told; });
  // A reset on the channel must reach the flow's upstream-closed callback once the loop runs. The
  // log shows the handler's error line followed by the flow scheduling its own close.
  channel->deliverError(std::make_error_code(std::errc::connection_reset));
  loop->runPending();
  EXPECT_EQ(flow->state(), Flow::State::readError);
  EXPECT_EQ(told, 1u) << "the client's flow is closed now, not 5 s later";
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{"🆘 FlowChannelHandler: error → close flow 🆘",
                                      "⚠️ " + flow->logPrefix() +
                                          " invalidate: scheduling close in 5s ⚠️"}));
  EXPECT_EQ(channel->closeCallCount(), 1u);
}

TEST_F(HandlerFixture, AnUpstreamThatStopsReadingEndsTheFlowOnceTheWriteQueueIsFull) {
  // A query of about 250 bytes: four 60-letter labels.
  Bytes query{0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // 12 header bytes, then four labels of one length byte plus 60 letters (244 bytes), then 5
  // closing bytes: 261 bytes per query.
  for (int label = 0; label < 4; ++label) {
    query.push_back(60);
    query.insert(query.end(), 60, 'a');
  }
  query.insert(query.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  // From here the fake peer accepts no more bytes, so writes can only pile up in the channel's
  // queue.
  channel->stopPeerReading();
  // About 500 KB in all, twice what a channel may hold.
  for (int batch = 0; batch < 20 && channel->isActive(); ++batch) {
    // 100 copies per batch is over 26 KB. The loop stops as soon as the channel goes inactive.
    flow->sendPackets(std::vector<Bytes>(100, query), channel);
  }
  loop->runPending();
  EXPECT_FALSE(channel->isActive());
  // Whatever the channel accepted before closing stays within its queue limit.
  EXPECT_LE(channel->writtenBytes().size(), platform::Channel::writeQueueLimit);
  EXPECT_TRUE(sink.contains("🆘 FlowChannelHandler: error → close flow 🆘"));
  EXPECT_EQ(flow->state(), Flow::State::readError);
}

TEST_F(HandlerFixture, AnUpstreamCloseEndsTheFlowAtOnce) {
  std::size_t told = 0;
  flow->setOnUpstreamClosed([&told](const auto&) { ++told; });
  channel->deliverEndOfStream();
  loop->runPending();
  EXPECT_EQ(flow->state(), Flow::State::readError);
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(
      sink.contains("⚠️ " + flow->logPrefix() + " upstream closed → close flow ⚠️"));
}

TEST_F(HandlerFixture, HoldsOnlyTheUnfinishedAnswer) {
  // A long-lived connection: 2,000 answers in 7-byte reads. Without dropping consumed
  // bytes the accumulator would hold all ~90 KB.
  Bytes stream;
  // 2000 frames of 47 bytes make 94,000 bytes, sent in 13,429 reads, the last only 4 bytes long.
  for (std::uint16_t id = 0; id < 2000; ++id) {
    const Bytes frame = framed(answerWire(id, 1));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::span<const std::uint8_t> all(stream);
  for (std::size_t offset = 0; offset < all.size(); offset += 7) {
    channel->deliverRead(all.subspan(offset, std::min<std::size_t>(7, all.size() - offset)));
  }
  EXPECT_EQ(delivered().size(), 2000u);
  // Consumed bytes must be released as answers complete, keeping the buffer's capacity at 256
  // bytes or less, about five frames.
  EXPECT_LE(handler->accumulatorCapacityForTest(), 256u);
}

} // namespace
} // namespace velmora::proxy
