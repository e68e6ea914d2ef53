/*
 * Unit-tests DNSProxyProvider on manual test doubles: a manual task executor, manual event loops,
 * a fake event-loop group, a scripted connector and fake UDP flows, plus a settable clock and core
 * count. Nothing runs until settle() alternates the executor's queued tasks with the flow loop's
 * pending work, repeating until neither makes progress. Each test therefore offers flows, settles,
 * and then asserts on the captured log lines, the flows' reads, writes and closes, and the
 * connector's attempts and channels. The loops' advance() moves timers forward, such as the 5 s
 * delayed close, the connect timeouts and the 10 s health timer.
 */
#include "dnsProxy/DNSProxyProvider.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeClientBootstrap.h"
#include "platform/testing/FakeEventLoopGroup.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"
#include "platform/testing/ManualTaskExecutor.h"
#include "tests/dnsProxy/ClientQueries.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using platform::DatagramBatch;
using platform::Number;
using platform::NWEndpoint;
using platform::PropertyDictionary;
using platform::PropertyValue;
using platform::testing::CapturingLogSink;
using platform::testing::FakeConnector;
using platform::testing::FakeEventLoopGroup;
using platform::testing::FakeUDPFlow;
using platform::testing::ManualEventLoop;
using platform::testing::ManualTaskExecutor;
using Bytes = std::vector<std::uint8_t>;
using testing::batchOf;
using testing::query;
using testing::resolverEndpoint;

class DNSProxyProviderTest : public ::testing::Test {
protected:
  // Made in the constructor so a test can set fields such as cores_, maximumFlows_ or otherLoops_
  // and then call makeProvider again to replace it.
  DNSProxyProviderTest() { provider_ = makeProvider(); }

  // Ends the clients still waiting to be read, so no flow is left holding itself alive.
  void TearDown() override {
    // The first settle lets flows reach their pending reads before isReadPending is checked; the
    // second lets the queued end-of-flow run through.
    settle();
    for (const auto& flow : offered_) {
      if (flow->isReadPending()) {
        flow->queueEndOfFlow();
      }
    }
    settle();
  }

  std::shared_ptr<DNSProxyProvider> makeProvider() {
    DNSProxyProvider::Dependencies dependencies;
    // Records each thread count the provider asks for and returns a fake group whose first loop is
    // loop_, so settle drives work placed on that loop.
    dependencies.makeEventLoopGroup = [this](std::size_t threads) {
      groupThreads_.push_back(threads);
      std::vector<std::shared_ptr<platform::EventLoop>> loops{loop_};
      loops.insert(loops.end(), otherLoops_.begin(), otherLoops_.end());
      group_ = std::make_shared<FakeEventLoopGroup>(std::move(loops));
      return group_;
    };
    dependencies.makeBootstrap = connector_->factory();
    dependencies.executor = executor_;
    dependencies.mainQueue = mainQueue_;
    // The provider reads time only through now_, so tests stage activity times by setting it.
    dependencies.now = [this] { return now_; };
    dependencies.availableCores = [this] { return cores_; };
    // Read when the provider is made, so a new maximumFlows_ needs a new provider.
    dependencies.maximumFlows = maximumFlows_;
    return DNSProxyProvider::create(std::move(dependencies));
  }

  // By default the token sits under VendorData as an unsigned number.
  void start(std::optional<PropertyDictionary> options = PropertyDictionary{
                 {"VendorData", {PropertyDictionary{{"token", {Number{std::uint64_t{7}}}}}}}}) {
    bool completed = false;
    // The completion must run before startProxy returns: completed is checked right after the
    // call.
    provider_->startProxy(std::move(options), [&](std::optional<platform::Error> error) {
      EXPECT_FALSE(error);
      completed = true;
    });
    EXPECT_TRUE(completed);
  }

  void stop() {
    bool completed = false;
    // As in start(), the stop must complete synchronously.
    provider_->stopProxy([&] { completed = true; });
    EXPECT_TRUE(completed);
  }

  // Offers a client flow whose reads return `batches`, then waits for more.
  std::shared_ptr<FakeUDPFlow> offer(std::vector<DatagramBatch> batches,
                                     std::string signingIdentifier = "com.example.browser",
                                     bool expectAccepted = true) {
    auto flow = FakeUDPFlow::create(std::move(signingIdentifier));
    for (auto& batch : batches) {
      flow->queueBatch(std::move(batch));
    }
    // The flow is kept whether accepted or not, so TearDown can end it if it is still reading.
    EXPECT_EQ(provider_->handleNewUDPFlow(flow, resolverEndpoint), expectAccepted);
    offered_.push_back(flow);
    return flow;
  }

  // Runs the executor's tasks and the flow loop's due work until both are idle.
  void settle() {
    // Ends only after a round in which neither side ran anything; work that one side queues for
    // the other is picked up in the next round.
    while (executor_->runAll() + loop_->runPending() > 0) {
    }
  }

  // Matches by substring anywhere in the line, in log order.
  std::vector<std::string> linesWith(std::string_view text) const {
    std::vector<std::string> lines;
    for (auto& line : log_.messages()) {
      if (line.find(text) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The lines a user sees; the pool's debug lines are its own tests' business.
  CapturingLogSink log_{platform::LogLevel::info};
  std::shared_ptr<ManualEventLoop> loop_ = ManualEventLoop::create();
  // Further loops of the group, after loop_.
  std::vector<std::shared_ptr<platform::EventLoop>> otherLoops_;
  std::shared_ptr<ManualEventLoop> mainQueue_ = ManualEventLoop::create();
  std::shared_ptr<ManualTaskExecutor> executor_ = std::make_shared<ManualTaskExecutor>();
  std::shared_ptr<FakeConnector> connector_ = FakeConnector::create();
  std::shared_ptr<FakeEventLoopGroup> group_;
  std::vector<std::size_t> groupThreads_;
  std::vector<std::shared_ptr<FakeUDPFlow>> offered_;
  // Starts at the real monotonic time and moves only when a test changes it.
  double now_ = monotonicSeconds();
  unsigned cores_ = 2;
  std::size_t maximumFlows_ = 4096;
  std::shared_ptr<DNSProxyProvider> provider_;
};

// ---- Start and stop

TEST_F(DNSProxyProviderTest, ReadsTheTokenFromVendorDataOrTheTopLevel) {
  // A signed Number, expected to be accepted like an unsigned one.
  const PropertyValue number42{Number{std::int64_t{42}}};
  // The cases pin these rules: a dictionary under VendorData is the only place looked at, even
  // when it has no token; a VendorData that is not a dictionary falls back to the top level; text
  // is no token; 0x1'0000'0009 keeps its low 32 bits, giving 9; NaN is logged as received yet
  // yields token 0.
  const struct {
    const char* what;
    std::optional<PropertyDictionary> options;
    std::uint32_t token;
    const char* line;
  } cases[] = {
      {"no options", std::nullopt, 0, "🆘 TOKEN missing 🆘"},
      {"empty options", PropertyDictionary{}, 0, "🆘 TOKEN missing 🆘"},
      {"number under VendorData",
       PropertyDictionary{{"VendorData", {PropertyDictionary{{"token", number42}}}}}, 42,
       "✅ TOKEN received NSNumber ✅"},
      {"plain UInt32 at the top level", PropertyDictionary{{"token", {std::uint32_t{7}}}}, 7,
       "✅ TOKEN received UInt32 ✅"},
      {"VendorData without a token hides the top level",
       PropertyDictionary{{"VendorData", {PropertyDictionary{}}}, {"token", number42}}, 0,
       "🆘 TOKEN missing 🆘"},
      {"VendorData that is not a dictionary is ignored",
       PropertyDictionary{{"VendorData", {std::string("x")}}, {"token", number42}}, 42,
       "✅ TOKEN received NSNumber ✅"},
      {"token as text", PropertyDictionary{{"token", {std::string("42")}}}, 0, "🆘 TOKEN missing 🆘"},
      {"number wider than 32 bits keeps its low 32 bits",
       PropertyDictionary{{"token", {Number{std::uint64_t{0x1'0000'0009}}}}}, 9,
       "✅ TOKEN received NSNumber ✅"},
      {"NaN is no token", PropertyDictionary{{"token", {Number{std::nan("")}}}}, 0,
       "✅ TOKEN received NSNumber ✅"},
  };
  // Each case gets a cleared log and a fresh provider, so no token or line carries over.
  for (const auto& testCase : cases) {
    log_.clear();
    // Made after the clear, so the provider's init line is the first info line of this case.
    provider_ = makeProvider();
    start(testCase.options);
    EXPECT_EQ(provider_->token(), testCase.token) << testCase.what;
    std::vector<std::string> info;
    std::vector<std::string> shownByDefault;
    // Splits the entries into info lines and everything louder.
    for (const auto& entry : log_.entries()) {
      (entry.level == platform::LogLevel::info ? info : shownByDefault).push_back(entry.message);
    }
    EXPECT_EQ(info, (std::vector<std::string>{"LIFECYCLE init DNSProxyProvider",
                                              "LIFECYCLE startProxy begin", testCase.line,
                                              "LIFECYCLE startProxy end (success)"}))
        << testCase.what;
    // Info lines are hidden at the usual level; a missing token must still be seen there.
    const bool missing = std::string_view(testCase.line) == "🆘 TOKEN missing 🆘";
    // Only a missing token also writes a warning above info level; every other case adds nothing
    // there.
    EXPECT_EQ(shownByDefault,
              missing ? std::vector<std::string>{"no account token in the start options (missing "
                                                 "or not a number): every query is sent with "
                                                 "token 0"}
                      : std::vector<std::string>{})
        << testCase.what;
    // Stopped before the next case so lifecycles never overlap.
    stop();
  }
}

TEST_F(DNSProxyProviderTest, GroupHasOneThreadPerCoreUpToFour) {
  // Each start makes a new group: 1, 2 and 4 cores map one to one, and 10 cores is capped at 4.
  for (const unsigned cores : {1u, 2u, 4u, 10u}) {
    cores_ = cores;
    start();
    stop();
  }
  EXPECT_EQ(groupThreads_, (std::vector<std::size_t>{1, 2, 4, 4}));
}

TEST_F(DNSProxyProviderTest, StopRemovesEveryFlowBeforeInvalidatingThemThenShutsTheGroupDown) {
  start();
  auto first = offer({});
  auto second = offer({});
  settle();
  // Offered with no batches, both flows stay registered, waiting on their reads.
  ASSERT_EQ(provider_->flowsForTest().size(), 2u);
  log_.clear();

  stop();
  const auto lines = log_.messages();
  // Exactly five lines: begin, one invalidate per flow, the group shutdown, then end. This fixes
  // that every flow is removed and invalidated before the group goes down.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "LIFECYCLE stopProxy begin");
  EXPECT_NE(lines[1].find(" invalidate: scheduling close in 5s ⚠️"), std::string::npos);
  EXPECT_NE(lines[2].find(" invalidate: scheduling close in 5s ⚠️"), std::string::npos);
  EXPECT_EQ(lines[3], "EventLoopGroup shutdown OK");
  EXPECT_EQ(lines[4], "LIFECYCLE stopProxy end");
  EXPECT_TRUE(provider_->flowsForTest().empty());
  EXPECT_EQ(group_->shutdownCount(), 1u);
  EXPECT_FALSE(provider_->isStarted());

  // The flows close 5 s later on their loop.
  loop_->advance(5s);
  EXPECT_TRUE(first->isReadClosed() && first->isWriteClosed());
  EXPECT_TRUE(second->isReadClosed() && second->isWriteClosed());
  // After the stop a new flow is declined and left untouched rather than closed.
  EXPECT_FALSE(offer({}, "com.example.browser", false)->isReadClosed());
}

TEST_F(DNSProxyProviderTest, StopReportsAFailedShutdownAndStillCompletes) {
  start();
  // The fake group reports the given error on shutdown; stop() still checks that the completion
  // ran.
  group_->failShutdown("loop is busy");
  log_.clear();
  stop();
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"LIFECYCLE stopProxy begin",
                                      "EventLoopGroup shutdown error: loop is busy",
                                      "LIFECYCLE stopProxy end"}));
}

TEST_F(DNSProxyProviderTest, StopWithoutStartOnlyLogsBeginAndEnd) {
  log_.clear();
  stop();
  // With no start there is no group, so there is no shutdown line and no flow to invalidate.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"LIFECYCLE stopProxy begin", "LIFECYCLE stopProxy end"}));
}

// ---- Flow entry

TEST_F(DNSProxyProviderTest, DeclinesEveryFlowBeforeStartButStillCountsItAsActivity) {
  // Moving the clock shows that even a declined flow updates lastActivity.
  now_ += 100;
  offer({}, "com.example.browser", false);
  EXPECT_EQ(provider_->lastActivity(), now_);
  EXPECT_TRUE(log_.contains("🆘 FLOW EventLoopGroup is nil → drop 🆘"));
  EXPECT_TRUE(provider_->flowsForTest().empty());
  // The flow is declined before any task is queued.
  EXPECT_EQ(executor_->pendingCount(), 0u);
}

TEST_F(DNSProxyProviderTest, DeclinesOnlyTheAgentsOwnProgramsAsSelfTraffic) {
  start();
  const struct {
    const char* signingIdentifier;
    bool isSelf;
  } cases[] = {
      {"com.velmora.agent", true},
      {"com.velmora.agent.VelmoraMacProxy", true},
      {"com.velmora.agent.VelmoraMacProxy.dnsProxy", true},
      // Programs that merely carry the text are filtered like any other.
      {"com.velmora.agentx", false},
      {"com.velmora.agents.helper", false},
      {"org.example.com.velmora.agent", false},
      {"evil.com.velmora.agent.helper", false},
      {"", false},
  };
  for (const auto& testCase : cases) {
    log_.clear();
    // A fresh time for each case shows that every offer, declined or accepted, sets lastActivity.
    now_ += 1;
    offer({}, testCase.signingIdentifier, !testCase.isSelf);
    EXPECT_EQ(log_.contains("⚠️ FLOW drop self-traffic ⚠️"), testCase.isSelf)
        << testCase.signingIdentifier;
    EXPECT_EQ(provider_->lastActivity(), now_) << testCase.signingIdentifier;
  }
  // Five of the eight cases are not self, so five flows remain registered.
  EXPECT_EQ(provider_->flowsForTest().size(), 5u);
}

TEST_F(DNSProxyProviderTest, CountsFlowsAsTheyAreInserted) {
  start();
  offer({});
  offer({});
  EXPECT_EQ(linesWith("FLOW inserted"),
            (std::vector<std::string>{"✅ FLOW inserted activeFlows=1 ✅",
                                      "✅ FLOW inserted activeFlows=2 ✅"}));
}

// ---- Intake paths

TEST_F(DNSProxyProviderTest, ACleanFirstBatchIsSentOnTheNewConnectionAndTheNextBatchFollows) {
  start();
  connector_->scriptSuccess();
  // Three queries in one first batch: two go upstream framed, and the DoH look-up is answered on
  // the flow.
  auto flow = offer({batchOf({query("example.com", 1), query("dns.google", 2), query("a.b", 3)})});
  settle();

  ASSERT_EQ(connector_->channels().size(), 1u);
  const auto channel = connector_->channels()[0];
  EXPECT_EQ(channel->writes().size(), 2u) << "one framed query per clean datagram";
  EXPECT_EQ(flow->writes().size(), 1u) << "the DoH look-up answered here";
  // After a clean first batch the flow is opened and waits for its next batch.
  EXPECT_EQ(provider_->flowsForTest().at(0)->state(), Flow::State::opened);
  EXPECT_TRUE(flow->isReadPending());

  // The next batch reuses the same channel, bringing it to three writes.
  flow->queueBatch(batchOf({query("example.org", 4)}));
  settle();
  EXPECT_EQ(channel->writes().size(), 3u);
  EXPECT_TRUE(log_.contains("DNS valid packet, sendPackets"));

  // End of flow closes both directions and removes the flow at once, with no 5 s delay.
  flow->queueEndOfFlow();
  settle();
  EXPECT_TRUE(log_.contains("UDP flow completed, closing"));
  EXPECT_TRUE(flow->isReadClosed() && flow->isWriteClosed());
  EXPECT_TRUE(provider_->flowsForTest().empty());
}

TEST_F(DNSProxyProviderTest, EndsFlowsOnBadFirstBatches) {
  const struct {
    const char* what;
    std::optional<DatagramBatch> batch; // nothing: end of flow
    const char* line;
    std::size_t localAnswers;
  } cases[] = {
      {"11 bytes are no DNS message", batchOf({Bytes(11, 0)}), "DNS invalid packet → drop", 0},
      {"a DoH bootstrap look-up is answered locally, the rest of the batch dropped",
       batchOf({query("DNS.Google."), query("example.com")}), "DoH blocked", 1},
      {"nothing read", std::nullopt, "🆘 FLOW readDatagrams empty → close", 0},
  };
  // One started provider serves every case; each case offers its own fresh flow.
  start();
  for (const auto& testCase : cases) {
    log_.clear();
    auto flow = FakeUDPFlow::create();
    offered_.push_back(flow);
    if (testCase.batch) {
      flow->queueBatch(*testCase.batch);
    } else {
      flow->queueEndOfFlow();
    }
    // The flow is accepted first; its first batch is judged only after it is read.
    ASSERT_TRUE(provider_->handleNewUDPFlow(flow, resolverEndpoint));
    settle();
    EXPECT_TRUE(log_.contains(testCase.line)) << testCase.what;
    EXPECT_TRUE(flow->isReadClosed() && flow->isWriteClosed()) << testCase.what;
    EXPECT_TRUE(provider_->flowsForTest().empty()) << testCase.what;
    EXPECT_EQ(flow->writes().size(), testCase.localAnswers) << testCase.what;
    if (testCase.localAnswers > 0) {
      const auto writes = flow->writes();
      const auto& answer = writes[0][0];
      EXPECT_EQ(answer.endpoint, resolverEndpoint);
      EXPECT_EQ(answer.bytes[3], 0x82) << "SERVFAIL";
    }
  }
  // None of the bad first batches causes a connect.
  EXPECT_TRUE(connector_->attempts().empty()) << "nothing goes upstream";
}

TEST_F(DNSProxyProviderTest, AFailedOpenClosesTheFlowWithTheError) {
  start();
  auto flow = FakeUDPFlow::create();
  offered_.push_back(flow);
  // The flow's open fails with code 5; that error is expected on its read close.
  flow->failOpen({5, "denied"});
  ASSERT_TRUE(provider_->handleNewUDPFlow(flow, resolverEndpoint));
  settle();
  EXPECT_TRUE(log_.contains("🆘 FLOW open error 🆘"));
  ASSERT_EQ(flow->readCloses().size(), 1u);
  EXPECT_EQ(flow->readCloses()[0].error, (platform::FlowError{5, "denied"}));
  EXPECT_TRUE(provider_->flowsForTest().empty());
}

// ---- Upstream fallback

TEST_F(DNSProxyProviderTest, FallsBackToTheNextResolverWhenOneRefuses) {
  start();
  // The first connect is refused and the second succeeds; the pool's later connect is unscripted
  // and stays pending.
  connector_->scriptFailure();
  connector_->scriptSuccess();
  offer({batchOf({query("example.com")})});
  settle();

  EXPECT_EQ(linesWith("UPSTREAM"),
            (std::vector<std::string>{"UPSTREAM trying IPv6", "UPSTREAM failed IPv6",
                                      "UPSTREAM trying IPv6", "UPSTREAM connected IPv6"}));
  const auto attempts = connector_->attempts();
  // The first attempt and the successful one go to the first and second resolvers, the second on
  // port 1253; the third is the pool's, starting again at the first resolver.
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].host, "2001:db8::53");
  EXPECT_EQ(attempts[1].host, "2001:db8::153");
  EXPECT_EQ(attempts[1].port, 1253);
  // Then the loop's pool readies a connection for the next flow, in the same order.
  EXPECT_EQ(attempts[2].host, "2001:db8::53");
  // Every bootstrap made is checked for the 3 s connect timeout that the all-fail test steps past.
  ASSERT_EQ(connector_->bootstraps().size(), 2u);
  for (const auto& bootstrap : connector_->bootstraps()) {
    EXPECT_EQ(bootstrap->connectTimeout(), 3s);
  }
  ASSERT_EQ(connector_->channels().size(), 1u);
  EXPECT_EQ(connector_->channels()[0]->writes().size(), 1u);
}

TEST_F(DNSProxyProviderTest, AnswersAndClosesTheFlowWhenEveryResolverFails) {
  start();
  // Four scripted outcomes, one for each default resolver; each timeout fires only when the loop
  // is advanced by 3 s.
  connector_->scriptFailure();
  connector_->scriptTimeout();
  connector_->scriptFailure();
  connector_->scriptTimeout();
  auto flow = offer({batchOf({query("example.com")})});
  settle();
  loop_->advance(3s);
  settle();
  loop_->advance(3s);
  settle();

  const auto upstream = linesWith("UPSTREAM");
  // Nine lines: a trying and a failed line for each of the four resolvers, then the all-failed
  // line; the fifth line shows the IPv4 resolvers come after the IPv6 ones.
  ASSERT_EQ(upstream.size(), 9u);
  EXPECT_EQ(upstream[4], "UPSTREAM trying IPv4");
  EXPECT_EQ(upstream[8], "🆘 UPSTREAM all failed → close flow 🆘");
  const auto lines = log_.messages();
  const auto allFailed = std::find(lines.begin(), lines.end(), upstream[8]);
  // Right after the all-failed line comes a local answer to the client, and only then the flow's
  // close.
  ASSERT_GE(lines.end() - allFailed, 3);
  EXPECT_EQ(*(allFailed + 1), "LOCAL DNS response sent");
  EXPECT_EQ(*(allFailed + 2), "🔒 closeUDPFlow");
  ASSERT_EQ(flow->writes().size(), 1u);
  EXPECT_EQ(flow->writes()[0][0].bytes[3] & 0x0F, 2) << "SERVFAIL";
  EXPECT_EQ(connector_->attempts()[3].host, "198.51.100.53");
  EXPECT_TRUE(flow->isReadClosed() && flow->isWriteClosed());
  EXPECT_TRUE(provider_->flowsForTest().empty());
}

TEST_F(DNSProxyProviderTest, UsesTheResolversItIsGivenInOrder) {
  DNSProxyProvider::Dependencies dependencies;
  dependencies.makeEventLoopGroup = [this](std::size_t) {
    return std::make_shared<FakeEventLoopGroup>(
        std::vector<std::shared_ptr<platform::EventLoop>>{loop_});
  };
  dependencies.makeBootstrap = connector_->factory();
  dependencies.executor = executor_;
  dependencies.mainQueue = mainQueue_;
  // One core, so the group has only loop_.
  dependencies.availableCores = [] { return 1u; };
  // The given list replaces the default resolvers and fixes their order: IPv4 first on port 5300,
  // then IPv6.
  dependencies.upstreams = {{"127.0.0.7", false, 5300}, {"::1", true, 1253}};
  provider_ = DNSProxyProvider::create(std::move(dependencies));
  start();
  connector_->scriptFailure();
  connector_->scriptSuccess();
  offer({batchOf({query("example.com")})});
  settle();
  EXPECT_EQ(linesWith("UPSTREAM"),
            (std::vector<std::string>{"UPSTREAM trying IPv4", "UPSTREAM failed IPv4",
                                      "UPSTREAM trying IPv6", "UPSTREAM connected IPv6"}));
  EXPECT_EQ(connector_->attempts()[0].port, 5300);
}

// ---- The upstream closing the connection

TEST_F(DNSProxyProviderTest,
       WhenTheUpstreamClosesTheClientFlowIsClosedAtOnceAndTheClientGetsANewOne) {
  start();
  connector_->scriptSuccess();
  auto flow = offer({batchOf({query("example.com")})});
  settle();
  ASSERT_EQ(connector_->channels().size(), 1u);

  // The upstream ends its stream while the flow is still open.
  connector_->channels()[0]->deliverEndOfStream();
  settle();
  EXPECT_TRUE(flow->isReadClosed() && flow->isWriteClosed())
      << "a dead connection must not swallow the client's later queries";
  EXPECT_TRUE(provider_->flowsForTest().empty());

  // A new flow gets a connection of its own, the second channel, and its query is written there.
  connector_->scriptSuccess();
  offer({batchOf({query("example.com", 2)})});
  settle();
  ASSERT_EQ(connector_->channels().size(), 2u);
  EXPECT_EQ(connector_->channels()[1]->writes().size(), 1u);
}

// ---- Ready upstream connections
//
// Connects the pool starts are left unscripted where a test wants its flows to connect
// themselves: they stay pending and hand nothing out.

// The upstream's framed answer to the query with message id `id`.
Bytes framedAnswer(std::uint8_t id) {
  return {0x00, 0x0C, 0x00, id, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The first flow connects itself; the pool then readies one more connection, which the second flow
// takes without an attempt.
TEST_F(DNSProxyProviderTest, AFlowTakesAReadyConnectionAndItsFirstQueryLeavesWithoutAConnect) {
  start();
  connector_->scriptSuccess(); // the first flow's own
  connector_->scriptSuccess(); // the pool's, made after it
  offer({batchOf({query("example.com", 1)})});
  settle();
  ASSERT_EQ(connector_->channels().size(), 2u);
  const auto ready = connector_->channels()[1];
  // A ready connection carries nothing until a flow takes it.
  EXPECT_TRUE(ready->writes().empty());
  log_.clear();

  offer({batchOf({query("example.org", 2)})});
  settle();
  EXPECT_EQ(ready->writes().size(), 1u) << "the query left on the ready connection";
  EXPECT_EQ(connector_->channels().size(), 2u);
  EXPECT_EQ(linesWith("UPSTREAM"), (std::vector<std::string>{"UPSTREAM connected IPv6"}))
      << "the same line as a flow that connected itself, and no attempt";
  EXPECT_EQ(connector_->pendingCount(), 1u) << "the pool refills behind the taker";
}

TEST_F(DNSProxyProviderTest, FewNewFlowsGatherWhereAConnectionIsReadyAndManyTakeTheLoopsInTurn) {
  const auto otherLoop = ManualEventLoop::create();
  // The group now has two loops, loop_ first.
  otherLoops_ = {otherLoop};
  provider_ = makeProvider();
  start();
  for (int i = 0; i < 3; ++i) {
    connector_->scriptSuccess(); // the first flow's own, then the first loop's pool twice
  }
  offer({batchOf({query("example.com", 1)})}); // the first loop in turn
  settle();
  // The first flow's own connection plus one readied by the first loop's pool.
  ASSERT_EQ(connector_->channels().size(), 2u);

  // A look-up 20 s later, on the other loop's turn: that loop has nothing ready, so the
  // flow joins the first loop instead of paying a handshake there.
  now_ += 20;
  // With new flows this sparse, the flow joins the loop that has a ready connection rather than
  // taking its turn on the other loop.
  offer({batchOf({query("example.org", 2)})});
  settle();
  EXPECT_EQ(connector_->channels()[1]->writes().size(), 1u);
  EXPECT_EQ(otherLoop->pendingTaskCount(), 0u) << "nothing was started on the other loop";
  ASSERT_EQ(connector_->channels().size(), 3u) << "the first loop's stock is back";

  // A burst: past ten new flows a second they take the loops in turn again.
  now_ += 20;
  // Sixteen offers at one instant exceed ten new flows a second, so the loops are taken in turn
  // again.
  for (int i = 0; i < 16; ++i) {
    offer({});
  }
  const auto flows = provider_->flowsForTest();
  const auto onOtherLoop = std::count_if(
      flows.begin(), flows.end(), [&](const auto& flow) { return flow->eventLoop() == otherLoop; });
  EXPECT_GT(onOtherLoop, 0);
  // Fewer than half land on the other loop because the first flows of the burst still gathered on
  // loop_.
  EXPECT_LT(onOtherLoop, 8) << "the first ones still gathered";

  stop();
  // Flows on the other loop need that loop drained too, since settle only runs loop_.
  while (executor_->runAll() + loop_->runPending() + otherLoop->runPending() > 0) {
  }
}

// One way of ending a flow, and whether its upstream connection should return to the pool
// afterwards.
struct FlowEnding {
  std::string_view name;
  // Runs once the flow's query is on `channel`; leaves the flow ended.
  std::function<void(platform::testing::FakeChannel& channel, FakeUDPFlow& client)> end;
  bool channelGoesBack;
};

// Only an answered flow whose client then ends gives its connection back; a trailing partial
// frame, an unanswered query, an upstream end, a connection error or a client read error all
// discard it.
TEST_F(DNSProxyProviderTest, OnlyAFlowThatEndsHealthyGivesItsConnectionBack) {
  const std::vector<FlowEnding> endings{
      {"answered, then the client is done",
       [](auto& channel, auto& client) {
         channel.deliverRead(framedAnswer(1));
         client.queueEndOfFlow();
       },
       true},
      {"the client is done with its query unanswered",
       [](auto&, auto& client) { client.queueEndOfFlow(); }, false},
      {"answered, with part of another frame after it",
       [](auto& channel, auto& client) {
         auto bytes = framedAnswer(1);
         bytes.insert(bytes.end(), {0x00, 0x0C, 0x00});
         channel.deliverRead(bytes);
         client.queueEndOfFlow();
       },
       false},
      {"answered, then the upstream ends the stream",
       [](auto& channel, auto&) {
         channel.deliverRead(framedAnswer(1));
         channel.deliverEndOfStream();
       },
       false},
      {"answered, then the connection fails",
       [](auto& channel, auto&) {
         channel.deliverRead(framedAnswer(1));
         channel.deliverError(std::make_error_code(std::errc::connection_reset));
       },
       false},
      {"answered, then the client's read fails",
       [](auto& channel, auto& client) {
         channel.deliverRead(framedAnswer(1));
         client.queueReadError({5, "denied"});
       },
       false},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Fresh provider per ending; the connector is shared, so channels are counted from
    // channelsBefore.
    provider_ = makeProvider();
    start();
    const auto channelsBefore = connector_->channels().size();
    connector_->scriptSuccess();
    auto client = offer({batchOf({query("example.com", 1)})});
    settle();
    ASSERT_EQ(connector_->channels().size(), channelsBefore + 1);
    const auto channel = connector_->channels().back();

    ending.end(*channel, *client);
    settle();
    // Moves past the 5 s close of the ended flow, so any return to the pool has happened.
    loop_->advance(5s); // past the ended flow's close
    settle();
    EXPECT_TRUE(provider_->flowsForTest().empty());
    // A connection given back stays active; a discarded one is closed.
    EXPECT_EQ(channel->isActive(), ending.channelGoesBack);

    // The next flow's query goes on the given-back connection, or on one of its own.
    if (!ending.channelGoesBack) {
      connector_->scriptSuccess();
    }
    offer({batchOf({query("example.org", 2)})});
    settle();
    // A returned channel also carries the second flow's query, making two writes.
    EXPECT_EQ(channel->writes().size(), ending.channelGoesBack ? 2u : 1u);
    stop();
  }
}

TEST_F(DNSProxyProviderTest, StopClosesTheReadyConnectionsWithTheFlows) {
  start();
  connector_->scriptSuccess();
  connector_->scriptSuccess();
  auto client = offer({batchOf({query("example.com", 1)})});
  settle();
  ASSERT_EQ(connector_->channels().size(), 2u);
  ASSERT_TRUE(connector_->channels()[1]->isActive()) << "ready in the pool";

  stop();
  settle();
  // The pool's ready connection closes with the stop itself, before the flows' 5 s close.
  EXPECT_FALSE(connector_->channels()[1]->isActive()) << "closed with the stop";
  loop_->advance(5s);
  settle();
  for (const auto& channel : connector_->channels()) {
    EXPECT_FALSE(channel->isActive()) << "no connection outlives the group";
  }
  // After everything closes, the status fields report zero open upstream connections.
  const auto fields = provider_->statusFields();
  EXPECT_NE(std::find(fields.begin(), fields.end(),
                      std::pair<std::string, std::string>{"upstream_connections_open", "0"}),
            fields.end());
}

TEST_F(DNSProxyProviderTest, AResolverThatLeavesTwoQueriesUnansweredIsSkippedFor30Seconds) {
  start();
  const auto nextFlowConnectsTo = [this] {
    const auto attemptsBefore = connector_->attempts().size();
    connector_->scriptSuccess();
    offer({batchOf({query("example.com", 1)})});
    settle();
    const auto attempts = connector_->attempts();
    // The host of the first attempt the new flow caused, or "no connect" if the flow took a ready
    // connection.
    return attempts.size() > attemptsBefore ? attempts[attemptsBefore].host : "no connect";
  };
  // Each flow's query goes unanswered for the 5 s the upstream is given.
  EXPECT_EQ(nextFlowConnectsTo(), "2001:db8::53");
  // An unanswered query counts as a silence once its 5 s pass.
  loop_->advance(5s);
  settle();
  EXPECT_EQ(nextFlowConnectsTo(), "2001:db8::53") << "one silence is not enough";
  loop_->advance(5s);
  settle();
  EXPECT_EQ(nextFlowConnectsTo(), "2001:db8::153") << "skipped after two in a row";
  // After 30 s the skipped resolver is tried first again.
  loop_->advance(30s);
  settle();
  EXPECT_EQ(nextFlowConnectsTo(), "2001:db8::53") << "tried again after 30 s";
}

// ---- Flow limit

TEST_F(DNSProxyProviderTest, ANewFlowPastTheLimitEndsTheLeastRecentlyActiveFlowsAtOnce) {
  // A limit of three flows, applied to a fresh provider.
  maximumFlows_ = 3;
  provider_ = makeProvider();
  start();
  const double started = now_;
  // Last active at +5, +3 and +4 s: the second client's flow is the least recently active.
  for (const double at : {5.0, 3.0, 4.0}) {
    now_ = started + at;
    offer({});
  }
  const auto noticesShown = [this] {
    std::size_t count = 0;
    for (const auto& entry : log_.entries()) {
      // Counts only notices at the default level, the ones shown to users.
      count += entry.level == platform::LogLevel::defaultLevel &&
               entry.message.find("flow limit of 3 reached") != std::string::npos;
    }
    return count;
  };
  EXPECT_EQ(noticesShown(), 0u);

  now_ = started + 6;
  // The fourth flow evicts the one last active at +3 s.
  offer({});
  EXPECT_TRUE(offered_[1]->isReadClosed() && offered_[1]->isWriteClosed())
      << "closed at once, not 5 s later: its descriptor is needed now";
  for (const std::size_t kept : {0u, 2u, 3u}) {
    EXPECT_FALSE(offered_[kept]->isReadClosed()) << kept;
  }
  EXPECT_EQ(provider_->flowsForTest().size(), 3u);
  EXPECT_EQ(noticesShown(), 1u);

  // While flows keep being ended, the line comes once a minute.
  now_ = started + 30;
  // Evicts the next least active, the third flow at +4 s; the notice is held back because one was
  // shown at +6 s.
  offer({});
  EXPECT_TRUE(offered_[2]->isReadClosed());
  EXPECT_EQ(noticesShown(), 1u);
  now_ = started + 67;
  // At +67 s, more than a minute after the last notice, it is shown again.
  offer({});
  EXPECT_EQ(noticesShown(), 2u);
  EXPECT_EQ(provider_->flowsForTest().size(), 3u);
}

TEST(DNSProxyProviderFlowLimit, KeepsAQuarterOfTheDescriptorsForTheProcess) {
  // 1024 descriptors leave 768 flows, three quarters; zero descriptors still allow one flow.
  EXPECT_EQ(DNSProxyProvider::maximumFlowsFor(1024), 768u);
  EXPECT_EQ(DNSProxyProvider::maximumFlowsFor(0), 1u);
}

// ---- Health check

TEST(DNSProxyProviderClock, FlowAgesAreMeasuredOnTheMonotonicClockNotTheWallClock) {
  // A step of the wall clock must neither age every flow at once nor keep them forever.
  const auto seconds = [](auto time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
  };
  const double before = seconds(std::chrono::steady_clock::now());
  // The default clock must read between two steady_clock readings taken around it, in seconds.
  const double now = DNSProxyProvider::Dependencies{}.now();
  const double after = seconds(std::chrono::steady_clock::now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST_F(DNSProxyProviderTest, CleansUpOnlyAfterMoreThan60SecondsWithoutANewFlow) {
  start();
  const double started = now_;
  // Exactly 60 s since the last activity does not trigger cleanup.
  now_ = started + 60.0;
  provider_->performHealthCheckForTest();
  EXPECT_FALSE(log_.contains("HEALTH timeout, cleanup stale flows"));

  // Half a second more does, and cleanup then resets lastActivity to the check time.
  now_ = started + 60.5;
  provider_->performHealthCheckForTest();
  EXPECT_EQ(linesWith("HEALTH"), (std::vector<std::string>{"HEALTH check", "HEALTH check",
                                                           "HEALTH timeout, cleanup stale flows",
                                                           "HEALTH cleanup completed"}));
  EXPECT_EQ(provider_->lastActivity(), now_);
}

TEST_F(DNSProxyProviderTest, CleansUpForTheCountOnlyAboveAThousandFlows) {
  start();
  // A thousand flows are not too many; the 1001st triggers the count cleanup.
  for (int i = 0; i < 1000; ++i) {
    offer({});
  }
  provider_->performHealthCheckForTest();
  EXPECT_FALSE(log_.contains("HEALTH too many flows, cleanup"));
  offer({});
  provider_->performHealthCheckForTest();
  EXPECT_TRUE(log_.contains("HEALTH too many flows, cleanup"));
  // The count cleanup removes only stale flows, and none are stale yet.
  EXPECT_EQ(provider_->flowsForTest().size(), 1001u) << "no flow is stale yet";
}

TEST_F(DNSProxyProviderTest, AFlowIdleForMoreThan30SecondsIsRemovedAndClosed5SecondsLater) {
  start();
  // Three flows offered at once, then connected (a sign of life) at different times.
  const double offered = now_;
  for (int i = 0; i < 3; ++i) {
    offer({batchOf({query("example.com")})});
  }
  settle();
  // All three flows wait on unscripted connects.
  ASSERT_EQ(connector_->pendingCount(), 3u);
  const double checkTime = offered + 61;       // no new flow for over 60 s: the check cleans up
  std::vector<std::shared_ptr<Flow>> byAge(3); // idle for 10 s, 30 s and 30.5 s at the check
  // Each round completes a pending connect at its own time and assigns whichever flow newly
  // reached opened to byAge[index], giving idle times of 30.5, 30 and 10 s.
  for (const std::size_t index : {2u, 1u, 0u}) {
    now_ = checkTime - std::array{10.0, 30.0, 30.5}[index];
    connector_->completePendingWithSuccess();
    settle();
    for (const auto& flow : provider_->flowsForTest()) {
      if (flow->state() == Flow::State::opened &&
          std::count(byAge.begin(), byAge.end(), flow) == 0) {
        byAge[index] = flow;
      }
    }
  }
  ASSERT_TRUE(byAge[0] && byAge[1] && byAge[2]);
  now_ = checkTime;

  provider_->performHealthCheckForTest();
  const auto remaining = provider_->flowsForTest();
  // Only the flow idle for 30.5 s is removed; exactly 30 s is kept.
  EXPECT_EQ(remaining.size(), 2u);
  EXPECT_EQ(std::count(remaining.begin(), remaining.end(), byAge[2]), 0);
  // Connected in offer order: the oldest is the first client's flow.
  const auto& oldestClient = offered_[0];
  EXPECT_FALSE(oldestClient->isReadClosed());
  // The removed flow's client closes only after the 5 s delay.
  loop_->advance(5s);
  EXPECT_TRUE(oldestClient->isReadClosed() && oldestClient->isWriteClosed());
  EXPECT_FALSE(offered_[1]->isReadClosed());
  EXPECT_EQ(byAge[1]->state(), Flow::State::opened);
}

TEST_F(DNSProxyProviderTest, TheTimerChecksEvery10SecondsUntilStop) {
  start();
  // Running the main queue once starts the timer; checks then come every 10 s, so 10 s gives one
  // and a further 20 s gives three.
  mainQueue_->runPending();
  mainQueue_->advance(10s);
  EXPECT_EQ(linesWith("HEALTH check").size(), 1u);
  mainQueue_->advance(20s);
  EXPECT_EQ(linesWith("HEALTH check").size(), 3u);
  stop();
  // After stop the timer fires no more checks.
  mainQueue_->advance(60s);
  EXPECT_EQ(linesWith("HEALTH check").size(), 3u);
}

TEST_F(DNSProxyProviderTest, AStopBeforeTheTimerBlockRanKeepsTheTimerOff) {
  start();
  stop();
  // The stop came before the queued start work ran, so running it now starts no timer.
  mainQueue_->runPending();
  mainQueue_->advance(60s);
  EXPECT_TRUE(linesWith("HEALTH").empty());
}

} // namespace
} // namespace velmora::proxy
