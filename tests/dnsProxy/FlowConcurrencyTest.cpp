/*
 * Runs one flow from several threads at once and checks that it still ends as expected, and that
 * connection ids stay unique across threads. In the first test the main thread plays the loop,
 * delivering a framed answer and running posted work. Meanwhile one thread forwards batches and
 * moves the endpoint, one polls activity time and state, and one invalidates the flow. The second
 * test creates connections from four threads and compares their ids.
 */
#include "dnsProxy/Connection.h"
#include "dnsProxy/Flow.h"
#include "dnsProxy/FlowChannelHandler.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace velmora::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::NWEndpoint;
using platform::testing::CapturingLogSink;
using platform::testing::FakeChannel;
using platform::testing::FakeUDPFlow;
using platform::testing::ManualEventLoop;

constexpr int rounds = 2000;

// The flow's threads at once: the loop delivering answers and running posted batches,
// the provider's intake forwarding batches and moving the endpoint, the health check
// reading the last activity, and stop invalidating. ThreadSanitizer judges.
TEST(FlowConcurrency, AnswersArriveWhileOtherThreadsReadAndInvalidate) {
  CapturingLogSink sink(platform::LogLevel::defaultLevel); // info off: the race is the point
  auto loop = ManualEventLoop::create();
  loop->setInEventLoop(false); // callers off the loop thread post their batches
  auto channel = FakeChannel::create(loop);
  auto udpFlow = FakeUDPFlow::create();
  std::atomic<int> destroyed{0};
  // The flow reads a real monotonic clock here, so the polled activity time must end above zero.
  auto flow = Flow::create(
      loop, 1, "2001:db8::53", [&destroyed](const auto&) { ++destroyed; }, monotonicSeconds);
  channel->setHandler(FlowChannelHandler::create(flow));
  flow->attach(udpFlow);
  flow->updateNetworkEndpoint(NWEndpoint("192.0.2.53", 53));
  flow->markOpened();
  flow->handle(channel);

  std::atomic<bool> intakeDone{false};
  std::thread intake([&] {
    for (int i = 0; i < rounds; ++i) {
      const auto id = static_cast<std::uint8_t>(i);
      // Each round flips the endpoint's port between 53 and 54 and sends a 12-byte query. Its id
      // is the round number cut to one byte, so ids repeat every 256 rounds.
      flow->updateNetworkEndpoint(NWEndpoint("192.0.2.53", static_cast<std::uint16_t>(53 + i % 2)));
      flow->sendPackets({{0x00, id, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}, channel);
      flow->complete();
    }
    intakeDone = true;
  });
  std::thread healthCheck([&] {
    double newest = 0;
    do {
      newest = std::max(newest, flow->lastActivityTime());
      (void)flow->state();
      (void)flow->isFlowOpened();
    } while (!intakeDone);
    EXPECT_GT(newest, 0.0);
  });
  std::thread stop([&] {
    for (int i = 0; i < 3; ++i) {
      flow->invalidate();
      std::this_thread::yield();
    }
  });

  // A two-byte prefix of 12, followed by a 12-byte message with id 0.
  const Bytes answer{0x00, 0x0C, 0x00, 0x00, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}; // framed
  while (!intakeDone) {
    channel->deliverRead(answer);
    loop->runPending();
  }
  intake.join();
  healthCheck.join();
  stop.join();
  loop->runPending();
  // Ten seconds of loop time lets the 5 s close that invalidate schedules run.
  loop->advance(std::chrono::seconds(10));

  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(flow->state(), Flow::State::closed);
  // Each sendPackets call must produce exactly one upstream write, one per round.
  EXPECT_EQ(channel->writes().size(), static_cast<std::size_t>(rounds));
}

TEST(ConnectionConcurrency, IdsStayUniqueAcrossThreads) {
  constexpr int perThread = 500;
  std::vector<std::vector<std::int64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < perThread; ++i) {
        mine.push_back(Connection::create({}, 0, nullptr)->id());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::int64_t> all;
  for (const auto& mine : ids) {
    // is_sorted alone would allow repeats. The set size checked below, 4 × 500 = 2000, rules them
    // out.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "ids rise on each thread";
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), ids.size() * perThread);
}

} // namespace
} // namespace velmora::proxy
