// Actors of the DNS proxy and the threads they run on:
//
//   system (any thread)          FlowIntake (executor, per flow)  flow's event loop
//   -------------------          -------------------------------  -----------------
//   startProxy/stopProxy ---+
//   handleNewUDPFlow        |    opening: open
//     |  Flow::create       |    firstBatch: read, screen
//     |  flows += Flow -----+      |  connecting ---------------->  connect (3 s each,
//     '-> FlowIntake.start --------'                               up to 4 resolvers)
//                                                                    | Flow.handle
//                                  forwarding: read <--------------- | Flow.sendPackets
//                                    | screen                        v
//                                    | Flow.sendPackets ------->  Connection -> channel
//                                    '-> read next batch ...     FlowChannelHandler
//                                                                    | answer
//   main queue: health check every 10 s                             v
//     cleanupStaleFlows: flows -= stale, Flow.invalidate      Flow.sendResponseToSystem
//
// Ownership: `flows` holds each Flow strongly; an intake lives by its pending operation and
// holds the provider weakly, like every other callback the provider hands out. `flows` and
// `group` share one lock (table_), never held while a Flow, the logger or the platform is
// called.
#include "dnsProxy/DNSProxyProvider.h"

#include "dnsProxy/FlowChannelHandler.h"
#include "dnsProxy/LogLine.h"
#include "dnsProxy/ProxyNotice.h"
#include "dnsProxy/UpstreamChannelHandler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::proxy {
namespace {

using platform::Number;
using platform::PropertyDictionary;

constexpr std::string_view agentIdentifier = "com.velmora.agent";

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

// The provider's own token lines are info entries, hidden at the usual level; a missing
// token is worth seeing there, since every query then goes out with token 0.
void noticeMissingToken() {
  writeNotice(platform::LogLevel::defaultLevel,
              "no account token in the start options (missing or not a "
              "number): every query is sent with token 0");
}

} // namespace

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::create(Dependencies dependencies) {
  auto provider = std::shared_ptr<DNSProxyProvider>(new DNSProxyProvider(std::move(dependencies)));
  logLine("LIFECYCLE init DNSProxyProvider");
  return provider;
}

DNSProxyProvider::DNSProxyProvider(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      upstreams_(std::make_shared<const std::vector<UpstreamResolver>>(dependencies_.upstreams)),
      health_(std::make_shared<ResolverHealth>(upstreams_->size())),
      lastActivity_(dependencies_.now()) {}

bool DNSProxyProvider::isSelfTraffic(std::string_view signingIdentifier) noexcept {
  // A prefix test with a dot boundary: "contains" would let any program exempt itself from
  // filtering by putting the agent's name into its own identifier.
  return signingIdentifier == agentIdentifier ||
         (signingIdentifier.starts_with(agentIdentifier) &&
          signingIdentifier.size() > agentIdentifier.size() &&
          signingIdentifier[agentIdentifier.size()] == '.');
}

std::size_t DNSProxyProvider::maximumFlowsFor(std::size_t descriptors) noexcept {
  return std::max<std::size_t>(1, descriptors / 4 * 3);
}

bool DNSProxyProvider::isStarted() const {
  return currentGroup() != nullptr;
}

std::shared_ptr<platform::EventLoopGroup> DNSProxyProvider::currentGroup() const {
  return table_.lock()->group;
}

std::vector<std::pair<std::string, std::string>> DNSProxyProvider::statusFields() const {
  const ProxyCounters::Snapshot counters = dependencies_.counters->snapshot();
  const std::size_t flowCount = table_.lock()->flows.size();
  std::string resolver = "none";
  if (counters.resolverInUse && *counters.resolverInUse < dependencies_.upstreams.size()) {
    resolver = dependencies_.upstreams[*counters.resolverInUse].description();
  }
  std::vector<std::pair<std::string, std::string>> fields{{"resolver", std::move(resolver)}};
  for (std::size_t i = 0; i < proxyCounterCount; ++i) {
    const auto counter = static_cast<ProxyCounter>(i);
    if (counter == ProxyCounter::upstreamConnectionsOpen) {
      fields.emplace_back("flows_open", std::to_string(flowCount));
    }
    fields.emplace_back(counterName(counter), std::to_string(counters[counter]));
  }
  return fields;
}

std::vector<std::shared_ptr<Flow>> DNSProxyProvider::flowsForTest() const {
  const auto table = table_.lock();
  std::vector<FlowPtr> flows;
  for (const auto& [id, flow] : table->flows) {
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
  group.swap(table_.lock()->group); // an earlier group is released, after the lock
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
  std::unordered_map<const platform::EventLoop*, std::shared_ptr<UpstreamPool>> pools;
  {
    auto table = table_.lock();
    taken.swap(table->flows);
    group.swap(table->group);
    pools.swap(table->pools);
  }
  for (const auto& [id, flow] : taken) {
    flow->invalidate();
  }
  // Idle connections close with the flows; the shutdown below runs these tasks first.
  for (const auto& [loop, pool] : pools) {
    pool->eventLoop()->execute([pool] { pool->shutDown(); });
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
  auto eventLoop = group ? loopForNewFlow(*group) : nullptr;
  if (!eventLoop) {
    logLine("🆘 FLOW EventLoopGroup is nil → drop 🆘");
    return false;
  }

  auto flowWrapper = Flow::create(
      eventLoop, token_.load(), upstreams_->front().host,
      [weak = weak_from_this()](const FlowPtr& destroyed) {
        if (const auto self = weak.lock()) {
          self->onDestroy(*destroyed);
        }
      },
      dependencies_.now, dependencies_.counters);
  flowWrapper->attach(flow);
  flowWrapper->updateNetworkEndpoint(initialRemoteFlowEndpoint);

  std::size_t activeFlows = 0;
  std::vector<FlowPtr> evicted;
  {
    auto table = table_.lock();
    if (table->group == group) {
      evicted = takeFlowsToEvict(*table);
      table->flows.emplace(flowWrapper->id(), flowWrapper);
      activeFlows = table->flows.size();
    }
  }
  evict(evicted);
  if (activeFlows == 0) { // stopped meanwhile
    logLine("🆘 FLOW EventLoopGroup is nil → drop 🆘");
    return false;
  }
  logLine("✅ FLOW inserted activeFlows=", activeFlows, " ✅");

  // Every upstream channel can change hands: its handler passes events to the flow's.
  auto bootstrap = dependencies_.makeBootstrap(
      eventLoop,
      [weakFlow = std::weak_ptr(flowWrapper),
       counters = dependencies_.counters](platform::Channel&) {
        return UpstreamChannelHandler::create(FlowChannelHandler::create(weakFlow, counters));
      },
      connectTimeout);
  auto pool = poolFor(group, eventLoop);
  FlowIntake::create({.udpFlow = std::move(flow),
                      .flow = std::move(flowWrapper),
                      .bootstrap = std::move(bootstrap),
                      .pool = std::move(pool),
                      .health = health_,
                      .executor = dependencies_.executor,
                      .upstreams = upstreams_,
                      .registry = weak_from_this(),
                      .counters = dependencies_.counters})
      ->start();
  return true;
}

std::vector<DNSProxyProvider::FlowPtr> DNSProxyProvider::takeFlowsToEvict(FlowTable& table) const {
  std::vector<FlowPtr> evicted;
  auto& flows = table.flows;
  while (!flows.empty() && flows.size() >= dependencies_.maximumFlows) {
    // One pass per eviction: the table is small enough, and only a full one pays it.
    const auto oldest = std::min_element(flows.begin(), flows.end(), [](auto& a, auto& b) {
      return a.second->lastActivityTime() < b.second->lastActivityTime();
    });
    evicted.push_back(std::move(oldest->second));
    flows.erase(oldest);
  }
  return evicted;
}

void DNSProxyProvider::evict(const std::vector<FlowPtr>& evicted) {
  if (evicted.empty()) {
    return;
  }
  if (evictionNotice_.take(dependencies_.now())) {
    writeNotice(platform::LogLevel::defaultLevel,
                "flow limit of " + std::to_string(dependencies_.maximumFlows) +
                    " reached: the least recently active flows are being ended to make room");
  }
  for (const auto& flow : evicted) {
    flow->end();
  }
}

std::shared_ptr<platform::EventLoop>
DNSProxyProvider::loopForNewFlow(platform::EventLoopGroup& group) {
  auto loop = group.next();
  const auto table = table_.lock();
  if (!loop || table->group.get() != &group) {
    return loop;
  }
  const double now = dependencies_.now();
  table->newFlows.note(now);
  if (table->newFlows.perSecond(now) >= gatherBelowFlowsPerSecond) {
    return loop;
  }
  if (const auto own = table->pools.find(loop.get());
      own != table->pools.end() && own->second->hasReady()) {
    return loop;
  }
  for (const auto& [key, pool] : table->pools) {
    if (pool->hasReady()) {
      return pool->eventLoop();
    }
  }
  return loop;
}

std::shared_ptr<UpstreamPool>
DNSProxyProvider::poolFor(const std::shared_ptr<platform::EventLoopGroup>& group,
                          const std::shared_ptr<platform::EventLoop>& loop) {
  {
    const auto table = table_.lock();
    if (table->group != group) {
      return nullptr;
    }
    if (const auto found = table->pools.find(loop.get()); found != table->pools.end()) {
      return found->second;
    }
  }
  // Made outside the lock: it asks the platform for a connector.
  auto made = UpstreamPool::create({.loop = loop,
                                    .upstreams = *upstreams_,
                                    .health = health_,
                                    .counters = dependencies_.counters},
                                   dependencies_.makeBootstrap);
  const auto table = table_.lock();
  if (table->group != group) {
    return nullptr; // stopped meanwhile; the unused pool holds nothing
  }
  return table->pools.try_emplace(loop.get(), std::move(made)).first->second;
}

void DNSProxyProvider::removeFlow(const Flow& flow) {
  const FlowPtr removed = takeFlow(flow); // dropped here, after the lock
}

DNSProxyProvider::FlowPtr DNSProxyProvider::takeFlow(const Flow& flow) {
  FlowPtr removed;
  auto table = table_.lock();
  if (const auto found = table->flows.find(flow.id());
      found != table->flows.end() && found->second.get() == &flow) {
    removed = std::move(found->second);
    table->flows.erase(found);
  }
  return removed;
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
  const std::size_t flowCount = table_.lock()->flows.size();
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
    auto table = table_.lock();
    auto& flows = table->flows;
    for (auto it = flows.begin(); it != flows.end();) {
      if (now - it->second->lastActivityTime() > staleFlowAge) {
        stale.push_back(std::move(it->second));
        it = flows.erase(it);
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
