/*
 * Drives UpstreamPool on a manual event loop with a scripted fake connector to check how it keeps
 * idle upstream connections ready. A flow takes an idle link and points its handler at itself, or
 * finds none and asks for a refill. Connects run only when the loop runs, trying resolvers in
 * ResolverHealth's order and counting failures and fallbacks in ProxyCounters. The tests cover how
 * the wanted stock follows flow rate and round-trip time, when idle links are dropped, that dead
 * or chatty links are never handed out, and that shutdown or destruction closes everything and
 * leaves no timer.
 */
#include "dnsProxy/UpstreamPool.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeClientBootstrap.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::CapturingLogSink;
using platform::testing::FakeChannel;
using platform::testing::FakeConnector;
using platform::testing::ManualEventLoop;

// Three resolvers in fallback order; the indices 0 to 2 used in the tests refer to this list.
const std::vector<UpstreamResolver> resolvers{
    {"2001:db8::53", true, 1253}, {"2001:db8::153", true, 1253}, {"192.0.2.53", false, 1253}};

// Records what reaches the flow's side of a handed-out channel.
class RecordingHandler final : public platform::ChannelInboundHandler {
public:
  // Counts readable bytes only; nothing is consumed from the buffer.
  void channelRead(platform::Channel&, platform::ByteBuffer& data) override {
    bytes += data.readableBytes();
  }
  void errorCaught(platform::Channel&, const std::error_code&) override {}
  void channelInactive(platform::Channel&) override { ++inactive; }
  std::size_t bytes = 0;
  int inactive = 0;
};

class UpstreamPoolTest : public ::testing::Test {
protected:
  // Default Settings; tests needing a fresh loop and connector rebuild the pool after
  // shutDownAndDrain.
  UpstreamPoolTest() { pool_ = makePool({}); }
  // A connect still queued on the loop holds the connector, which holds the loop: run it
  // into the shut pool so nothing is left behind.
  ~UpstreamPoolTest() override { shutDownAndDrain(); }

  void shutDownAndDrain() {
    if (pool_) {
      // The pool is shut before pending work runs, so queued connects complete into a closed pool.
      pool_->shutDown();
    }
    loop_->runPending();
  }

  std::shared_ptr<UpstreamPool> makePool(UpstreamPool::Settings settings) {
    // Health and counters are shared with the fixture, so tests can mark resolvers unanswered and
    // read what the pool counted.
    return UpstreamPool::create(
        {.loop = loop_, .upstreams = resolvers, .health = health_, .counters = counters_},
        connector_->factory(), settings);
  }

  // Takes a connection as a new flow would: the flow's handler replaces the pool's, and a
  // flow that found none refills the pool once it has connected itself.
  std::optional<UpstreamLink> takeForFlow() {
    auto link = pool_->take();
    if (link) {
      link->handler->setTarget(flowHandler_);
    } else {
      // Only an empty take leads to refill here; a successful take queues its own replacement,
      // which is why tests script a connect before taking.
      pool_->refill();
    }
    return link;
  }

  std::vector<std::string> hostsTried() const {
    std::vector<std::string> hosts;
    for (const auto& attempt : connector_->attempts()) {
      hosts.push_back(attempt.host);
    }
    return hosts;
  }

  std::shared_ptr<FakeChannel> fake(const UpstreamLink& link) const {
    // Every channel the fake connector hands out is a FakeChannel, so the downcast lets tests
    // inject peer events.
    return std::static_pointer_cast<FakeChannel>(link.channel);
  }

  // Declared first, so it is destroyed last, after the pool and everything that may log.
  CapturingLogSink log_{platform::LogLevel::debug};
  std::shared_ptr<ManualEventLoop> loop_ = ManualEventLoop::create();
  std::shared_ptr<FakeConnector> connector_ = FakeConnector::create();
  std::shared_ptr<ResolverHealth> health_ = std::make_shared<ResolverHealth>(resolvers.size());
  std::shared_ptr<ProxyCounters> counters_ = std::make_shared<ProxyCounters>();
  std::shared_ptr<RecordingHandler> flowHandler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<UpstreamPool> pool_;
};

TEST_F(UpstreamPoolTest, FirstFlowFindsItEmptyAndTheNextTakesTheConnectionMadeMeanwhile) {
  connector_->scriptSuccess();
  // The first flow finds no idle link; the refill's connect runs only on runPending, and goes to
  // resolver 0, first in order.
  EXPECT_FALSE(takeForFlow());
  loop_->runPending();
  ASSERT_EQ(pool_->idleCount(), 1U);
  EXPECT_EQ(hostsTried(), (std::vector<std::string>{"2001:db8::53"}));

  connector_->scriptSuccess();
  // This flow gets that link, and the success scripted just before serves the replacement its take
  // queues.
  const auto link = takeForFlow();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->resolver, 0U);
  // The flow's handler now gets the channel's events.
  const std::vector<std::uint8_t> answer{0, 1, 7};
  fake(*link)->deliverRead(answer);
  EXPECT_EQ(flowHandler_->bytes, 3U);
  EXPECT_TRUE(link->channel->isActive());
}

TEST_F(UpstreamPoolTest, ConnectsInFallbackOrderAndLeavesSkippedResolversLast) {
  connector_->scriptFailure(); // first refuses
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  ASSERT_EQ(pool_->idleCount(), 1U);
  EXPECT_EQ(hostsTried(), (std::vector<std::string>{"2001:db8::53", "2001:db8::153"}));
  // The pool's connects count with the flows'.
  EXPECT_EQ(counters_->snapshot()[ProxyCounter::upstreamConnectFailures], 1);
  EXPECT_EQ(counters_->snapshot()[ProxyCounter::upstreamFallbacks], 1);

  // Resolver 0 left two queries unanswered: new connections go to 1 first.
  health_->recordUnanswered(0, loop_->now());
  health_->recordUnanswered(0, loop_->now());
  connector_->scriptSuccess();
  // The link left idle earlier is on resolver 1, and its replacement also goes to resolver 1 first
  // because resolver 0 is now last.
  EXPECT_EQ(pool_->take()->resolver, 1U);
  loop_->runPending();
  EXPECT_EQ(hostsTried().back(), "2001:db8::153");
}

TEST_F(UpstreamPoolTest, SkippedResolverIsTriedWhenEveryOtherFailsAndThatEndsItsSkip) {
  health_->recordUnanswered(0, loop_->now());
  health_->recordUnanswered(0, loop_->now());
  connector_->scriptFailure();
  connector_->scriptFailure();
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  // Resolvers 1 and 2 refuse, so skipped resolver 0 is reached as the last fallback, and that
  // success clears its skip.
  EXPECT_EQ(hostsTried(),
            (std::vector<std::string>{"2001:db8::153", "192.0.2.53", "2001:db8::53"}));
  EXPECT_FALSE(health_->isSkipped(0, loop_->now()));
  EXPECT_EQ(pool_->idleCount(), 1U);
}

TEST_F(UpstreamPoolTest, WithEveryResolverSkippedReadyConnectionsStillGoOut) {
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  ASSERT_EQ(pool_->idleCount(), 1U);
  // With every resolver skipped, none is passed over, so the idle link stays eligible.
  for (std::size_t resolver = 0; resolver < resolvers.size(); ++resolver) {
    health_->recordUnanswered(resolver, loop_->now());
    health_->recordUnanswered(resolver, loop_->now());
  }
  const auto link = pool_->take();
  ASSERT_TRUE(link) << "no resolver is better than the one it is connected to";
  EXPECT_TRUE(link->channel->isActive());
}

TEST_F(UpstreamPoolTest, IdleConnectionClosedOrSpokenOnByTheUpstreamIsNeverHandedOut) {
  const struct {
    const char* what;
    void (*peer)(FakeChannel&);
  } cases[] = {
      {"end of stream", [](FakeChannel& channel) { channel.deliverEndOfStream(); }},
      {"reset",
       [](FakeChannel& channel) {
         channel.deliverError(std::make_error_code(std::errc::connection_reset));
       }},
      {"bytes nobody asked for",
       [](FakeChannel& channel) {
         const std::vector<std::uint8_t> stray{0, 2, 0xAB, 0xCD};
         channel.deliverRead(stray);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shutDownAndDrain();
    loop_ = ManualEventLoop::create();
    connector_ = FakeConnector::create();
    pool_ = makePool({});
    // Five flows 100 ms apart give a rate that keeps exactly one link ready.
    for (int flow = 0; flow < 5; ++flow) { // flows every 100 ms
      connector_->scriptSuccess();
      (void)takeForFlow();
      loop_->advance(100ms);
    }
    ASSERT_EQ(pool_->idleCount(), 1U);
    // The newest channel is the one left idle.
    const auto first = connector_->channels().back();
    loop_->advance(200ms);

    // Successes for whatever replacements the peer event and the next takes start.
    for (int connect = 0; connect < 3; ++connect) {
      connector_->scriptSuccess();
    }
    c.peer(*first);
    // A flow arriving before the pool has heard of it still never gets it.
    const auto early = takeForFlow();
    EXPECT_TRUE(!early || early->channel != first);
    // Running the loop lets the pool act on the peer event, after which the link must be closed.
    loop_->runPending();
    EXPECT_FALSE(first->isActive());
    const auto next = takeForFlow();
    ASSERT_TRUE(next) << "a replacement was made for the next flow";
    EXPECT_NE(next->channel, first);
    EXPECT_TRUE(next->channel->isActive());
  }
}

TEST_F(UpstreamPoolTest, StockGrowsWithTheRateOfNewFlows) {
  pool_->noteRoundTrip(20ms);
  // Two successes per flow cover the taken link's replacement and any extra connect the growing
  // stock wants.
  for (int flow = 0; flow < 300; ++flow) {
    connector_->scriptSuccess();
    connector_->scriptSuccess();
    (void)takeForFlow();
    loop_->advance(10ms);
  }
  // Two round trips' worth of flows at one per 10 ms, plus one.
  EXPECT_EQ(pool_->wantedIdle(loop_->now()), 5U);
  EXPECT_EQ(pool_->idleCount() + pool_->connectingCount(), 5U);
  EXPECT_TRUE(takeForFlow());
}

TEST_F(UpstreamPoolTest, FewLookUpsAMinuteKeepOneAndSilenceKeepsNone) {
  pool_->noteRoundTrip(20ms);
  for (int flow = 0; flow < 10; ++flow) {
    connector_->scriptSuccess();
    (void)takeForFlow();
    loop_->runPending();
    EXPECT_LE(pool_->idleCount(), 1U);
    // One flow every 20 s keeps at most one link; after the last flow, 20 s plus 61 s without
    // flows empty the pool.
    loop_->advance(20s);
  }
  EXPECT_EQ(pool_->idleCount(), 1U);
  loop_->advance(61s);
  EXPECT_EQ(pool_->idleCount(), 0U);
  EXPECT_EQ(loop_->pendingTaskCount(), 0U) << "an empty pool sets no timer";
}

TEST_F(UpstreamPoolTest, ShrinksBackAfterABurst) {
  pool_->noteRoundTrip(20ms);
  std::vector<UpstreamLink> taken;
  for (int flow = 0; flow < 30; ++flow) {
    connector_->scriptSuccess();
    connector_->scriptSuccess();
    if (auto link = takeForFlow()) {
      taken.push_back(std::move(*link));
    }
    // Flows 1 ms apart take links faster than they are replaced, so several flows find none and
    // refill.
    loop_->advance(1ms);
  }
  for (auto& link : taken) {
    // Giving every held link back lifts the stock above two, but never past maximumIdle.
    pool_->giveBack(std::move(link));
  }
  const auto peak = pool_->idleCount();
  EXPECT_GT(peak, 2U);
  EXPECT_LE(peak, UpstreamPool::Settings{}.maximumIdle);
  // The stock drains in steps: at most two left after 30 s, none after 70 s.
  loop_->advance(30s);
  EXPECT_LE(pool_->idleCount(), 2U);
  loop_->advance(40s);
  EXPECT_EQ(pool_->idleCount(), 0U);
}

TEST_F(UpstreamPoolTest, GivenBackConnectionsGoOutFirstUnlessNoLongerFit) {
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  connector_->scriptSuccess();
  auto link = takeForFlow();
  ASSERT_TRUE(link);
  loop_->runPending();
  const auto channel = link->channel;
  // A given-back link joins the idle ones, and the next take hands it out before the one the pool
  // connected itself.
  pool_->giveBack(std::move(*link));
  EXPECT_EQ(pool_->idleCount(), 2U);
  connector_->scriptSuccess();
  auto again = takeForFlow();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->channel, channel);

  // One given back after its upstream closed it is closed, not kept.
  fake(*again)->deliverEndOfStream();
  loop_->runPending();
  const auto before = pool_->idleCount();
  pool_->giveBack(std::move(*again));
  EXPECT_EQ(pool_->idleCount(), before);
}

TEST_F(UpstreamPoolTest, UpstreamThatDropsIdleConnectionsSoonIsNotFedNewOnes) {
  // Look-ups every 20 s against an upstream that closes idle connections after 2.5 s:
  // keeping one ready would cost a connection every 2.5 s for nothing.
  for (int flow = 0; flow < 6; ++flow) {
    connector_->scriptSuccess();
    (void)takeForFlow();
    loop_->runPending();
    loop_->advance(2500ms);
    // Closes, as such an upstream would after 2.5 s, every live channel whose handler still
    // targets the pool rather than the flow, which are the idle ones.
    for (const auto& channel : connector_->channels()) {
      if (channel->isActive() && channel->handler() &&
          std::static_pointer_cast<UpstreamChannelHandler>(channel->handler())->target() !=
              flowHandler_) {
        channel->deliverEndOfStream();
      }
    }
    loop_->advance(17500ms);
  }
  // Six flows over 120 s with every idle link lost after 2.5 s must cost at most two connects, so
  // the pool stops keeping a link ready here.
  EXPECT_LE(connector_->attempts().size(), 2U);
}

TEST_F(UpstreamPoolTest, NoRetryStormWhenEveryResolverFails) {
  // Three failures cover one pass over all three resolvers.
  for (int attempt = 0; attempt < 3; ++attempt) {
    connector_->scriptFailure();
  }
  (void)takeForFlow();
  loop_->advance(30s);
  EXPECT_EQ(connector_->attempts().size(), 3U) << "one pass over the list, then wait for demand";
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  EXPECT_EQ(pool_->idleCount(), 1U);
}

TEST_F(UpstreamPoolTest, ShutDownClosesIdleAndLateConnectsAndKeepsNothingGivenBack) {
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  auto held = takeForFlow(); // its replacement stays pending...
  connector_->completePendingWithSuccess();
  loop_->runPending();
  auto second = takeForFlow(); // ...and so does this one's
  ASSERT_TRUE(held && second);
  // The second link goes back idle while the first stays with its flow; the connect queued by the
  // second take is still pending.
  pool_->giveBack(std::move(*second));
  ASSERT_EQ(pool_->idleCount(), 1U);
  ASSERT_EQ(connector_->pendingCount(), 1U);
  EXPECT_EQ(counters_->snapshot()[ProxyCounter::upstreamConnectionsOpen], 2)
      << "idle and handed-out connections alike are open";

  pool_->shutDown();
  EXPECT_EQ(pool_->idleCount(), 0U);
  // The connect finishing after shutDown must be closed, not added to the pool.
  connector_->completePendingWithSuccess();
  loop_->runPending();
  // A link given back after shutDown is closed, not kept.
  pool_->giveBack(std::move(*held));
  EXPECT_EQ(pool_->idleCount(), 0U);
  for (const auto& channel : connector_->channels()) {
    EXPECT_FALSE(channel->isActive());
  }
  loop_->runPending();
  EXPECT_EQ(loop_->pendingTaskCount(), 0U) << "no timer left behind";
  EXPECT_EQ(counters_->snapshot()[ProxyCounter::upstreamConnectionsOpen], 0);
}

TEST_F(UpstreamPoolTest, LogsOnlyAtDebugLevel) {
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  // One refill-and-connect cycle must log something, and every entry must be at debug level.
  const auto entries = log_.entries();
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.level, platform::LogLevel::debug) << entry.message;
  }
}

TEST_F(UpstreamPoolTest, PendingWorkFindsNothingOnceThePoolIsGone) {
  connector_->scriptSuccess();
  (void)takeForFlow();
  loop_->runPending();
  auto held = takeForFlow(); // its replacement stays pending
  ASSERT_TRUE(held);
  pool_->giveBack(std::move(*held));
  ASSERT_EQ(connector_->pendingCount(), 1U);
  // The first channel created is the link held and then given back, so it is the idle one.
  const auto idle = connector_->channels()[0];
  // Dropping the only reference destroys the pool while a connect is still queued.
  pool_.reset();
  EXPECT_FALSE(idle->isActive()) << "a pool that goes away closes what it held";
  // The connect finishing after the pool is gone, and two minutes of timers, must leave no channel
  // open.
  connector_->completePendingWithSuccess();
  loop_->advance(2min);
  for (const auto& channel : connector_->channels()) {
    EXPECT_FALSE(channel->isActive());
  }
}

} // namespace
} // namespace velmora::proxy
