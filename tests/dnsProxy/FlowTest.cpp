/*
 * Drives one Flow through its lifecycle on a manual event loop, with a fake upstream channel and a
 * fake system UDP flow, and checks its state, its log lines and what the fakes saw. The fixture's
 * open() runs attach, endpoint, markOpened and handle in that order, and most tests need that
 * before they send. Queries go out through sendPackets as one connection each. Answers retire
 * those connections through retireAnsweredConnection, or are written to the system side by
 * sendResponseToSystem. Timeouts, re-reads and the close after invalidate are all loop tasks, so
 * tests advance virtual time to fire them and count what is still pending; the flow's own clock is
 * separate and reads the fixture's now field.
 */
#include "dnsProxy/Flow.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::FlowError;
using platform::NWEndpoint;
using platform::testing::CapturingLogSink;
using platform::testing::FakeChannel;
using platform::testing::FakeUDPFlow;
using platform::testing::ManualEventLoop;

// A bare query header with message id `id`.
Bytes query(std::uint16_t id) {
  // The id goes out big-endian in the first two bytes and the other ten bytes are fixed, so every
  // query is 12 bytes long.
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          0x01,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0};
}

// A bare answer header with message id `id`.
Bytes answer(std::uint16_t id) {
  // Same 12-byte layout and big-endian id as query(), so answer(n) pairs with query(n) in the
  // retirement tests; only the two bytes after the id differ.
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          0x81,
          0x80,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0};
}

// Each test gets a fresh loop, fresh fakes and a fresh flow; the flow's destroy callback only
// counts calls in destroyed, so tests can see how many close steps reached it.
struct FlowFixture : ::testing::Test {
  CapturingLogSink sink;
  std::shared_ptr<ManualEventLoop> loop = ManualEventLoop::create();
  std::shared_ptr<FakeChannel> channel = FakeChannel::create(loop);
  std::shared_ptr<FakeUDPFlow> udpFlow = FakeUDPFlow::create();
  // The system-side endpoint that every answer written through udpFlow is expected to carry.
  const NWEndpoint endpoint{"192.0.2.53", 53};
  int destroyed = 0;
  // Kept apart from the loop's virtual time: advancing the loop leaves this alone, so the flow's
  // clock moves only when a test edits now.
  double now = 1000.0; // the flow's clock, seconds
  // Captures this, so the flow reads the current value of now on each call rather than a copy
  // taken at creation.
  Flow::Clock clock = [this] { return now; };
  // Created during fixture construction, so the init line is already in sink when a test body
  // starts, and tests that check other lines clear sink first.
  std::shared_ptr<Flow> flow = Flow::create(
      loop, 7, "2001:db8::53", [this](const auto&) { ++destroyed; }, clock);

  // Attached, opened, given its endpoint and connected.
  void open() {
    flow->attach(udpFlow);
    flow->updateNetworkEndpoint(endpoint);
    flow->markOpened();
    // handle comes last because it is what moves the state to opened and asks the channel for the
    // first read.
    flow->handle(channel);
  }
  // Builds an expected log line as marker, then the flow's log prefix, then text; markers carry
  // their trailing space and texts carry their leading one.
  std::string line(std::string_view marker, std::string_view text) const {
    return std::string(marker) + flow->logPrefix() + std::string(text);
  }
};

// The only line logged at creation has no flow prefix, and lastActivityTime starts at the clock's
// value at that moment, 1000.
TEST_F(FlowFixture, StartsFreshWithARandomIdentity) {
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"✅ FLOW init ✅"});
  // The id is random and may be negative: "Flow@-42" as well as "Flow@42".
  EXPECT_EQ(flow->logPrefix(), "Flow@" + std::to_string(flow->id()));
  // A second flow, built with empty arguments and no destroy callback, gets a different id.
  EXPECT_NE(Flow::create(loop, 0, "", nullptr, clock)->id(), flow->id());
  EXPECT_EQ(flow->state(), Flow::State::fresh);
  EXPECT_FALSE(flow->isFlowOpened());
  EXPECT_EQ(flow->lastActivityTime(), 1000.0);
}

TEST_F(FlowFixture, HandleMarksTheFlowOpenedAndAsksForARead) {
  // Moving the clock by 42 before open shows that handle stamps lastActivityTime with the current
  // time, 1042, instead of keeping the creation time.
  now += 42;
  sink.clear();
  open();
  EXPECT_EQ(flow->state(), Flow::State::opened);
  EXPECT_EQ(channel->readRequestCount(), 1u);
  EXPECT_EQ(flow->lastActivityTime(), 1042.0);
  // attach, updateNetworkEndpoint and handle each log one line, in call order; markOpened logs
  // nothing.
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{line("✅ ", " attach udpFlow OK ✅"),
                                      line("✅ ", " updateNetworkEndpoint ✅"),
                                      line("✅ ", " handle: channel ready, triggering read ✅")}));
}

TEST_F(FlowFixture, SendsABatchAsOneConnectionPerDatagramInOrder) {
  open();
  // Each datagram becomes its own connection and its own channel write, in batch order.
  flow->sendPackets({query(1), query(2), query(3)}, channel);

  const auto writes = channel->writes();
  ASSERT_EQ(writes.size(), 3u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // The ids are 1, 2 and 3; their low byte shows at index 3 of each write, two bytes later than
    // query() placed it.
    EXPECT_EQ(writes[i][3], i + 1) << "the queries' ids, in datagram order";
  }
  EXPECT_EQ(flow->connectionCountForTest(), 3u);
  const auto messages = sink.messages();
  std::vector<std::string> connectionLines;
  for (const auto& message : messages) {
    // Keeps only the per-connection send lines, which carry the connection's own prefix instead of
    // the flow's.
    if (message.ends_with(" sendPacket")) {
      connectionLines.push_back(message);
    }
  }
  ASSERT_EQ(connectionLines.size(), 3u);
  // Parses the number that follows "Connection@" in the first line; stoll stops at the space
  // before "sendPacket".
  const auto firstId = std::stoll(connectionLines[0].substr(std::string("Connection@").size()));
  // Connections from one batch take consecutive ids, so the lines read firstId, firstId+1 and
  // firstId+2.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(connectionLines[i],
              "Connection@" + std::to_string(firstId + static_cast<long long>(i)) + " sendPacket");
  }

  // No answer ever arrives, so after the 5-second deadline all three connections are gone and the
  // flow has logged one onError per connection.
  loop->advance(5s);
  EXPECT_EQ(flow->connectionCountForTest(), 0u);
  const auto after = sink.messages();
  EXPECT_EQ(std::count(after.begin(), after.end(), line("🆘 ", " onError 🆘")), 3);
}

TEST_F(FlowFixture, AQueryThatCannotBeTaggedIsAnsweredFormerrAndNeverForwarded) {
  open();
  // Its question's name promises 5 bytes that never come.
  Bytes untaggable = query(1);
  untaggable[5] = 1;
  untaggable.push_back(5);
  // The untaggable query appears twice to show that each copy gets its own error answer, while the
  // good query between them is still forwarded.
  flow->sendPackets({untaggable, query(2), untaggable}, channel);

  ASSERT_EQ(channel->writes().size(), 1u) << "only the query that could be tagged";
  EXPECT_EQ(channel->writes()[0][3], 2);
  EXPECT_EQ(flow->connectionCountForTest(), 1u);
  // Both error answers are gathered into a single system write, each addressed to the fixture's
  // endpoint; the expected bytes keep the query's id 1 in the first two bytes.
  ASSERT_EQ(udpFlow->writes().size(), 1u) << "both answers in one write";
  const auto answers = udpFlow->writes()[0];
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.endpoint, endpoint);
    EXPECT_EQ(answer.bytes, (Bytes{0, 1, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0})) << "FORMERR";
  }
}

TEST_F(FlowFixture, AnEmptyBatchWritesNothingButItsLines) {
  open();
  sink.clear();
  // Even with nothing to send, the entry line and the connections-created line are still logged.
  flow->sendPackets({}, channel);
  EXPECT_TRUE(channel->writes().empty());
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{line("✅ ", " sendPackets ✅"),
                                                       line("✅ ", " connections created ✅")}));
}

TEST_F(FlowFixture, ABatchFromAnotherThreadIsSentOnTheLoop) {
  open();
  // Off the loop thread the batch is posted instead of run, so nothing is written until runPending
  // executes it.
  loop->setInEventLoop(false);
  flow->sendPackets({query(1)}, channel);
  EXPECT_TRUE(channel->writes().empty());
  loop->runPending();
  EXPECT_EQ(channel->writes().size(), 1u);
}

TEST_F(FlowFixture, AnAnswerRetiresTheConnectionThatAskedForIt) {
  open();
  // query(2) is sent twice, so one answer with id 2 retires only one of those two connections,
  // leaving query(1) and the other query(2) waiting.
  flow->sendPackets({query(1), query(2), query(2)}, channel);
  flow->retireAnsweredConnection(answer(2));
  flow->retireAnsweredConnection(answer(9)); // nobody asked: nothing retired
  EXPECT_EQ(flow->connectionCountForTest(), 2u);
  sink.clear();

  loop->advance(5s);
  const auto messages = sink.messages();
  const auto timeouts = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
    return m.ends_with(": no answer from upstream (timeout) 🆘");
  });
  EXPECT_EQ(timeouts, 2) << "only the unanswered queries time out";
}

TEST_F(FlowFixture, EachQueryTimesOutFiveSecondsAfterItWasSent) {
  open();
  // Timeline: query 1 leaves at 0s with its deadline at 5s, and queries 2 and 3 leave at 2s with
  // their deadlines at 7s.
  flow->sendPackets({query(1)}, channel);
  loop->advance(2s);
  flow->sendPackets({query(2), query(3)}, channel);
  EXPECT_EQ(loop->pendingTaskCount(), 1u) << "one task serves every deadline";
  sink.clear();

  // At 5s minus 1ns nothing has expired and nothing is logged; the next nanosecond lands exactly
  // on query 1's deadline.
  loop->advance(3s - 1ns);
  EXPECT_EQ(flow->connectionCountForTest(), 3u);
  EXPECT_TRUE(sink.messages().empty());
  loop->advance(1ns);
  EXPECT_EQ(flow->connectionCountForTest(), 2u);
  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 3u);
  // The connection's prefix is everything before the first colon of the timeout line; the three
  // lines are that timeout, the flow's onError, then the connection's errorCase.
  const auto prefix = messages[0].substr(0, messages[0].find(':'));
  EXPECT_TRUE(prefix.starts_with("🆘Connection@")) << prefix;
  EXPECT_EQ(messages,
            (std::vector<std::string>{prefix + ": no answer from upstream (timeout) 🆘",
                                      line("🆘 ", " onError 🆘"), prefix + ": errorCase🆘"}));

  // Up to 7s minus 1ns the other two queries still wait; at 7s both expire together and, with no
  // deadline left, the timer task is not re-armed.
  loop->advance(2s - 1ns);
  EXPECT_EQ(flow->connectionCountForTest(), 2u);
  loop->advance(1ns);
  EXPECT_EQ(flow->connectionCountForTest(), 0u);
  EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

TEST_F(FlowFixture, AnsweredQueriesNeverTimeOut) {
  open();
  flow->sendPackets({query(1), query(2)}, channel);
  // Answers can retire connections in any order, here the reverse of the sending order.
  flow->retireAnsweredConnection(answer(2));
  flow->retireAnsweredConnection(answer(1));
  sink.clear();

  loop->advance(10s);
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(loop->pendingTaskCount(), 0u) << "nothing left to wait for: not re-armed";
}

TEST_F(FlowFixture, WritesTheAnswersItIsGivenInOneWrite) {
  open();
  sink.clear();
  // Two calls give two system writes, each holding that call's answers paired with the endpoint.
  flow->sendResponseToSystem({answer(1), answer(2)});
  flow->sendResponseToSystem({answer(3)});

  const auto writes = udpFlow->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (platform::DatagramBatch{{answer(1), endpoint}, {answer(2), endpoint}}));
  EXPECT_EQ(writes[1], (platform::DatagramBatch{{answer(3), endpoint}}));
  // Each answer logs these three lines while it is prepared, and each call logs one completion
  // after all its answers: the first call's 2 answers give 6 lines then 1, and the next call gives
  // 3 lines then 1.
  const std::vector<std::string> prepared{line("✅ ", " sendResponseToSystem ✅"),
                                          line("⚠️ ", " data preview ⚠️"),
                                          line("✅ ", " endpoint ready")};
  const std::string written = line("✅ ", " writeDatagrams OK ✅");
  std::vector<std::string> expected = prepared;
  expected.insert(expected.end(), prepared.begin(), prepared.end());
  expected.push_back(written); // one write, one completion
  expected.insert(expected.end(), prepared.begin(), prepared.end());
  expected.push_back(written);
  EXPECT_EQ(sink.messages(), expected);

  sink.clear();
  // With the fake's writes failing, the completion reports the error instead of OK.
  udpFlow->failWrites(FlowError{5, "broken"});
  flow->sendResponseToSystem({answer(4)});
  EXPECT_TRUE(sink.contains(line("🆘 ", " writeDatagrams error 🆘")));
}

TEST_F(FlowFixture, DropsAnAnswerItCannotDeliver) {
  struct Case {
    const char* what;
    bool attach;
    bool opened;
    bool withEndpoint;
    const char* dropLine;
  };
  // Each case leaves out exactly one of attach, markOpened and the endpoint, and expects only the
  // matching drop line, with nothing written.
  const Case cases[] = {
      {"no system flow", false, true, true, " sendResponseToSystem: udpFlow is nil 🆘"},
      {"not opened yet", true, false, true, " sendResponseToSystem: flow is not opened yet 🆘"},
      {"no endpoint", true, true, false, " sendResponseToSystem: networkEndpoint is nil 🆘"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto system = FakeUDPFlow::create();
    // A separate flow per case, so the setup of an earlier case cannot satisfy a later one; this
    // flow has no destroy callback.
    auto subject = Flow::create(loop, 0, "", nullptr, clock);
    if (c.attach) {
      subject->attach(system);
    }
    if (c.withEndpoint) {
      subject->updateNetworkEndpoint(endpoint);
    }
    if (c.opened) {
      subject->markOpened();
    }
    // Clearing after setup leaves only what sendResponseToSystem itself logs.
    sink.clear();
    subject->sendResponseToSystem({answer(1)});
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"🆘 " + subject->logPrefix() + c.dropLine});
    EXPECT_TRUE(system->writes().empty());
  }
}

TEST_F(FlowFixture, ClosesFiveSecondsAfterInvalidate) {
  open();
  sink.clear();
  // invalidate only schedules the close; the flow keeps working until the 5-second task runs.
  flow->invalidate();
  EXPECT_EQ(sink.messages(), std::vector<std::string>{
                                 line("⚠️ ", " invalidate: scheduling close in 5s ⚠️")});

  loop->advance(5s - 1ns);
  // At 5s minus 1ns the system flow is still attached, so this answer is written.
  flow->sendResponseToSystem({answer(1)});
  EXPECT_EQ(udpFlow->writes().size(), 1u) << "answers before the close step are still written";
  EXPECT_EQ(destroyed, 0);

  sink.clear();
  loop->advance(1ns);
  // The close step closes both directions of the system flow with no error, sets the closed state
  // and calls the destroy callback once.
  EXPECT_EQ(sink.messages(),
            std::vector<std::string>{line("⚠️ ", " invalidate: closing ⚠️")});
  EXPECT_EQ(flow->state(), Flow::State::closed);
  EXPECT_TRUE(udpFlow->isReadClosed());
  EXPECT_TRUE(udpFlow->isWriteClosed());
  EXPECT_EQ(udpFlow->readCloses()[0].error, std::nullopt);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(channel->closeCallCount(), 0u) << "the flow never closes its upstream channel";

  sink.clear();
  // After closing, the flow no longer holds its system flow, so later answers take the nil drop
  // path.
  flow->sendResponseToSystem({answer(2)});
  EXPECT_EQ(sink.messages(),
            std::vector<std::string>{line("🆘 ", " sendResponseToSystem: udpFlow is nil 🆘")});
}

TEST_F(FlowFixture, EachInvalidateRunsItsOwnCloseStep) {
  // Without open(), each invalidate still schedules its own close step, and both reach the destroy
  // callback although nothing is attached.
  flow->invalidate();
  flow->invalidate();
  loop->advance(5s);
  EXPECT_EQ(destroyed, 2) << "the second close step runs with no system flow left";
}

TEST_F(FlowFixture, ReReadsTwoSecondsLaterOncePerBurst) {
  open();
  const auto readsBefore = channel->readRequestCount();
  // The second call in the same burst adds no read; the single read fires exactly 2s after the
  // first call.
  flow->initRereading(channel);
  flow->initRereading(channel);
  loop->advance(2s - 1ns);
  EXPECT_EQ(channel->readRequestCount(), readsBefore);
  sink.clear();
  loop->advance(1ns);
  EXPECT_EQ(channel->readRequestCount(), readsBefore + 1);
  EXPECT_EQ(sink.messages(),
            std::vector<std::string>{line("⚠️ ", " initRereading: channel.read() ⚠️")});

  // Once the burst's read has fired, a new call schedules another one.
  flow->initRereading(channel);
  loop->advance(2s);
  EXPECT_EQ(channel->readRequestCount(), readsBefore + 2) << "a new burst schedules again";
}

TEST_F(FlowFixture, UpstreamCloseEndsTheFlowAndTellsTheProvider) {
  std::vector<std::int64_t> told;
  // The callback receives the flow itself; recording its id shows which flow was reported.
  flow->setOnUpstreamClosed([&told](const std::shared_ptr<Flow>& f) { told.push_back(f->id()); });
  open();
  // An upstream close sets readError, tells the callback once and goes through invalidate's
  // 5-second close.
  flow->upstreamClosed();
  EXPECT_EQ(flow->state(), Flow::State::readError);
  EXPECT_EQ(told, std::vector{flow->id()});
  EXPECT_TRUE(sink.contains(line("⚠️ ", " invalidate: scheduling close in 5s ⚠️")));

  flow->upstreamClosed(); // already ending
  EXPECT_EQ(told.size(), 1u);
  // The close step still reaches destroy exactly once, since the second call scheduled nothing
  // more.
  loop->advance(5s);
  EXPECT_EQ(destroyed, 1);
}

// An upstream that stops reading but whose socket buffers take everything never fills the
// channel's write queue; the unanswered queries are what show it.
TEST_F(FlowFixture, TooManyUnansweredQueriesEndTheFlowAndItsChannel) {
  std::vector<std::int64_t> told;
  flow->setOnUpstreamClosed([&told](const std::shared_ptr<Flow>& f) { told.push_back(f->id()); });
  open();
  std::vector<Bytes> batch;
  // Ids 0 through maximumPendingQueries-1 fill the limit exactly in one batch, and every one of
  // them is sent.
  for (std::size_t id = 0; id < Flow::maximumPendingQueries; ++id) {
    batch.push_back(query(static_cast<std::uint16_t>(id)));
  }
  flow->sendPackets(batch, channel);
  EXPECT_TRUE(told.empty()) << "exactly the limit still waits";
  EXPECT_EQ(channel->writes().size(), Flow::maximumPendingQueries);

  // One query past the limit ends the flow instead: the callback is told, the state becomes
  // readError, the channel is made inactive and the extra query is not written.
  flow->sendPackets({query(1)}, channel);
  EXPECT_EQ(told, std::vector{flow->id()});
  EXPECT_EQ(flow->state(), Flow::State::readError);
  EXPECT_FALSE(channel->isActive());
  EXPECT_EQ(channel->writes().size(), Flow::maximumPendingQueries) << "nothing more was sent";
}

TEST_F(FlowFixture, WorkLeftBehindByADestroyedFlowDoesNothing) {
  open();
  // Leaves a query timeout, a re-read and a close step pending before the only shared_ptr to the
  // flow is dropped.
  flow->sendPackets({query(1)}, channel);
  flow->initRereading(channel);
  flow->invalidate();
  const auto readsBefore = channel->readRequestCount();
  // Resetting the fixture's pointer destroys the flow, so every pending task finds it gone.
  flow.reset();
  sink.clear();

  EXPECT_EQ(loop->advance(10s), 4u)
      << "timer, re-read and close step fire, and the closed channel reports inactive";
  // None of the leftover tasks logs, reads, calls destroy or closes the system flow.
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(channel->readRequestCount(), readsBefore);
  EXPECT_FALSE(udpFlow->isReadClosed());
}

} // namespace
} // namespace velmora::proxy
