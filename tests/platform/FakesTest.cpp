/*
 * Checks the fakes that stand in for platform networking. FakeConnector's bootstrap reports
 * scripted connect outcomes through a ManualEventLoop and records attempts and channels.
 * FakeUDPFlow completes a pending datagram read when the test queues a batch. Nothing from the
 * connector arrives until the test calls runPending or advance. NullHandler only counts bytes read
 * and inactive events.
 */
#include "platform/testing/FakeClientBootstrap.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>

namespace velmora::platform::testing {
namespace {

using namespace std::chrono_literals;

class NullHandler final : public ChannelInboundHandler {
public:
  void channelRead(Channel&, ByteBuffer& data) override { reads += data.readableBytes(); }
  void errorCaught(Channel&, const std::error_code&) override {}
  void channelInactive(Channel&) override { ++inactive; }
  std::size_t reads = 0;
  int inactive = 0;
};

TEST(FakeConnector, ScriptedOutcomesArriveOnTheLoopAndTimeoutsAfterTheConnectTimeout) {
  auto loop = ManualEventLoop::create();
  auto connector = FakeConnector::create();
  auto handler = std::make_shared<NullHandler>();
  // factory() gives a function taking the same arguments as AsioClientBootstrap::create: loop,
  // handler source and connect timeout.
  auto bootstrap = connector->factory()(
      loop, [&](Channel&) { return handler; }, 3s);
  connector->scriptTimeout();
  connector->scriptSuccess();
  std::vector<ConnectOutcome> outcomes;
  const auto record = [&](ConnectOutcome outcome) { outcomes.push_back(std::move(outcome)); };

  bootstrap->connect("2001:db8::53", 1253, record);
  bootstrap->connect("192.0.2.53", 1253, record);
  // The success is reported at this runPending. The scripted timeout waits for the 3 s connect
  // timeout on the loop's clock, checked just before and exactly at 3 s.
  loop->runPending();
  ASSERT_EQ(outcomes.size(), 1U) << "the timeout must wait for the connect timeout";
  loop->advance(2999ms);
  ASSERT_EQ(outcomes.size(), 1U);
  loop->advance(1ms);
  ASSERT_EQ(outcomes.size(), 2U);

  EXPECT_TRUE(outcomes[0].succeeded());
  EXPECT_EQ(outcomes[1].error, "connect timed out");
  ASSERT_EQ(connector->attempts().size(), 2U);
  EXPECT_EQ(connector->attempts()[0].host, "2001:db8::53");
  auto channel = connector->channels().at(0);
  EXPECT_EQ(channel->handler(), handler);

  const std::uint8_t bytes[] = {1, 2, 3};
  // The counts are checked after runPending, and the repeated close must still give exactly one
  // inactive.
  channel->deliverRead(bytes);
  channel->close();
  channel->close();
  loop->runPending();
  EXPECT_EQ(handler->reads, 3U);
  EXPECT_EQ(handler->inactive, 1);
}

TEST(FakeUDPFlow, PendingReadCompletesWhenTheTestQueuesABatchAndAfterCloseReportsTheEnd) {
  auto flow = FakeUDPFlow::create();
  std::vector<std::optional<DatagramBatch>> results;
  const auto read = [&] {
    flow->readDatagrams([&](std::optional<DatagramBatch> batch, std::optional<FlowError> error) {
      EXPECT_FALSE(error);
      results.push_back(std::move(batch));
    });
  };

  // With nothing queued the read stays pending; queueBatch completes it at once, with no loop
  // involved.
  read();
  EXPECT_TRUE(flow->isReadPending());
  flow->queueBatch({{{0xAB}, NWEndpoint("192.0.2.1", 53)}});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]->at(0).endpoint.description(), "192.0.2.1:53");

  read();
  // Two closes end the pending read once with no batch, yet both are recorded in readCloses.
  flow->closeReadWithError(std::nullopt);
  flow->closeReadWithError(std::nullopt);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_FALSE(results[1].has_value()) << "a closed read side ends the pending read";
  EXPECT_EQ(flow->readCloses().size(), 2U);
}

} // namespace
} // namespace velmora::platform::testing
