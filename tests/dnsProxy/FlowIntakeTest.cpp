/*
 * Drives FlowIntake, which reads datagram batches from a client UDP flow, screens them and
 * forwards clean queries upstream. It moves through the phases opening, firstBatch, connecting,
 * forwarding and closed. Fakes script every outside event: FakeUDPFlow queues reads, FakeConnector
 * scripts connection results, and the manual executor and event loop run only when settle() drains
 * them. Each test scripts its events, starts the intake, settles, and checks the phase, flow
 * state, log lines, writes on both sides and the registry. Table tests call startOver() between
 * rows and use expectEnded() to check that both directions of the client flow closed and the flow
 * left the registry.
 */
#include "dnsProxy/FlowIntake.h"

#include "dnsProxy/FlowChannelHandler.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeClientBootstrap.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"
#include "platform/testing/ManualTaskExecutor.h"
#include "tests/dnsProxy/ClientQueries.h"

#include <functional>
#include <gtest/gtest.h>
#include <system_error>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using platform::DatagramBatch;
using platform::FlowError;
using platform::NWEndpoint;
using platform::testing::CapturingLogSink;
using platform::testing::FakeConnector;
using platform::testing::FakeUDPFlow;
using platform::testing::ManualEventLoop;
using platform::testing::ManualTaskExecutor;
using Bytes = std::vector<std::uint8_t>;
using testing::batchOf;
using testing::query;
using testing::resolverEndpoint;
using Phase = FlowIntake::Phase;
using Lines = std::vector<std::string>;

// The provider's flow table as an intake sees it.
struct RecordingRegistry final : FlowRegistry {
  // Records only the ids of removed flows, so tests can compare them with the flow's own id.
  void removeFlow(const Flow& flow) override { removed.push_back(flow.id()); }
  std::vector<std::int64_t> removed;
};

// What a client does on one read.
struct ReadStep {
  std::optional<DatagramBatch> batch; // nothing: the read fails with `error` or finds no more
  std::optional<FlowError> error;
};

// How a case of the tables below expects the flow to have ended.
struct Ending {
  Flow::State state;
  std::optional<FlowError> closeError; // what the client's flow was closed with
  std::size_t localAnswers;            // writes to the client before it closed
};

// A row of those tables: what the read brings, the lines it logs, and the ending.
struct EndingCase {
  const char* what;
  ReadStep read;
  Lines lines;
  Ending ending;
};

class FlowIntakeTest : public ::testing::Test {
protected:
  // Runs after each test and, through startOver, between table rows. The previous intake is ended
  // and drained before its flow is replaced.
  void TearDown() override {
    if (udpFlow_->isReadPending()) {
      udpFlow_->queueEndOfFlow(); // a pending read would keep the intake alive
    }
    settle();
  }

  // An intake for a registered flow, started; nothing has run yet.
  void startIntake() {
    flow_->attach(udpFlow_);
    flow_->updateNetworkEndpoint(resolverEndpoint);
    // The handler factory captures only a weak_ptr to the flow, so handlers on upstream channels
    // do not own it.
    auto bootstrap = connector_->factory()(
        loop_,
        [weakFlow = std::weak_ptr(flow_)](platform::Channel&) {
          return FlowChannelHandler::create(weakFlow);
        },
        3s);
    // Health is sized to the two upstreams. The executor, upstream list and registry are the
    // fixture's shared objects, which tests step or inspect.
    intake_ = FlowIntake::create({.udpFlow = udpFlow_,
                                  .flow = flow_,
                                  .bootstrap = std::move(bootstrap),
                                  .health = std::make_shared<ResolverHealth>(upstreams_->size()),
                                  .executor = executor_,
                                  .upstreams = upstreams_,
                                  .registry = registry_});
    intake_->start();
    // Cleared right after start, so expectations see only the lines produced when queued work
    // runs.
    log_.clear();
  }

  // Opened, first batch clean and sent on a new connection, the next read pending.
  void startForwarding() {
    // One scripted success lets the first connection attempt succeed. The queued batch is what the
    // intake's first read finds.
    connector_->scriptSuccess();
    udpFlow_->queueBatch(batchOf({query("example.com", 1)}));
    startIntake();
    settle();
    ASSERT_EQ(intake_->phase(), Phase::forwarding);
    ASSERT_TRUE(udpFlow_->isReadPending());
    log_.clear();
  }

  // A fresh client flow and Flow for the next case of a table; the registry starts over.
  void startOver() {
    // Ends the previous row's intake the way a test ends, then swaps in a new client flow and
    // Flow. The connector is kept, so rows that connect replace it themselves.
    TearDown();
    udpFlow_ = FakeUDPFlow::create();
    flow_ = Flow::create(loop_, 7, "", nullptr, [] { return 1.0; });
    registry_->removed.clear();
  }

  // The intake is closed and so is the client's flow, both ways, and the flow has left the
  // registry.
  void expectEnded(const Ending& ending) {
    EXPECT_EQ(intake_->phase(), Phase::closed);
    EXPECT_EQ(flow_->state(), ending.state);
    // Exactly one read-side close, carrying the error the ending expects, or none.
    ASSERT_EQ(udpFlow_->readCloses().size(), 1u);
    EXPECT_EQ(udpFlow_->readCloses()[0].error, ending.closeError);
    EXPECT_TRUE(udpFlow_->isWriteClosed());
    EXPECT_TRUE(removedFromRegistry());
    EXPECT_EQ(udpFlow_->writes().size(), ending.localAnswers);
  }

  void play(const ReadStep& step) {
    if (step.batch) {
      udpFlow_->queueBatch(*step.batch);
    } else if (step.error) {
      udpFlow_->queueReadError(*step.error);
    } else {
      udpFlow_->queueEndOfFlow();
    }
  }

  // Each pass runs everything queued on both the executor and the loop. Work on one can queue work
  // on the other, so passes repeat until one runs nothing.
  void settle() {
    while (executor_->runAll() + loop_->runPending() > 0) {
    }
  }

  // The lines logged so far, the flow's own prefix written as "Flow@N".
  Lines messages() const {
    Lines lines = log_.messages();
    const std::string& prefix = flow_->logPrefix();
    for (auto& line : lines) {
      // Replacing the flow's prefix keeps expected lines independent of the flow's id.
      if (const auto at = line.find(prefix); at != std::string::npos) {
        line.replace(at, prefix.size(), "Flow@N");
      }
    }
    return lines;
  }
  static std::string flowLine(std::string_view marker, std::string_view text) {
    return std::string(marker) + "Flow@N" + std::string(text);
  }
  // The lines every end of the flow closes with.
  static Lines closing() {
    return {"🔒 closeUDPFlow", flowLine("⚠️ ", " invalidate: scheduling close in 5s ⚠️")};
  }
  static Lines received() {
    return {"UDP recv datagrams", flowLine("✅ ", " updateNetworkEndpoint ✅")};
  }
  static Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  bool removedFromRegistry() const {
    // True only when this flow, and no other, was removed exactly once.
    return registry_->removed == std::vector<std::int64_t>{flow_->id()};
  }
  std::size_t upstreamWrites() const {
    const auto channels = connector_->channels();
    // Zero before any connection exists; otherwise only writes on the first connection are
    // counted.
    return channels.empty() ? 0 : channels[0]->writes().size();
  }

  CapturingLogSink log_;
  std::shared_ptr<ManualEventLoop> loop_ = ManualEventLoop::create();
  std::shared_ptr<ManualTaskExecutor> executor_ = std::make_shared<ManualTaskExecutor>();
  std::shared_ptr<FakeConnector> connector_ = FakeConnector::create();
  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::shared_ptr<const std::vector<UpstreamResolver>> upstreams_ =
      std::make_shared<const std::vector<UpstreamResolver>>(
          std::vector<UpstreamResolver>{{"2001:db8::53", true, 53}, {"198.51.100.53", false, 53}});
  std::shared_ptr<FakeUDPFlow> udpFlow_ = FakeUDPFlow::create();
  std::shared_ptr<Flow> flow_ = Flow::create(loop_, 7, "2001:db8::53", nullptr, [] { return 1.0; });
  std::shared_ptr<FlowIntake> intake_;
};

// ---- Opening

TEST_F(FlowIntakeTest, AFailedOpenRecordsOpenErrorAndClosesWithThePlatformsError) {
  // The open fails with code 5, and that same error must come back on both the read close and the
  // write close.
  udpFlow_->failOpen({5, "denied"});
  startIntake();
  EXPECT_EQ(intake_->phase(), Phase::opening);
  settle();

  EXPECT_EQ(messages(), join({{"⚠️ FLOW open: begin ⚠️",
                               flowLine("🆘 ", " flow open error 🆘"), "🆘 FLOW open error 🆘"},
                              closing()}));
  EXPECT_EQ(intake_->phase(), Phase::closed);
  EXPECT_EQ(flow_->state(), Flow::State::openError);
  EXPECT_FALSE(flow_->isFlowOpened());
  ASSERT_EQ(udpFlow_->readCloses().size(), 1u);
  EXPECT_EQ(udpFlow_->readCloses()[0].error, (FlowError{5, "denied"}));
  EXPECT_EQ(udpFlow_->writeCloses()[0].error, (FlowError{5, "denied"}));
  EXPECT_TRUE(removedFromRegistry());
  // No read is ever attempted on a flow that failed to open.
  EXPECT_EQ(udpFlow_->readCount(), 0u);
}

TEST_F(FlowIntakeTest, AnOpenedFlowWaitsForItsFirstBatch) {
  startIntake();
  settle();
  EXPECT_EQ(messages(),
            (Lines{"⚠️ FLOW open: begin ⚠️", flowLine("✅ ", " flow open completed OK ✅"),
                   "✅ FLOW open: success ✅"}));
  // Opened with nothing queued, the intake waits in firstBatch with its read outstanding and the
  // flow still fresh.
  EXPECT_EQ(intake_->phase(), Phase::firstBatch);
  EXPECT_TRUE(flow_->isFlowOpened());
  EXPECT_EQ(flow_->state(), Flow::State::fresh);
  EXPECT_TRUE(udpFlow_->isReadPending());
}

// ---- First batch

TEST_F(FlowIntakeTest, AFirstBatchThatGoesNowhereUpstreamEndsTheFlow) {
  const Lines opened{"⚠️ FLOW open: begin ⚠️", flowLine("✅ ", " flow open completed OK ✅"),
                     "✅ FLOW open: success ✅"};
  // A failing read or an empty read leaves the state fresh. An 11-byte datagram ends in readError,
  // and so does a batch holding a blocked look-up, after one local answer.
  const EndingCase cases[] = {
      {"read error: the state stays",
       {std::nullopt, FlowError{9, "reset"}},
       join({{"🆘 FLOW readDatagrams error 🆘"}, closing()}),
       {Flow::State::fresh, FlowError{9, "reset"}, 0}},
      {"nothing read: the state stays",
       {},
       join({{"🆘 FLOW readDatagrams empty → close"}, closing()}),
       {Flow::State::fresh, std::nullopt, 0}},
      {"11 bytes are no DNS message",
       {batchOf({Bytes(11, 0)}), std::nullopt},
       join({received(), {"DNS invalid packet → drop"}, closing()}),
       {Flow::State::readError, std::nullopt, 0}},
      {"a DoH bootstrap look-up is answered before the flow closes",
       {batchOf({query("dns.google"), query("example.com")}), std::nullopt},
       join({received(),
             {"DNS query received", "DoH blocked", "LOCAL DNS response sent"},
             closing()}),
       {Flow::State::readError, std::nullopt, 1}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    startOver();
    // The read is queued before the intake starts, so the first read finds it at once.
    play(testCase.read);
    startIntake();
    settle();

    EXPECT_EQ(messages(), join({opened, testCase.lines}));
    ASSERT_NO_FATAL_FAILURE(expectEnded(testCase.ending));
  }
  // All rows share one connector, so this checks that no row ever tried to connect.
  EXPECT_TRUE(connector_->attempts().empty()) << "nothing goes upstream";
}

// ---- Connecting

TEST_F(FlowIntakeTest, ACleanFirstBatchWaitsForItsConnectionThenGoesOutScreened) {
  // A clean query, a blocked look-up, an 11-byte fragment and another clean query: only ids 1 and
  // 3 may go upstream.
  udpFlow_->queueBatch(batchOf(
      {query("example.com", 1), query("dns.google", 2), Bytes(11, 0), query("example.org", 3)}));
  startIntake();
  settle();
  EXPECT_EQ(intake_->phase(), Phase::connecting);
  const auto lines = messages();
  // The last eight lines show the screening order; the earlier ones belong to opening and
  // receiving.
  EXPECT_EQ(Lines(lines.end() - 8, lines.end()),
            (Lines{"DNS query received", "DNS query received", "DoH blocked",
                   "LOCAL DNS response sent", "DNS invalid packet → drop", "DNS query received",
                   "DNS clean, connecting to upstream", "UPSTREAM trying IPv6"}));
  EXPECT_EQ(connector_->pendingCount(), 1u);
  EXPECT_FALSE(udpFlow_->isReadPending()) << "no second read before the connection stands";
  ASSERT_EQ(udpFlow_->writes().size(), 1u);
  EXPECT_EQ(udpFlow_->writes()[0][0].bytes[1], 2) << "the DoH look-up behind a clean query";

  connector_->completePendingWithSuccess();
  settle();
  EXPECT_EQ(intake_->phase(), Phase::forwarding);
  EXPECT_EQ(flow_->state(), Flow::State::opened);
  const auto writes = connector_->channels()[0]->writes();
  ASSERT_EQ(writes.size(), 2u) << "the clean queries alone";
  // Upstream writes carry two prefix bytes, so byte 3 holds the id byte that a client answer holds
  // at byte 1.
  EXPECT_EQ(writes[0][3], 1);
  EXPECT_EQ(writes[1][3], 3);
  EXPECT_TRUE(udpFlow_->isReadPending());
  EXPECT_TRUE(registry_->removed.empty());
}

TEST_F(FlowIntakeTest, NoResolverAcceptingAnswersTheWaitingQueriesThenClosesTheFlow) {
  // Two failures, one for each of the two configured upstreams, so every attempt fails.
  connector_->scriptFailure();
  connector_->scriptFailure();
  udpFlow_->queueBatch(batchOf({query("example.com", 4), query("example.org", 5)}));
  startIntake();
  settle();

  const auto lines = messages();
  const Lines tail(lines.end() - 8, lines.end());
  EXPECT_EQ(tail, join({{"UPSTREAM trying IPv6", "UPSTREAM failed IPv6", "UPSTREAM trying IPv4",
                         "UPSTREAM failed IPv4", "🆘 UPSTREAM all failed → close flow 🆘",
                         "LOCAL DNS response sent"},
                        closing()}));
  EXPECT_EQ(intake_->phase(), Phase::closed);
  EXPECT_EQ(flow_->state(), Flow::State::openError);
  EXPECT_TRUE(udpFlow_->isReadClosed() && udpFlow_->isWriteClosed());
  EXPECT_TRUE(removedFromRegistry());
  ASSERT_EQ(udpFlow_->writes().size(), 1u) << "one write, before the flow closed";
  const auto answers = udpFlow_->writes()[0];
  ASSERT_EQ(answers.size(), 2u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each waiting query gets the SERVFAIL built from that query, in batch order, sent from the
    // resolver endpoint.
    EXPECT_EQ(answers[i].bytes, *makeSERVFAILResponse(query(i == 0 ? "example.com" : "example.org",
                                                            static_cast<std::uint8_t>(4 + i))));
    EXPECT_EQ(answers[i].endpoint, resolverEndpoint);
  }
}

// ---- Forwarding

TEST_F(FlowIntakeTest, ACleanLaterBatchIsSentOnTheSameConnectionAndTheNextReadFollows) {
  startForwarding();
  udpFlow_->queueBatch(batchOf({query("example.org", 2), query("example.net", 3)}));
  settle();
  // Index 4 comes after the two received() lines and the two "DNS query received" lines.
  EXPECT_EQ(messages()[4], "DNS valid packet, sendPackets");
  // One write from the first batch plus the two queries of this batch.
  EXPECT_EQ(upstreamWrites(), 3u);
  EXPECT_EQ(connector_->channels().size(), 1u);
  EXPECT_EQ(intake_->phase(), Phase::forwarding);
  EXPECT_EQ(flow_->state(), Flow::State::opened);
  EXPECT_TRUE(udpFlow_->isReadPending());
}

TEST_F(FlowIntakeTest, ALaterBatchThatCannotGoUpstreamEndsTheFlow) {
  // A failing read ends in readError and carries the read's error. An end of flow means the client
  // finished: the flow ends completed, with no error.
  const EndingCase cases[] = {
      {"read error",
       {std::nullopt, FlowError{9, "reset"}},
       join({{"UDP readDatagrams error"}, closing()}),
       {Flow::State::readError, FlowError{9, "reset"}, 0}},
      {"the client has finished",
       {},
       join({{"UDP flow completed, closing"}, closing()}),
       {Flow::State::completed, std::nullopt, 0}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    startOver();
    // A fresh connector for each row, so channels()[0] is this row's connection.
    connector_ = FakeConnector::create();
    startForwarding();

    play(testCase.read);
    settle();
    EXPECT_EQ(messages(), testCase.lines);
    ASSERT_NO_FATAL_FAILURE(expectEnded(testCase.ending));
    EXPECT_EQ(upstreamWrites(), 1u) << "only the first batch went upstream";
  }
}

TEST_F(FlowIntakeTest, ALaterBatchIsScreenedDatagramByDatagramAndTheFlowGoesOn) {
  startForwarding();
  const NWEndpoint otherEndpoint{"127.0.0.53", 53};
  // A clean query, an 11-byte fragment, a mixed-case look-up name with a trailing dot, another
  // clean query, and a second look-up name addressed to another endpoint.
  DatagramBatch batch = batchOf({query("example.org", 2), Bytes(11, 0), query("DNS.Google.", 9),
                                 query("example.net", 3), query("doh.cleanbrowsing.org", 10)});
  batch[4].endpoint = otherEndpoint;
  udpFlow_->queueBatch(std::move(batch));
  settle();

  const Lines screening =
      join({received(),
            {"DNS query received", "DNS invalid packet, close flow", "DNS query received",
             "🛡️ DoH bootstrap blocked", "LOCAL DNS response sent", "DNS query received",
             "DNS query received", "🛡️ DoH bootstrap blocked", "LOCAL DNS response sent",
             "DNS valid packet, sendPackets"}});
  const auto lines = messages();
  ASSERT_GE(lines.size(), screening.size());
  // Only the leading lines are compared; later lines are not fixed by this test.
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(screening.size())),
            screening);
  const auto writes = connector_->channels()[0]->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1][3], 2);
  EXPECT_EQ(writes[2][3], 3);
  const auto answers = udpFlow_->writes();
  ASSERT_EQ(answers.size(), 2u) << "a SERVFAIL for each look-up";
  // Each blocked look-up gets its own write, ids 9 and 10, in batch order.
  EXPECT_EQ(answers[0][0].bytes[1], 9);
  EXPECT_EQ(answers[0][0].endpoint, resolverEndpoint);
  EXPECT_EQ(answers[1][0].bytes[1], 10);
  EXPECT_EQ(answers[1][0].endpoint, otherEndpoint) << "each from the address it was sent to";
  EXPECT_EQ(answers[1][0].bytes[3] & 0x0F, 2) << "SERVFAIL";

  // Still forwarding: the answers in flight reach the client, the next batch goes upstream.
  EXPECT_EQ(intake_->phase(), Phase::forwarding);
  EXPECT_TRUE(registry_->removed.empty());
  EXPECT_FALSE(udpFlow_->isReadClosed());
  EXPECT_TRUE(udpFlow_->isReadPending());
  const Bytes answer = {0x00, 0x02, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  // An upstream answer with id 2 arrives as a two-byte prefix of 12 in one read and its 12-byte
  // body in the next. It must reach the client unchanged as the third write.
  connector_->channels()[0]->deliverRead(Bytes{0x00, 0x0C});
  connector_->channels()[0]->deliverRead(answer);
  settle();
  ASSERT_EQ(udpFlow_->writes().size(), 3u);
  EXPECT_EQ(udpFlow_->writes()[2][0].bytes, answer);

  // A batch holding only a 5-byte datagram sends nothing upstream and does not stop forwarding.
  // The clean batch after it becomes the fourth upstream write.
  udpFlow_->queueBatch(batchOf({Bytes(5, 0)}));
  udpFlow_->queueBatch(batchOf({query("example.com", 4)}));
  settle();
  EXPECT_EQ(connector_->channels()[0]->writes().size(), 4u);
  EXPECT_EQ(intake_->phase(), Phase::forwarding);
}

TEST_F(FlowIntakeTest, ABatchReadInlineHandsTheNextReadToTheExecutorSoBatchesNeverNest) {
  connector_->scriptSuccess();
  udpFlow_->queueBatch(batchOf({query("example.com", 1)}));
  udpFlow_->queueBatch(batchOf({query("example.org", 2)}));
  startIntake();
  executor_->runAll(); // open, first batch, connect started
  ASSERT_EQ(executor_->pendingCount(), 0u);

  // The connection comes up on the loop: the next read starts right there and finds the
  // second batch waiting, so it completes inline; the read after it is not started inside it.
  loop_->runPending();
  // One write from the first batch when the connection came up, and one from the second batch,
  // read inline.
  EXPECT_EQ(upstreamWrites(), 2u);
  EXPECT_EQ(udpFlow_->readCount(), 2u);
  // The third read waits on the executor instead of starting inside the second read's completion.
  EXPECT_EQ(executor_->pendingCount(), 1u);
  EXPECT_FALSE(udpFlow_->isReadPending());

  executor_->runAll();
  // Running the executor starts the third read, which finds nothing queued and stays pending.
  EXPECT_EQ(udpFlow_->readCount(), 3u);
  EXPECT_TRUE(udpFlow_->isReadPending());
}

TEST_F(FlowIntakeTest, TheUpstreamEndingOrBreakingTheConnectionClosesTheClientsFlowAtOnce) {
  // Each row ends the upstream connection one way: end of stream or a reset.
  const struct {
    const char* what;
    std::function<void(platform::testing::FakeChannel&)> end;
  } cases[] = {
      {"end of stream", [](auto& channel) { channel.deliverEndOfStream(); }},
      {"reset",
       [](auto& channel) {
         channel.deliverError(std::make_error_code(std::errc::connection_reset));
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    startOver();
    connector_ = FakeConnector::create();
    startForwarding();

    // Acts on this row's only upstream connection.
    testCase.end(*connector_->channels()[0]);
    settle();
    EXPECT_EQ(intake_->phase(), Phase::closed);
    EXPECT_TRUE(udpFlow_->isReadClosed() && udpFlow_->isWriteClosed());
    EXPECT_TRUE(removedFromRegistry());
    EXPECT_TRUE(log_.contains("🔒 closeUDPFlow"));
    EXPECT_FALSE(udpFlow_->isReadPending()) << "no reader left forwarding into a dead channel";
  }
}

// ---- Lifetime

TEST_F(FlowIntakeTest, AnIntakeLivesByItsPendingReadAlone) {
  startForwarding();
  const std::weak_ptr<FlowIntake> weakIntake = intake_;
  // Once the test drops its own reference, only the outstanding read keeps the intake alive.
  intake_.reset();
  EXPECT_FALSE(weakIntake.expired()) << "the pending read keeps it";

  // Ending the client flow completes that read. Afterwards the intake is gone and the flow has
  // left the registry.
  udpFlow_->queueEndOfFlow();
  settle();
  EXPECT_TRUE(weakIntake.expired());
  EXPECT_TRUE(removedFromRegistry());
}

TEST_F(FlowIntakeTest, AnIntakeWhoseProviderIsGoneStopsAtItsNextStep) {
  startForwarding();
  // With the registry gone, the next batch's read completes and the intake stops quietly. Nothing
  // is logged or sent upstream, no read is started, and the client flow is not closed.
  registry_.reset();
  udpFlow_->queueBatch(batchOf({query("example.org", 2)}));
  settle();
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(upstreamWrites(), 1u);
  EXPECT_FALSE(udpFlow_->isReadPending()) << "no further read";
  EXPECT_FALSE(udpFlow_->isReadClosed());

  registry_ = std::make_shared<RecordingRegistry>();
  auto unopened = FakeUDPFlow::create();
  udpFlow_ = unopened;
  flow_ = Flow::create(loop_, 7, "", nullptr, [] { return 1.0; });
  startIntake();
  // An intake that has started but not yet run loses its registry before settling, so it must
  // never open the client flow.
  registry_.reset();
  settle();
  EXPECT_EQ(unopened->openCount(), 0u);
}

} // namespace
} // namespace velmora::proxy
