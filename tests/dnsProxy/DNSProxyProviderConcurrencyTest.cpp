/*
 * Runs the DNS proxy provider on real threads, with a thread-pool executor and an Asio event-loop
 * group, while a scripted fake connector answers its upstream connects. The fixture starts the
 * provider when it is built. When it is destroyed it stops the provider and then shuts the
 * executor down. offerFromThreads has plain threads each build fake client flows carrying one
 * query and hand them to handleNewUDPFlow, then joins the threads and merges the flows. One test
 * races flow intake against a tight health-check loop, the other races it against stopProxy, and
 * both poll flowsForTest until the registry is empty.
 */
#include "dnsProxy/DNSProxyProvider.h"
#include "platform/AsioEventLoopGroup.h"
#include "platform/ThreadPoolTaskExecutor.h"
#include "platform/testing/FakeClientBootstrap.h"
#include "platform/testing/FakeUDPFlow.h"
#include "platform/testing/ManualEventLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeConnector;
using platform::testing::FakeUDPFlow;

// The destination every fake flow is offered with and every query datagram is addressed to.
const platform::NWEndpoint resolverEndpoint{"127.0.0.1", 53};

// A query for example.com A with id `id`.
std::vector<std::uint8_t> query(std::uint8_t id) {
  return {0x00, id,  0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 'e', 'x',
          'a',  'm', 'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01};
}

// The provider on real threads: a thread-pool executor and an Asio event-loop group, with
// scripted upstream connections.
class DNSProxyProviderConcurrencyTest : public ::testing::Test {
protected:
  DNSProxyProviderConcurrencyTest() {
    DNSProxyProvider::Dependencies dependencies;
    dependencies.makeEventLoopGroup = [](std::size_t threads) {
      return std::make_shared<platform::AsioEventLoopGroup>(threads);
    };
    dependencies.makeBootstrap = connector_->factory();
    dependencies.executor = executor_;
    dependencies.mainQueue = platform::testing::ManualEventLoop::create();
    // A fixed core count, so the size of the event-loop group does not depend on the machine
    // running the test.
    dependencies.availableCores = [] { return 2u; };
    provider_ = DNSProxyProvider::create(std::move(dependencies));
    // The completion ignores any error; both tests assume the start succeeded.
    provider_->startProxy(platform::PropertyDictionary{}, [](std::optional<platform::Error>) {});
  }

  ~DNSProxyProviderConcurrencyTest() override {
    // The provider is stopped first and the executor shut down only after it, in that order.
    provider_->stopProxy([] {});
    executor_->shutdown();
  }

  // Offers `count` flows from each of `threads` threads; each flow sends one query, then ends
  // unless `keepOpen`.
  std::vector<std::shared_ptr<FakeUDPFlow>> offerFromThreads(int threads, int count,
                                                             bool keepOpen) {
    // One vector per thread, so workers never push into a shared container; they are merged only
    // after every worker has joined.
    std::vector<std::vector<std::shared_ptr<FakeUDPFlow>>> perThread(
        static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // perThread is captured by reference; it outlives the workers because all of them are joined
      // below before it is read.
      workers.emplace_back([this, t, count, keepOpen, &perThread] {
        for (int i = 0; i < count; ++i) {
          auto flow = FakeUDPFlow::create();
          // The id is the loop index cast to a byte, so ids are distinct within one thread but
          // repeat across threads.
          flow->queueBatch({{query(static_cast<std::uint8_t>(i)), resolverEndpoint}});
          // Without an end-of-flow the flow's next read stays pending, so the flow stays
          // registered until something else ends it.
          if (!keepOpen) {
            flow->queueEndOfFlow();
          }
          provider_->handleNewUDPFlow(flow, resolverEndpoint);
          // The flow is kept even if the provider declined it, so the caller can end its pending
          // reads later.
          perThread[static_cast<std::size_t>(t)].push_back(std::move(flow));
        }
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
    std::vector<std::shared_ptr<FakeUDPFlow>> all;
    for (auto& flows : perThread) {
      all.insert(all.end(), flows.begin(), flows.end());
    }
    return all;
  }

  // Waits (bounded) until no flow is registered.
  bool waitForNoFlows() {
    // Polls every 2 ms for at most 10 s and returns false on timeout, leaving the caller to decide
    // whether that fails the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!provider_->flowsForTest().empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Shared by the fixture; each scripted outcome answers one connect attempt, in the order the
  // attempts arrive.
  std::shared_ptr<FakeConnector> connector_ = FakeConnector::create();
  std::shared_ptr<platform::ThreadPoolTaskExecutor> executor_ =
      std::make_shared<platform::ThreadPoolTaskExecutor>(4);
  std::shared_ptr<DNSProxyProvider> provider_;
};

TEST_F(DNSProxyProviderConcurrencyTest, FlowsOpenAndCloseFromSeveralThreadsBesideTheHealthCheck) {
  constexpr int threads = 4;
  constexpr int perThread = 50;
  // Enough for every flow to connect itself, and for the pools' connects besides.
  const auto connects =
      static_cast<std::size_t>(threads * perThread) +
      DNSProxyProvider::maximumGroupThreads * UpstreamPool::Settings{}.maximumIdle;
  // With 4 threads of 50 flows this scripts 200 successes, plus the idle stock each possible
  // loop's pool may connect.
  for (std::size_t i = 0; i < connects; ++i) {
    connector_->scriptSuccess();
  }
  std::atomic<bool> done{false};
  // Calls the health check about every 100 µs, concurrently with intake and with the flows
  // closing, until done is set.
  std::thread healthCheck([this, &done] {
    while (!done.load()) {
      provider_->performHealthCheckForTest();
      std::this_thread::sleep_for(100us);
    }
  });

  const auto flows = offerFromThreads(threads, perThread, false);
  for (const auto& flow : flows) {
    // Each flow ended after its query, so every one of them should close by itself.
    EXPECT_TRUE(flow->waitForClosed(10s));
  }
  EXPECT_TRUE(waitForNoFlows());
  done.store(true);
  healthCheck.join();
  // At most one connect per flow, plus what the loops' pools keep ready.
  EXPECT_LE(connector_->attempts().size(), connects);
}

TEST_F(DNSProxyProviderConcurrencyTest, StopWhileFlowsAreBeingOfferedAndServed) {
  // 400 covers 4 threads of 100 flows, with one connect each.
  for (int i = 0; i < 400; ++i) {
    connector_->scriptSuccess();
  }
  std::thread stopper([this] {
    // The short delay lets the stop land while the workers are still offering flows.
    std::this_thread::sleep_for(2ms);
    provider_->stopProxy([] {});
  });
  // keepOpen leaves the flows registered and reading when the stop arrives.
  const auto flows = offerFromThreads(4, 100, true);
  stopper.join();
  EXPECT_FALSE(provider_->isStarted());

  // As the system does for a stopped provider: its clients' flows end.
  for (const auto& flow : flows) {
    // Only flows still waiting on a read are ended; flows the stop already closed are left alone.
    if (flow->isReadPending()) {
      flow->queueEndOfFlow();
    }
  }
  EXPECT_TRUE(waitForNoFlows()) << "a flow that slipped in during the stop was left behind";
  // Once stopped, the provider declines new flows.
  EXPECT_FALSE(provider_->handleNewUDPFlow(FakeUDPFlow::create(), resolverEndpoint));
}

} // namespace
} // namespace velmora::proxy
