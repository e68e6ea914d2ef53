#pragma once

#include "dnsProxy/DecayingRate.h"
#include "dnsProxy/Flow.h"
#include "dnsProxy/FlowIntake.h"
#include "dnsProxy/Guarded.h"
#include "dnsProxy/ProxyCounters.h"
#include "dnsProxy/ResolverHealth.h"
#include "dnsProxy/UpstreamPool.h"
#include "dnsProxy/UpstreamResolver.h"
#include "platform/ClientBootstrap.h"
#include "platform/EventLoop.h"
#include "platform/EventLoopGroup.h"
#include "platform/NEDNSProxyProvider.h"
#include "platform/NoticeThrottle.h"
#include "platform/TaskExecutor.h"
#include "platform/TaskHandle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::proxy {

// The DNS proxy provider: takes the system's UDP flows, screens their queries, forwards
// them over one TCP connection per flow to the first upstream resolver that accepts, and
// cleans up stale flows every 10 s. Each flow's own steps live in its FlowIntake; the provider
// keeps start and stop, the token, the flow table and the health check. See the diagram in
// the .cpp.
class DNSProxyProvider final : public platform::NEDNSProxyProvider,
                               public FlowRegistry,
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
    // Monotonic seconds: the clock of lastActivity and of every Flow::lastActivityTime. Ages
    // only, so a step of the wall clock neither ends every flow nor keeps them forever.
    Flow::Clock now = monotonicSeconds;
    // Processor cores available to the process.
    std::function<unsigned()> availableCores;
    // Tried in order for every flow.
    std::vector<UpstreamResolver> upstreams = defaultUpstreams();
    // Flows held at once. Each costs an upstream connection, and so a descriptor: a new flow
    // past it ends the least recently active one, so one program holding many sockets cannot
    // take DNS from all others. The process sets it from its descriptor limit.
    std::size_t maximumFlows = 4096;
    // What the provider and its flows count.
    std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>();
  };

  static constexpr std::chrono::nanoseconds connectTimeout = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds healthCheckInterval = std::chrono::seconds(10);
  static constexpr double activityTimeout = 60.0;
  static constexpr double staleFlowAge = 30.0;
  static constexpr std::size_t flowCountLimit = 1000;
  static constexpr std::size_t maximumGroupThreads = 4;
  // At most one "flows are being ended to make room" line per this many seconds.
  static constexpr double evictionNoticeInterval = 60.0;

  // The flows a process may hold with `descriptors` file descriptors: one each for its
  // upstream connection, and a quarter kept for the process itself and for flows still
  // closing.
  [[nodiscard]] static std::size_t maximumFlowsFor(std::size_t descriptors) noexcept;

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
  // Takes the flow out of `flows`; nothing when it is not there. Any thread.
  void removeFlow(const Flow& flow) override;

  // Whether a signing identifier is one of this agent's own programs: the agent's
  // identifier itself or one below it.
  [[nodiscard]] static bool isSelfTraffic(std::string_view signingIdentifier) noexcept;

  [[nodiscard]] std::uint32_t token() const noexcept { return token_.load(); }
  [[nodiscard]] double lastActivity() const noexcept { return lastActivity_.load(); }
  [[nodiscard]] bool isStarted() const;
  // The status lines of the provider: the resolver connected last ("none" before the
  // first), then every counter with the flows registered among them. Any thread.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> statusFields() const;
  [[nodiscard]] std::vector<std::shared_ptr<Flow>> flowsForTest() const;
  void performHealthCheckForTest() { performHealthCheck(); }

private:
  using FlowPtr = std::shared_ptr<Flow>;

  // The live flows and the loops they run on, behind one lock: a flow entry racing with a
  // stop either lands in the set the stop takes or finds no group and is declined.
  struct FlowTable {
    std::unordered_map<std::int64_t, FlowPtr> flows;
    // Written by start and stop, read by the flow entry.
    std::shared_ptr<platform::EventLoopGroup> group;
    // The ready upstream connections of each loop of `group`, made as flows arrive there.
    std::unordered_map<const platform::EventLoop*, std::shared_ptr<UpstreamPool>> pools;
    // New flows of about the last second, for choosing their loops.
    DecayingRate newFlows{1.0};
  };

  explicit DNSProxyProvider(Dependencies dependencies);

  // Takes the flow out of `flows`. The removed owner is handed back so that the caller drops
  // it after the lock: it may be the last one, and a Flow's destructor calls out.
  [[nodiscard]] FlowPtr takeFlow(const Flow& flow);
  [[nodiscard]] std::shared_ptr<platform::EventLoopGroup> currentGroup() const;
  // Takes the least recently active flows out of a full table, leaving room for one more.
  [[nodiscard]] std::vector<FlowPtr> takeFlowsToEvict(FlowTable& table) const;
  void evict(const std::vector<FlowPtr>& evicted);
  // Below this many new flows a second, flows gather on loops where a connection is ready:
  // one loop serves them with a sliver of a core, and the other loops' stock runs out
  // instead of each costing a handshake and an idle connection. Above it they take the
  // loops in turn, spreading over the cores.
  static constexpr double gatherBelowFlowsPerSecond = 10;
  // The next loop of `group` in turn, unless new flows are few, it has no ready connection
  // and another loop has.
  [[nodiscard]] std::shared_ptr<platform::EventLoop>
  loopForNewFlow(platform::EventLoopGroup& group);
  // The pool of `loop`, made on first use; none once `group` has been stopped.
  [[nodiscard]] std::shared_ptr<UpstreamPool>
  poolFor(const std::shared_ptr<platform::EventLoopGroup>& group,
          const std::shared_ptr<platform::EventLoop>& loop);
  void onDestroy(const Flow& flow);

  void startHealthMonitoring(platform::TaskHandle timer);
  void scheduleHealthCheck(platform::TaskHandle timer, platform::EventLoop::Clock::time_point due);
  void performHealthCheck();
  void cleanupStaleFlows();

  const Dependencies dependencies_;
  // Shared by every flow's intake.
  const std::shared_ptr<const std::vector<UpstreamResolver>> upstreams_;
  const std::shared_ptr<ResolverHealth> health_;

  std::atomic<std::uint32_t> token_{0};
  // Monotonic seconds of the last new flow or timeout clean-up.
  std::atomic<double> lastActivity_;

  // Never locked while a Flow, the logger or the platform is called.
  Guarded<FlowTable> table_;
  platform::NoticeThrottle evictionNotice_{evictionNoticeInterval};

  // Cancels the repeating health check; start and stop may race with the timer block.
  std::mutex healthCheckTimerLock_;
  platform::TaskHandle healthCheckTimer_; // guarded by healthCheckTimerLock_
};

} // namespace velmora::proxy
