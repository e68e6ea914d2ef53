#pragma once

#include "dnsProxy/Flow.h"
#include "dnsProxy/UpstreamResolver.h"
#include "platform/ClientBootstrap.h"
#include "platform/EventLoop.h"
#include "platform/EventLoopGroup.h"
#include "platform/NEDNSProxyProvider.h"
#include "platform/TaskExecutor.h"
#include "platform/TaskHandle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::proxy {

// The DNS proxy provider: takes the system's UDP flows, screens their queries, forwards
// them over one TCP connection per flow to the first upstream resolver that accepts, and
// cleans up stale flows every 10 s. All its state lives here; see the diagram in the .cpp.
class DNSProxyProvider final : public platform::NEDNSProxyProvider,
                               public std::enable_shared_from_this<DNSProxyProvider> {
public:
  // What the provider runs on, injected so tests can drive it with fakes.
  struct Dependencies {
    // Makes the event-loop group of startProxy with the given number of threads.
    std::function<std::shared_ptr<platform::EventLoopGroup>(std::size_t threadCount)>
        makeEventLoopGroup;
    // Makes each flow's upstream connector.
    platform::ClientBootstrapFactory makeBootstrap;
    // Runs the flows' intake and next-batch tasks.
    std::shared_ptr<platform::TaskExecutor> executor;
    // Runs the health-check timer.
    std::shared_ptr<platform::EventLoop> mainQueue;
    // Wall clock, seconds since 1970 (the clock of Flow::lastActivityTime).
    std::function<double()> now = secondsSince1970;
    // Processor cores available to the process.
    std::function<unsigned()> availableCores;
    // Tried in order for every flow.
    std::vector<UpstreamResolver> upstreams = defaultUpstreams();
  };

  static constexpr std::chrono::nanoseconds connectTimeout = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds healthCheckInterval = std::chrono::seconds(10);
  static constexpr double activityTimeout = 60.0;
  static constexpr double staleFlowAge = 30.0;
  static constexpr std::size_t flowCountLimit = 1000;
  static constexpr std::size_t maximumGroupThreads = 4;

  // A provider in the Created state; logs "LIFECYCLE init DNSProxyProvider".
  [[nodiscard]] static std::shared_ptr<DNSProxyProvider> create(Dependencies dependencies);

  // Reads the token (under "VendorData" or at the top level), makes the event-loop group,
  // reports success (always) and starts the health check. Any thread.
  void startProxy(std::optional<platform::PropertyDictionary> options,
                  StartCompletion completionHandler) override;
  // Stops the health check, invalidates every flow, shuts the group down (blocking) and
  // calls the completion. Any thread but one of the group's loops.
  void stopProxy(StopCompletion completionHandler) override;
  // Declines self-traffic and every flow while stopped; otherwise registers a Flow, starts
  // its intake task and returns true. Any thread; does not wait for the flow.
  bool handleNewUDPFlow(std::shared_ptr<platform::UDPFlow> flow,
                        const platform::NWEndpoint& initialRemoteFlowEndpoint) override;

  // Whether a signing identifier is one of this agent's own programs: the agent's
  // identifier itself or one below it.
  [[nodiscard]] static bool isSelfTraffic(std::string_view signingIdentifier) noexcept;

  [[nodiscard]] std::uint32_t token() const noexcept { return token_.load(); }
  [[nodiscard]] double lastActivity() const noexcept { return lastActivity_.load(); }
  [[nodiscard]] bool isStarted() const;
  [[nodiscard]] std::vector<std::shared_ptr<Flow>> flowsForTest() const;
  void performHealthCheckForTest() { performHealthCheck(); }

private:
  using Batch = platform::DatagramBatch;
  using UDPFlowPtr = std::shared_ptr<platform::UDPFlow>;
  using FlowPtr = std::shared_ptr<Flow>;
  using ChannelPtr = std::shared_ptr<platform::Channel>;
  using BootstrapPtr = std::shared_ptr<platform::ClientBootstrap>;
  using LoopPtr = std::shared_ptr<platform::EventLoop>;

  explicit DNSProxyProvider(Dependencies dependencies);

  // What a read ends in, first batch or later: the lines it logs and the state it leaves the
  // flow in.
  struct BatchSteps {
    std::string_view readError;
    std::optional<Flow::State> readErrorState;
    std::string_view empty;
    std::optional<Flow::State> emptyState;
    std::string_view invalid;
    std::string_view dohBlocked;
    std::string_view clean;
  };
  static const BatchSteps firstBatchSteps;
  static const BatchSteps nextBatchSteps;

  void startIntake(UDPFlowPtr udpFlow, FlowPtr flow, BootstrapPtr bootstrap, LoopPtr eventLoop);
  // Closes the flow on a read error, an empty batch or an invalid first datagram, and answers
  // a DoH look-up itself; returns the batch only when it is to go upstream.
  std::optional<Batch> screenBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                   std::optional<Batch> batch,
                                   std::optional<platform::FlowError> error,
                                   const BatchSteps& steps);
  void handleFirstBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                        const BootstrapPtr& bootstrap, const LoopPtr& eventLoop,
                        std::optional<Batch> batch, std::optional<platform::FlowError> error);
  void readNextDatagrams(UDPFlowPtr udpFlow, FlowPtr flow, ChannelPtr channel);
  void handleNextBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow, const ChannelPtr& channel,
                       std::optional<Batch> batch, std::optional<platform::FlowError> error);
  // Tries upstreams_[hostIndex...] in order; the outcome arrives on the flow's loop.
  void connectToUpstream(std::size_t hostIndex, BootstrapPtr bootstrap, LoopPtr eventLoop,
                         FlowPtr flowWrapper, UDPFlowPtr udpFlow, Batch firstPairs);
  // Answers a DoH bootstrap look-up with SERVFAIL, then closes the flow as readError.
  void answerDohLookupAndClose(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                               const platform::FlowDatagram& query);
  void respondLocally(const UDPFlowPtr& udpFlow, std::vector<std::uint8_t> packet,
                      const platform::NWEndpoint& endpoint, std::function<void()> done);
  void closeUDPFlow(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                    std::optional<platform::FlowError> error);
  // The client's side of closeUDPFlow, for a flow that has already invalidated itself.
  void closeSystemFlow(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                       const std::optional<platform::FlowError>& error);
  void removeFlow(const Flow& flow);
  [[nodiscard]] std::shared_ptr<platform::EventLoopGroup> currentGroup() const;
  void onDestroy(const Flow& flow);

  void startHealthMonitoring(platform::TaskHandle timer);
  void scheduleHealthCheck(platform::TaskHandle timer, platform::EventLoop::Clock::time_point due);
  void performHealthCheck();
  void cleanupStaleFlows();

  const Dependencies dependencies_;

  std::atomic<std::uint32_t> token_{0};
  // Seconds since 1970 of the last new flow or timeout clean-up.
  std::atomic<double> lastActivity_;

  mutable std::mutex flowsLock_;
  std::unordered_map<std::int64_t, FlowPtr> flows_; // guarded by flowsLock_
  // Written by start and stop, read by the flow entry on other threads; guarded by flowsLock_
  // so a flow entry racing with a stop either lands in the set the stop takes or is declined.
  std::shared_ptr<platform::EventLoopGroup> group_;

  // Cancels the repeating health check; start and stop may race with the timer block.
  std::mutex healthCheckTimerLock_;
  platform::TaskHandle healthCheckTimer_; // guarded by healthCheckTimerLock_
};

} // namespace velmora::proxy
