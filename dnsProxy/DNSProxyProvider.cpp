// Actors of the DNS proxy and the threads they run on:
//
//   system (any thread)          executor task (per flow)        flow's event loop
//   -------------------          ------------------------        -----------------
//   startProxy/stopProxy ---+
//   handleNewUDPFlow        |    intake: open, read 1st batch
//     |  Flow::create       |      |  screen 1st datagram
//     |  flows += Flow -----+      |  connectToUpstream -------->  connect (3 s each,
//     '-> intake task -------------'                               up to 4 resolvers)
//                                                                    | Flow.handle
//                                  next-batch task <---------------- | Flow.sendPackets
//                                    | read, screen                  v
//                                    | Flow.sendPackets ------->  Connection -> channel
//                                    '-> next-batch task ...     FlowChannelHandler
//                                                                    | answer
//   main queue: health check every 10 s                             v
//     cleanupStaleFlows: flows -= stale, Flow.invalidate      Flow.sendResponseToSystem
//
// Ownership: `flows` holds each Flow strongly; every callback the provider hands out holds
// the provider weakly. flowsLock_ guards `flows` and `group` and is never held while a Flow,
// the logger or the platform is called.
#include "dnsProxy/DNSProxyProvider.h"

#include "dnsProxy/FlowChannelHandler.h"
#include "dnsProxy/LogLine.h"
#include "dnsProxy/MissingTokenNotice.h"
#include "dnsProxy/Screening.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::proxy {
namespace {

using platform::Number;
using platform::PropertyDictionary;

constexpr std::string_view agentIdentifier = "com.velmora.agent";

std::string_view familyLabel(const UpstreamResolver& upstream) {
  return upstream.isIPv6 ? "IPv6" : "IPv4";
}

// NSNumber's unsignedIntValue: the number converted to an unsigned 32-bit integer.
std::uint32_t unsignedIntValue(const Number& number) {
  return std::visit(
      [](auto value) -> std::uint32_t {
        using Value = decltype(value);
        if constexpr (std::is_same_v<Value, double>) {
          // Out-of-range doubles have no defined conversion; treat them as no token.
          if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) {
            return 0;
          }
          return static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
        } else {
          return static_cast<std::uint32_t>(value);
        }
      },
      number.value);
}

// The dictionary the token is read from: "VendorData" when it is a dictionary, else the
// options themselves.
const PropertyDictionary& tokenSource(const std::optional<PropertyDictionary>& options) {
  static const PropertyDictionary empty;
  if (!options) {
    return empty;
  }
  if (!options->empty()) {
    if (const auto vendorData = options->find("VendorData"); vendorData != options->end()) {
      if (const auto* nested = std::get_if<PropertyDictionary>(&vendorData->second.value)) {
        return *nested;
      }
    }
  }
  return *options;
}

std::vector<std::vector<std::uint8_t>> datagramsOf(platform::DatagramBatch& batch) {
  std::vector<std::vector<std::uint8_t>> datas;
  datas.reserve(batch.size());
  for (platform::FlowDatagram& pair : batch) {
    datas.push_back(std::move(pair.bytes));
  }
  return datas;
}

} // namespace

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::create(Dependencies dependencies) {
  auto provider = std::shared_ptr<DNSProxyProvider>(new DNSProxyProvider(std::move(dependencies)));
  logLine("LIFECYCLE init DNSProxyProvider");
  return provider;
}

DNSProxyProvider::DNSProxyProvider(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), lastActivity_(dependencies_.now()) {}

bool DNSProxyProvider::isSelfTraffic(std::string_view signingIdentifier) noexcept {
  // A prefix test with a dot boundary: "contains" would let any program exempt itself from
  // filtering by putting the agent's name into its own identifier.
  return signingIdentifier == agentIdentifier ||
         (signingIdentifier.starts_with(agentIdentifier) &&
          signingIdentifier.size() > agentIdentifier.size() &&
          signingIdentifier[agentIdentifier.size()] == '.');
}

bool DNSProxyProvider::isStarted() const {
  return currentGroup() != nullptr;
}

std::shared_ptr<platform::EventLoopGroup> DNSProxyProvider::currentGroup() const {
  const std::lock_guard lock(flowsLock_);
  return group_;
}

std::vector<std::shared_ptr<Flow>> DNSProxyProvider::flowsForTest() const {
  const std::lock_guard lock(flowsLock_);
  std::vector<FlowPtr> flows;
  for (const auto& [id, flow] : flows_) {
    flows.push_back(flow);
  }
  return flows;
}

// ---- Lifecycle

void DNSProxyProvider::startProxy(std::optional<PropertyDictionary> options,
                                  StartCompletion completionHandler) {
  logLine("LIFECYCLE startProxy begin");

  const PropertyDictionary& source = tokenSource(options);
  const auto entry = source.find("token");
  if (entry != source.end() && std::holds_alternative<Number>(entry->second.value)) {
    token_.store(unsignedIntValue(std::get<Number>(entry->second.value)));
    logLine("✅ TOKEN received NSNumber ✅");
  } else if (entry != source.end() && std::holds_alternative<std::uint32_t>(entry->second.value)) {
    token_.store(std::get<std::uint32_t>(entry->second.value));
    logLine("✅ TOKEN received UInt32 ✅");
  } else {
    token_.store(0);
    logLine("🆘 TOKEN missing 🆘");
    noticeMissingToken();
  }

  const unsigned cores = dependencies_.availableCores ? dependencies_.availableCores() : 1;
  const std::size_t threads = std::clamp<std::size_t>(cores, 1, maximumGroupThreads);
  auto group = dependencies_.makeEventLoopGroup(threads);
  {
    const std::lock_guard lock(flowsLock_);
    group.swap(group_); // an earlier group is released, after the lock
  }
  group.reset();

  completionHandler(std::nullopt);
  logLine("LIFECYCLE startProxy end (success)");

  // The timer's handle exists before its block runs, so a stop that comes first wins.
  auto timer = platform::TaskHandle::create();
  {
    const std::lock_guard lock(healthCheckTimerLock_);
    // A second start replaces the timer; the old one is stopped rather than left running
    // beside it.
    healthCheckTimer_.cancel();
    healthCheckTimer_ = timer;
  }
  startHealthMonitoring(std::move(timer));
}

void DNSProxyProvider::stopProxy(StopCompletion completionHandler) {
  logLine("LIFECYCLE stopProxy begin");
  {
    const std::lock_guard lock(healthCheckTimerLock_);
    healthCheckTimer_.cancel();
    healthCheckTimer_ = {};
  }

  // The group is cleared together with taking the flows: a flow entry racing with the stop
  // either lands in the set taken here or finds no group, and none is left behind on loops
  // that are going away.
  std::unordered_map<std::int64_t, FlowPtr> taken;
  std::shared_ptr<platform::EventLoopGroup> group;
  {
    const std::lock_guard lock(flowsLock_);
    taken.swap(flows_);
    group.swap(group_);
  }
  for (const auto& [id, flow] : taken) {
    flow->invalidate();
  }

  if (group) {
    if (const auto error = group->syncShutdownGracefully()) {
      logLine("EventLoopGroup shutdown error: ", *error);
    } else {
      logLine("EventLoopGroup shutdown OK");
    }
  }

  completionHandler();
  logLine("LIFECYCLE stopProxy end");
}

// ---- Flow intake

bool DNSProxyProvider::handleNewUDPFlow(std::shared_ptr<platform::UDPFlow> flow,
                                        const platform::NWEndpoint& initialRemoteFlowEndpoint) {
  lastActivity_.store(dependencies_.now());
  const std::string signingIdentifier = flow->sourceAppSigningIdentifier();
  logLine("✅ FLOW new ✅");

  if (isSelfTraffic(signingIdentifier)) {
    logLine("⚠️ FLOW drop self-traffic ⚠️");
    return false;
  }
  const auto group = currentGroup();
  LoopPtr eventLoop = group ? group->next() : nullptr;
  if (!eventLoop) {
    logLine("🆘 FLOW EventLoopGroup is nil → drop 🆘");
    return false;
  }

  auto flowWrapper = Flow::create(eventLoop, token_.load(), dependencies_.upstreams.front().host,
                                  [weak = weak_from_this()](const FlowPtr& destroyed) {
                                    if (const auto self = weak.lock()) {
                                      self->onDestroy(*destroyed);
                                    }
                                  });
  // The upstream ended the connection: the client's flow is closed at once, so its next
  // query opens a new flow and connection instead of vanishing into a dead one.
  flowWrapper->setOnUpstreamClosed(
      [weak = weak_from_this(), weakUDPFlow = std::weak_ptr(flow)](const FlowPtr& closed) {
        const auto self = weak.lock();
        const auto udpFlow = weakUDPFlow.lock();
        if (self && udpFlow) {
          self->closeSystemFlow(udpFlow, closed, std::nullopt);
        }
      });
  flowWrapper->attach(flow);
  flowWrapper->updateNetworkEndpoint(initialRemoteFlowEndpoint);

  std::size_t activeFlows = 0;
  {
    const std::lock_guard lock(flowsLock_);
    if (group_ == group) {
      flows_.emplace(flowWrapper->id(), flowWrapper);
      activeFlows = flows_.size();
    }
  }
  if (activeFlows == 0) { // stopped meanwhile
    logLine("🆘 FLOW EventLoopGroup is nil → drop 🆘");
    return false;
  }
  logLine("✅ FLOW inserted activeFlows=", activeFlows, " ✅");

  auto bootstrap = dependencies_.makeBootstrap(
      eventLoop,
      [weakFlow = std::weak_ptr(flowWrapper)](platform::Channel&) {
        return FlowChannelHandler::create(weakFlow);
      },
      connectTimeout);
  startIntake(std::move(flow), std::move(flowWrapper), std::move(bootstrap), std::move(eventLoop));
  return true;
}

void DNSProxyProvider::startIntake(UDPFlowPtr udpFlow, FlowPtr flow, BootstrapPtr bootstrap,
                                   LoopPtr eventLoop) {
  dependencies_.executor->submit([weak = weak_from_this(), udpFlow = std::move(udpFlow),
                                  flow = std::move(flow), bootstrap = std::move(bootstrap),
                                  eventLoop = std::move(eventLoop)] {
    if (!weak.lock()) {
      return;
    }
    logLine("⚠️ FLOW open: begin ⚠️");
    udpFlow->open(
        [weak, udpFlow, flow, bootstrap, eventLoop](std::optional<platform::FlowError> error) {
          const auto self = weak.lock();
          if (!self) {
            return;
          }
          if (error) {
            flow->setState(Flow::State::openError);
            logLine("🆘 ", flow->logPrefix(), " flow open error 🆘");
            logLine("🆘 FLOW open error 🆘");
            self->closeUDPFlow(udpFlow, flow, error);
            return;
          }
          flow->setFlowOpened(true);
          logLine("✅ ", flow->logPrefix(), " flow open completed OK ✅");
          logLine("✅ FLOW open: success ✅");
          udpFlow->readDatagrams([weak, udpFlow, flow, bootstrap,
                                  eventLoop](std::optional<Batch> batch,
                                             std::optional<platform::FlowError> readError) {
            if (const auto provider = weak.lock()) {
              provider->handleFirstBatch(udpFlow, flow, bootstrap, eventLoop, std::move(batch),
                                         std::move(readError));
            }
          });
        });
  });
}

const DNSProxyProvider::BatchSteps DNSProxyProvider::firstBatchSteps{
    .readError = "🆘 FLOW readDatagrams error 🆘",
    .readErrorState = std::nullopt,
    .empty = "🆘 FLOW readDatagrams empty → close",
    .emptyState = std::nullopt,
    .invalid = "DNS invalid packet → drop",
    .dohBlocked = "DoH blocked",
    .clean = "DNS clean, connecting to upstream",
};

const DNSProxyProvider::BatchSteps DNSProxyProvider::nextBatchSteps{
    .readError = "UDP readDatagrams error",
    .readErrorState = Flow::State::readError,
    .empty = "UDP flow completed, closing",
    .emptyState = Flow::State::completed,
    .invalid = "DNS invalid packet, close flow",
    .dohBlocked = "🛡️ DoH bootstrap blocked",
    .clean = "DNS valid packet, sendPackets",
};

std::optional<DNSProxyProvider::Batch>
DNSProxyProvider::screenBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                              std::optional<Batch> batch, std::optional<platform::FlowError> error,
                              const BatchSteps& steps) {
  const auto closeWith = [&](std::string_view line, std::optional<Flow::State> state,
                             std::optional<platform::FlowError> reason) {
    logLine(line);
    if (state) {
      flow->setState(*state);
    }
    closeUDPFlow(udpFlow, flow, std::move(reason));
  };
  if (error) {
    closeWith(steps.readError, steps.readErrorState, std::move(error));
    return std::nullopt;
  }
  if (!batch || batch->empty()) {
    closeWith(steps.empty, steps.emptyState, std::nullopt);
    return std::nullopt;
  }
  logLine("UDP recv datagrams");
  flow->updateNetworkEndpoint(batch->front().endpoint);

  switch (screenDatagram(batch->front().bytes)) {
  case ScreeningVerdict::invalid:
    closeWith(steps.invalid, Flow::State::readError, std::nullopt);
    return std::nullopt;
  case ScreeningVerdict::dohBootstrap:
    logLine(steps.dohBlocked);
    answerDohLookupAndClose(udpFlow, flow, batch->front());
    return std::nullopt;
  case ScreeningVerdict::clean:
    logLine(steps.clean);
    return batch;
  }
  return std::nullopt;
}

void DNSProxyProvider::handleFirstBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                        const BootstrapPtr& bootstrap, const LoopPtr& eventLoop,
                                        std::optional<Batch> batch,
                                        std::optional<platform::FlowError> error) {
  if (auto clean =
          screenBatch(udpFlow, flow, std::move(batch), std::move(error), firstBatchSteps)) {
    connectToUpstream(0, bootstrap, eventLoop, flow, udpFlow, std::move(*clean));
  }
}

void DNSProxyProvider::answerDohLookupAndClose(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                               const platform::FlowDatagram& query) {
  auto answer = makeSERVFAILResponse(query.bytes).value_or(std::vector<std::uint8_t>{});
  // The flow is closed only once the answer has been written.
  respondLocally(udpFlow, std::move(answer), query.endpoint,
                 [weak = weak_from_this(), udpFlow, flow] {
                   if (const auto self = weak.lock()) {
                     flow->setState(Flow::State::readError);
                     self->closeUDPFlow(udpFlow, flow, std::nullopt);
                   }
                 });
}

void DNSProxyProvider::readNextDatagrams(UDPFlowPtr udpFlow, FlowPtr flow, ChannelPtr channel) {
  auto task = [weak = weak_from_this(), udpFlow = std::move(udpFlow), flow = std::move(flow),
               channel = std::move(channel)] {
    if (!weak.lock()) {
      return;
    }
    udpFlow->readDatagrams(
        [weak, udpFlow, flow, channel](std::optional<Batch> batch,
                                       std::optional<platform::FlowError> error) {
          if (const auto self = weak.lock()) {
            self->handleNextBatch(udpFlow, flow, channel, std::move(batch), std::move(error));
          }
        });
  };
  // Under load the read finds nothing queued yet (the last one took everything) and only
  // arms a pending read, so it starts right here, saving a thread hop per batch. A read that
  // completes inline and asks for the next one goes through the executor: batches never nest.
  thread_local int readsStartedHere = 0;
  if (readsStartedHere > 0) {
    dependencies_.executor->submit(std::move(task));
    return;
  }
  ++readsStartedHere;
  task();
  --readsStartedHere;
}

void DNSProxyProvider::handleNextBatch(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                       const ChannelPtr& channel, std::optional<Batch> batch,
                                       std::optional<platform::FlowError> error) {
  if (auto clean = screenBatch(udpFlow, flow, std::move(batch), std::move(error), nextBatchSteps)) {
    flow->sendPackets(datagramsOf(*clean), channel);
    readNextDatagrams(udpFlow, flow, channel);
  }
}

void DNSProxyProvider::respondLocally(const UDPFlowPtr& udpFlow, std::vector<std::uint8_t> packet,
                                      const platform::NWEndpoint& endpoint,
                                      std::function<void()> done) {
  udpFlow->writeDatagrams({{std::move(packet), endpoint}},
                          [done = std::move(done)](std::optional<platform::FlowError> error) {
                            logLine(error ? "LOCAL DNS response failed"
                                          : "LOCAL DNS response sent");
                            done();
                          });
}

// ---- Upstream connection

void DNSProxyProvider::connectToUpstream(std::size_t hostIndex, BootstrapPtr bootstrap,
                                         LoopPtr eventLoop, FlowPtr flowWrapper, UDPFlowPtr udpFlow,
                                         Batch firstPairs) {
  if (hostIndex >= dependencies_.upstreams.size() || !bootstrap) {
    logLine("🆘 UPSTREAM all failed → close flow 🆘");
    flowWrapper->setState(Flow::State::openError);
    closeUDPFlow(udpFlow, flowWrapper, std::nullopt);
    return;
  }
  const UpstreamResolver& upstream = dependencies_.upstreams[hostIndex];
  logLine("UPSTREAM trying ", familyLabel(upstream));
  bootstrap->connect(
      upstream.host, upstream.port,
      [weak = weak_from_this(), hostIndex, bootstrap, eventLoop, flowWrapper, udpFlow,
       firstPairs = std::move(firstPairs)](platform::ConnectOutcome outcome) mutable {
        const auto self = weak.lock();
        if (!self) {
          return;
        }
        const std::string_view label = familyLabel(self->dependencies_.upstreams[hostIndex]);
        if (!outcome.succeeded()) {
          logLine("UPSTREAM failed ", label);
          self->connectToUpstream(hostIndex + 1, std::move(bootstrap), std::move(eventLoop),
                                  std::move(flowWrapper), std::move(udpFlow),
                                  std::move(firstPairs));
          return;
        }
        logLine("UPSTREAM connected ", label);
        flowWrapper->handle(outcome.channel);
        flowWrapper->sendPackets(datagramsOf(firstPairs), outcome.channel);
        self->readNextDatagrams(std::move(udpFlow), std::move(flowWrapper),
                                std::move(outcome.channel));
      });
}

// ---- Closing

void DNSProxyProvider::closeUDPFlow(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                    std::optional<platform::FlowError> error) {
  closeSystemFlow(udpFlow, flow, error);
  flow->invalidate();
}

void DNSProxyProvider::closeSystemFlow(const UDPFlowPtr& udpFlow, const FlowPtr& flow,
                                       const std::optional<platform::FlowError>& error) {
  logLine("🔒 closeUDPFlow");
  udpFlow->closeReadWithError(error);
  udpFlow->closeWriteWithError(error);
  removeFlow(*flow);
}

void DNSProxyProvider::removeFlow(const Flow& flow) {
  FlowPtr removed; // released after the lock, in case it was the last owner
  const std::lock_guard lock(flowsLock_);
  if (const auto found = flows_.find(flow.id());
      found != flows_.end() && found->second.get() == &flow) {
    removed = std::move(found->second);
    flows_.erase(found);
  }
}

void DNSProxyProvider::onDestroy(const Flow& flow) {
  removeFlow(flow);
  logLine("⚠️ FLOW destroyed ⚠️");
}

// ---- Health monitoring

void DNSProxyProvider::startHealthMonitoring(platform::TaskHandle timer) {
  dependencies_.mainQueue->execute([weak = weak_from_this(), timer = std::move(timer)] {
    const auto self = weak.lock();
    if (self && !timer.isCancelled()) {
      self->scheduleHealthCheck(timer, self->dependencies_.mainQueue->now() + healthCheckInterval);
    }
  });
}

void DNSProxyProvider::scheduleHealthCheck(platform::TaskHandle timer,
                                           platform::EventLoop::Clock::time_point due) {
  const auto& mainQueue = dependencies_.mainQueue;
  const auto delay = std::max<std::chrono::nanoseconds>(due - mainQueue->now(), {});
  // Ticks keep to a fixed 10 s grid like a repeating timer, however long a check takes.
  mainQueue->scheduleTask(delay, timer.guard([weak = weak_from_this(), timer, due] {
    if (const auto self = weak.lock()) {
      self->performHealthCheck();
      self->scheduleHealthCheck(timer, due + healthCheckInterval);
    }
  }));
}

void DNSProxyProvider::performHealthCheck() {
  const double idleTime = dependencies_.now() - lastActivity_.load();
  std::size_t flowCount = 0;
  {
    const std::lock_guard lock(flowsLock_);
    flowCount = flows_.size();
  }
  logLine("HEALTH check");
  if (idleTime > activityTimeout) {
    logLine("HEALTH timeout, cleanup stale flows");
    cleanupStaleFlows();
    lastActivity_.store(dependencies_.now());
  }
  if (flowCount > flowCountLimit) {
    logLine("HEALTH too many flows, cleanup");
    cleanupStaleFlows();
  }
}

void DNSProxyProvider::cleanupStaleFlows() {
  const double now = dependencies_.now();
  std::vector<FlowPtr> stale;
  {
    const std::lock_guard lock(flowsLock_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second->lastActivityTime() > staleFlowAge) {
        stale.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& flow : stale) {
    flow->invalidate();
  }
  logLine("HEALTH cleanup completed");
}

} // namespace velmora::proxy
