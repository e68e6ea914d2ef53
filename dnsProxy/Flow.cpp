#include "dnsProxy/Flow.h"

#include "dnsProxy/LogLine.h"
#include "dnsProxy/dns/Wire.h"

#include <algorithm>
#include <random>
#include <utility>

namespace velmora::proxy {
namespace {

// Random and different on every run, like the hash of a fresh UUID.
std::int64_t randomFlowId() {
  // Seeded with 128 bits per thread, so threads never share a sequence of ids.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return static_cast<std::int64_t>(engine());
}

} // namespace

double monotonicSeconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Flow> Flow::create(std::shared_ptr<platform::EventLoop> eventLoop,
                                   std::uint32_t token, std::string originDns,
                                   FlowCallback onDestroy, Clock clock,
                                   std::shared_ptr<ProxyCounters> counters) {
  auto flow =
      std::shared_ptr<Flow>(new Flow(std::move(eventLoop), token, std::move(originDns),
                                     std::move(onDestroy), std::move(clock), std::move(counters)));
  logLine("✅ FLOW init ✅");
  return flow;
}

Flow::Flow(std::shared_ptr<platform::EventLoop> eventLoop, std::uint32_t token,
           std::string originDns, FlowCallback onDestroy, Clock clock,
           std::shared_ptr<ProxyCounters> counters)
    : eventLoop_(std::move(eventLoop)), token_(token), originDns_(std::move(originDns)),
      onDestroy_(std::move(onDestroy)), id_(randomFlowId()),
      logPrefix_("Flow@" + std::to_string(id_)), clock_(std::move(clock)),
      counters_(std::move(counters)), lastActivityTime_(clock_()) {}

Flow::~Flow() {
  if (const auto channel = systemSide_.lock()->upstreamChannel.lock()) {
    channel->close();
  }
}

void Flow::attach(std::shared_ptr<platform::UDPFlow> udpFlow) {
  systemSide_.lock()->udpFlow = std::move(udpFlow);
  logLine("✅ ", logPrefix_, " attach udpFlow OK ✅");
}

void Flow::updateNetworkEndpoint(platform::NWEndpoint endpoint) {
  systemSide_.lock()->networkEndpoint = std::move(endpoint);
  logLine("✅ ", logPrefix_, " updateNetworkEndpoint ✅");
}

void Flow::setOnUpstreamClosed(FlowCallback onUpstreamClosed) {
  systemSide_.lock()->onUpstreamClosed = std::move(onUpstreamClosed);
}

void Flow::markOpened() {
  systemSide_.lock()->opened = true;
}

void Flow::handle(const std::shared_ptr<platform::Channel>& channel) {
  noteActivity();
  state_.store(State::opened);
  systemSide_.lock()->upstreamChannel = channel;
  logLine("✅ ", logPrefix_, " handle: channel ready, triggering read ✅");
  channel->read();
}

void Flow::setUpstreamReports(UpstreamReports reports) {
  reports_ = std::move(reports);
}

bool Flow::releaseUpstreamChannel() {
  const auto side = systemSide_.lock();
  const auto channel = side->upstreamChannel.lock();
  if (!channel || !channel->isActive() || !connections_.empty()) {
    return false;
  }
  side->upstreamChannel.reset();
  repeatTask_.cancel();
  rereadPending_ = false;
  return true;
}

void Flow::sendPackets(std::vector<std::vector<std::uint8_t>> datas,
                       std::shared_ptr<platform::Channel> channel) {
  // Connections live on the loop, where their timers fire and their answers arrive.
  if (!eventLoop_->inEventLoop()) {
    eventLoop_->execute([weak = weak_from_this(), datas = std::move(datas),
                         channel = std::move(channel)]() mutable {
      if (const auto self = weak.lock()) {
        self->sendPacketsOnLoop(std::move(datas), *channel);
      }
    });
    return;
  }
  sendPacketsOnLoop(std::move(datas), *channel);
}

void Flow::sendPacketsOnLoop(std::vector<std::vector<std::uint8_t>> datas,
                             platform::Channel& channel) {
  logLine("✅ ", logPrefix_, " sendPackets ✅");
  // A channel that failed or closed takes nothing more, and queries waiting on it would only
  // hold memory until they time out.
  if (!channel.isActive()) {
    logLine("🆘 ", logPrefix_, " sendPackets: upstream channel closed → dropped 🆘");
    return;
  }
  // maximumPendingQueries unanswered means the upstream has stopped answering (its socket
  // buffers can swallow far more than the channel's write queue ever holds): the flow ends
  // as on a channel error, so the client's next query gets a new flow and connection.
  if (connections_.size() + datas.size() > maximumPendingQueries) {
    logLine("🆘 ", logPrefix_, " sendPackets: too many queries waiting → close flow 🆘");
    endForUpstream({});
    channel.close();
    return;
  }
  const auto created = createConnections(std::move(datas));
  logLine("✅ ", logPrefix_, " connections created ✅");
  // One batch is written at once: its queries share a deadline, and are counted together.
  const auto deadline = eventLoop_->now() + Connection::noAnswerTimeout;
  std::int64_t forwarded = 0;
  std::vector<std::vector<std::uint8_t>> localAnswers;
  for (const auto& connection : created) {
    switch (connection->sendPacket(channel)) {
    case Connection::SendOutcome::awaitingAnswer:
      awaitAnswer(connection, deadline);
      ++forwarded;
      break;
    case Connection::SendOutcome::untaggable:
      if (auto answer = connection->formErrAnswer()) {
        localAnswers.push_back(std::move(*answer));
      }
      break;
    case Connection::SendOutcome::failed:
      break;
    }
  }
  if (forwarded > 0) {
    counters_->add(ProxyCounter::forwarded, forwarded);
  }
  if (!localAnswers.empty()) {
    counters_->add(ProxyCounter::answeredLocally, static_cast<std::int64_t>(localAnswers.size()));
    sendResponseToSystem(std::move(localAnswers));
  }
}

std::vector<std::shared_ptr<Connection>>
Flow::createConnections(std::vector<std::vector<std::uint8_t>> packets) {
  std::vector<std::shared_ptr<Connection>> created;
  created.reserve(packets.size());
  for (auto& packet : packets) {
    created.push_back(Connection::create(
        std::move(packet), token_,
        [weak = weak_from_this()](const std::shared_ptr<Connection>& connection) {
          if (const auto self = weak.lock()) {
            self->onError(connection);
          }
        }));
  }
  return created;
}

void Flow::awaitAnswer(const std::shared_ptr<Connection>& connection,
                       platform::EventLoop::Clock::time_point deadline) {
  connections_.push_back({connection->messageId(), connection, deadline});
  if (!deadlineTaskArmed_) {
    armDeadlineTask(deadline);
  }
}

void Flow::armDeadlineTask(platform::EventLoop::Clock::time_point deadline) {
  deadlineTaskArmed_ = true;
  (void)eventLoop_->scheduleTask(deadline - eventLoop_->now(), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->timeOutOverdueConnections();
    }
  });
}

void Flow::timeOutOverdueConnections() {
  deadlineTaskArmed_ = false;
  const auto now = eventLoop_->now();
  while (!connections_.empty() && connections_.front().deadline <= now) {
    // Its error exit reaches onError, which takes it off the front.
    const auto overdue = connections_.front().connection;
    counters_->add(ProxyCounter::noAnswerTimeouts);
    if (reports_.health) {
      reports_.health->recordUnanswered(reports_.resolver, now);
    }
    overdue->timeOut();
  }
  if (!connections_.empty()) {
    armDeadlineTask(connections_.front().deadline);
  }
}

void Flow::onError(const std::shared_ptr<Connection>& connection) {
  // A timed-out connection is the oldest one: no search for it.
  if (!connections_.empty() && connections_.front().connection == connection) {
    connections_.pop_front();
  } else {
    std::erase_if(connections_, [&connection](const PendingConnection& pending) {
      return pending.connection == connection;
    });
  }
  logLine("🆘 ", logPrefix_, " onError 🆘");
}

void Flow::retireAnsweredConnection(std::span<const std::uint8_t> answer) {
  if (answer.size() < 2) {
    return;
  }
  const std::uint16_t messageId = dns::readU16At(answer, 0);
  // Oldest first: a client that repeats an id gets its answers in query order.
  const auto match = std::find_if(
      connections_.begin(), connections_.end(),
      [messageId](const PendingConnection& pending) { return pending.messageId == messageId; });
  if (match == connections_.end()) {
    return;
  }
  if (reports_.health) {
    reports_.health->recordAnswer(reports_.resolver);
  }
  // One sample per flow is enough to size the pool, and keeps the call off the answer path.
  if (reports_.firstAnsweredAfter) {
    const auto written = match->deadline - Connection::noAnswerTimeout;
    std::exchange(reports_.firstAnsweredAfter, nullptr)(eventLoop_->now() - written);
  }
  connections_.erase(match);
}

void Flow::sendResponseToSystem(std::vector<std::vector<std::uint8_t>> answers) {
  std::shared_ptr<platform::UDPFlow> udpFlow;
  std::optional<platform::NWEndpoint> endpoint;
  bool opened = false;
  {
    const auto side = systemSide_.lock();
    udpFlow = side->udpFlow;
    endpoint = side->networkEndpoint;
    opened = side->opened;
  }
  if (!udpFlow) {
    logLine("🆘 ", logPrefix_, " sendResponseToSystem: udpFlow is nil 🆘");
    return;
  }
  if (!opened) {
    logLine("🆘 ", logPrefix_, " sendResponseToSystem: flow is not opened yet 🆘");
    return;
  }
  if (!endpoint) {
    logLine("🆘 ", logPrefix_, " sendResponseToSystem: networkEndpoint is nil 🆘");
    return;
  }

  platform::DatagramBatch datagrams;
  datagrams.reserve(answers.size());
  for (auto& answer : answers) {
    logLine("✅ ", logPrefix_, " sendResponseToSystem ✅");
    // Carries no data, yet stays: the line is part of the system's observable behaviour.
    logLine("⚠️ ", logPrefix_, " data preview ⚠️");
    logLine("✅ ", logPrefix_, " endpoint ready");
    datagrams.push_back({std::move(answer), *endpoint});
  }
  // Every answer of one upstream read leaves in one system write; the write keeps the flow
  // alive until it completes.
  udpFlow->writeDatagrams(std::move(datagrams),
                          [self = shared_from_this()](std::optional<platform::FlowError> error) {
                            if (error) {
                              logLine("🆘 ", self->logPrefix_, " writeDatagrams error 🆘");
                            } else {
                              logLine("✅ ", self->logPrefix_, " writeDatagrams OK ✅");
                            }
                          });
}

void Flow::initRereading(std::shared_ptr<platform::Channel> channel) {
  // Reading never pauses, so this is a safety net: one pending re-read covers every answer
  // of a burst, instead of one timer per answer.
  if (rereadPending_) {
    return;
  }
  rereadPending_ = true;
  repeatTask_ = eventLoop_->scheduleTask(
      rereadDelay, [weak = weak_from_this(), channel = std::move(channel)] {
        const auto self = weak.lock();
        if (!self) {
          return;
        }
        self->rereadPending_ = false;
        logLine("⚠️ ", self->logPrefix_, " initRereading: channel.read() ⚠️");
        channel->read();
      });
}

void Flow::invalidate() {
  logLine("⚠️ ", logPrefix_, " invalidate: scheduling close in 5s ⚠️");
  systemSide_.lock()->invalidated = true;
  // Each call schedules its own close step; one that finds the flow gone does nothing.
  (void)eventLoop_->scheduleTask(closeDelay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->closeStep();
    }
  });
}

void Flow::end() {
  logLine("⚠️ ", logPrefix_, " end: closing the flow and its upstream connection now ⚠️");
  // First, so that the channel's close reads as no news.
  invalidate();
  std::shared_ptr<platform::UDPFlow> udpFlow;
  std::shared_ptr<platform::Channel> channel;
  {
    const auto side = systemSide_.lock();
    udpFlow = side->udpFlow;
    channel = side->upstreamChannel.lock();
  }
  if (udpFlow) {
    udpFlow->closeReadWithError(std::nullopt);
    udpFlow->closeWriteWithError(std::nullopt);
  }
  if (channel) {
    channel->close();
  }
}

void Flow::upstreamClosed() {
  reportUnansweredToHealth();
  endForUpstream("upstream closed → close flow");
}

void Flow::upstreamFailed() {
  reportUnansweredToHealth();
  endForUpstream({});
}

void Flow::endForUpstream(std::string_view line) {
  FlowCallback onUpstreamClosed;
  {
    const auto side = systemSide_.lock();
    if (side->invalidated) {
      return;
    }
    onUpstreamClosed = side->onUpstreamClosed;
  }
  if (!line.empty()) {
    logLine("⚠️ ", logPrefix_, " ", line, " ⚠️");
  }
  failRead();
  invalidate();
  if (onUpstreamClosed) {
    onUpstreamClosed(shared_from_this());
  }
}

void Flow::reportUnansweredToHealth() {
  if (reports_.health && !connections_.empty()) {
    reports_.health->recordUnanswered(reports_.resolver, eventLoop_->now());
  }
}

void Flow::closeStep() {
  logLine("⚠️ ", logPrefix_, " invalidate: closing ⚠️");
  state_.store(State::closed);
  repeatTask_.cancel();
  rereadPending_ = false;
  std::shared_ptr<platform::UDPFlow> udpFlow;
  {
    const auto side = systemSide_.lock();
    udpFlow = std::move(side->udpFlow);
    side->udpFlow.reset();
  }
  // Answers completing from here on are dropped as "udpFlow is nil".
  if (udpFlow) {
    udpFlow->closeReadWithError(std::nullopt);
    udpFlow->closeWriteWithError(std::nullopt);
  }
  if (onDestroy_) {
    onDestroy_(shared_from_this());
  }
}

} // namespace velmora::proxy
