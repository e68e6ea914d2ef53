#include "dnsProxy/FlowIntake.h"

#include "dnsProxy/LogLine.h"

namespace velmora::proxy {
namespace {

std::vector<std::vector<std::uint8_t>> datagramsOf(platform::DatagramBatch& batch) {
  std::vector<std::vector<std::uint8_t>> datas;
  datas.reserve(batch.size());
  for (platform::FlowDatagram& pair : batch) {
    datas.push_back(std::move(pair.bytes));
  }
  return datas;
}

} // namespace

std::shared_ptr<FlowIntake> FlowIntake::create(Parts parts) {
  auto intake = std::shared_ptr<FlowIntake>(new FlowIntake(std::move(parts)));
  intake->parts_.flow->setOnUpstreamClosed(
      [weak = std::weak_ptr(intake)](const std::shared_ptr<Flow>&) {
        if (const auto self = weak.lock(); self && !self->registryGone()) {
          self->closeSystemFlow(std::nullopt);
        }
      });
  return intake;
}

FlowIntake::FlowIntake(Parts parts) : parts_(std::move(parts)) {}

void FlowIntake::start() {
  parts_.executor->submit([self = shared_from_this()] { self->open(); });
}

// ---- Opening

void FlowIntake::open() {
  if (registryGone()) {
    return;
  }
  logLine("⚠️ FLOW open: begin ⚠️");
  parts_.udpFlow->open(
      [self = shared_from_this()](std::optional<FlowError> error) { self->onOpened(error); });
}

void FlowIntake::onOpened(std::optional<FlowError> error) {
  if (registryGone()) {
    return;
  }
  const Flow& flow = *parts_.flow;
  if (error) {
    parts_.flow->failOpen();
    logLine("🆘 ", flow.logPrefix(), " flow open error 🆘");
    logLine("🆘 FLOW open error 🆘");
    closeUDPFlow(std::move(error));
    return;
  }
  parts_.flow->markOpened();
  logLine("✅ ", flow.logPrefix(), " flow open completed OK ✅");
  logLine("✅ FLOW open: success ✅");
  phase_ = Phase::firstBatch;
  parts_.udpFlow->readDatagrams(
      [self = shared_from_this()](std::optional<Batch> batch, std::optional<FlowError> readError) {
        self->onFirstBatch(std::move(batch), std::move(readError));
      });
}

// ---- First batch: decides whether the flow goes upstream at all
//
// The lines of both batch handlers, their texts and their order, are part of the system's
// observable behaviour: the first and later batches word the same outcome differently.

void FlowIntake::onFirstBatch(std::optional<Batch> batch, std::optional<FlowError> error) {
  if (registryGone()) {
    return;
  }
  // A first read that fails or finds nothing leaves the recorded state as it is.
  if (error) {
    logLine("🆘 FLOW readDatagrams error 🆘");
    closeUDPFlow(std::move(error));
    return;
  }
  if (!batch || batch->empty()) {
    logLine("🆘 FLOW readDatagrams empty → close");
    closeUDPFlow(std::nullopt);
    return;
  }
  parts_.counters->add(ProxyCounter::queriesReceived, static_cast<std::int64_t>(batch->size()));
  switch (screenFirstDatagram(*batch)) {
  case ScreeningVerdict::invalid:
    logLine("DNS invalid packet → drop");
    parts_.flow->failRead();
    closeUDPFlow(std::nullopt);
    return;
  case ScreeningVerdict::dohBootstrap:
    logLine("DoH blocked");
    answerDohLookupAndClose(batch->front());
    return;
  case ScreeningVerdict::clean:
    screenRest(*batch, {.invalid = "DNS invalid packet → drop", .doh = "DoH blocked"});
    logLine("DNS clean, connecting to upstream");
    firstBatch_ = std::move(*batch);
    phase_ = Phase::connecting;
    if (parts_.pool) {
      // The pool lives on the flow's loop.
      parts_.flow->eventLoop()->execute(
          [self = shared_from_this()] { self->takeReadyConnection(); });
    } else {
      connectToUpstream(0);
    }
    return;
  }
}

// ---- Connecting: a ready connection, else each resolver in turn, the outcome arriving on
// the flow's loop

void FlowIntake::takeReadyConnection() {
  if (registryGone()) {
    return;
  }
  auto link = parts_.pool->take();
  if (!link) {
    connectToUpstream(0);
    return;
  }
  flowHandler_ = FlowChannelHandler::create(parts_.flow, parts_.counters);
  link->handler->setTarget(flowHandler_);
  // The same line as a connect of the flow's own: the flow has its connection either way.
  noteConnected(link->resolver);
  startForwarding(std::move(*link));
}

void FlowIntake::connectToUpstream(std::size_t position) {
  phase_ = Phase::connecting;
  const auto& upstreams = *parts_.upstreams;
  if (position == 0) {
    connectOrder_ = parts_.health->connectOrder(parts_.flow->eventLoop()->now());
  }
  if (position >= connectOrder_.size() || !parts_.bootstrap) {
    logLine("🆘 UPSTREAM all failed → close flow 🆘");
    parts_.flow->failOpen();
    answerWaitingQueriesAndClose();
    return;
  }
  const std::size_t resolver = connectOrder_[position];
  if (position > 0) {
    parts_.health->noteFallbackReached(resolver, parts_.flow->eventLoop()->now());
  }
  const UpstreamResolver& upstream = upstreams[resolver];
  logLine("UPSTREAM trying ", upstream.familyLabel());
  parts_.bootstrap->connect(
      upstream.host, upstream.port,
      [self = shared_from_this(), position](platform::ConnectOutcome outcome) {
        self->onConnectOutcome(position, std::move(outcome));
      });
}

void FlowIntake::onConnectOutcome(std::size_t position, platform::ConnectOutcome outcome) {
  if (registryGone()) {
    return;
  }
  const std::size_t resolver = connectOrder_[position];
  if (!outcome.succeeded()) {
    parts_.counters->add(ProxyCounter::upstreamConnectFailures);
    logLine("UPSTREAM failed ", (*parts_.upstreams)[resolver].familyLabel());
    connectToUpstream(position + 1);
    return;
  }
  if (position > 0) {
    parts_.counters->add(ProxyCounter::upstreamFallbacks);
  }
  noteConnected(resolver);
  if (parts_.pool) {
    parts_.pool->refill();
  }
  // A channel can go back to the pool only with a handler that can change hands.
  auto handler = std::dynamic_pointer_cast<UpstreamChannelHandler>(std::move(outcome.handler));
  if (handler) {
    flowHandler_ = std::dynamic_pointer_cast<FlowChannelHandler>(handler->target());
  }
  startForwarding({std::move(outcome.channel), std::move(handler), resolver});
}

void FlowIntake::noteConnected(std::size_t resolver) {
  logLine("UPSTREAM connected ", (*parts_.upstreams)[resolver].familyLabel());
  parts_.counters->setResolverInUse(resolver);
}

// ---- Forwarding: one batch at a time on the flow's connection

void FlowIntake::startForwarding(UpstreamLink link) {
  phase_ = Phase::forwarding;
  channel_ = link.channel;
  Flow::UpstreamReports reports{
      .resolver = link.resolver, .health = parts_.health, .firstAnsweredAfter = {}};
  if (parts_.pool) {
    reports.firstAnsweredAfter = [pool =
                                      std::weak_ptr(parts_.pool)](std::chrono::nanoseconds time) {
      if (const auto ready = pool.lock()) {
        ready->noteRoundTrip(time);
      }
    };
  }
  parts_.flow->setUpstreamReports(std::move(reports));
  link_ = std::move(link);
  parts_.flow->handle(channel_);
  parts_.flow->sendPackets(datagramsOf(firstBatch_), channel_);
  firstBatch_ = {};
  readNextDatagrams();
}

void FlowIntake::readNextDatagrams() {
  // Under load the read finds nothing queued yet (the last one took everything) and only
  // arms a pending read, so it starts right here, saving a thread hop per batch. A read that
  // completes inline and asks for the next one goes through the executor: batches never nest.
  if (readsStarting_.load() > 0) {
    parts_.executor->submit([self = shared_from_this()] {
      if (!self->registryGone()) {
        self->readNextBatch();
      }
    });
    return;
  }
  readsStarting_.fetch_add(1);
  readNextBatch();
  readsStarting_.fetch_sub(1);
}

void FlowIntake::readNextBatch() {
  parts_.udpFlow->readDatagrams(
      [self = shared_from_this()](std::optional<Batch> batch, std::optional<FlowError> error) {
        self->onNextBatch(std::move(batch), std::move(error));
      });
}

void FlowIntake::onNextBatch(std::optional<Batch> batch, std::optional<FlowError> error) {
  // Closed from the upstream's side: the read ended with the system flow, nothing to record.
  if (registryGone() || phase_.load() == Phase::closed) {
    return;
  }
  if (error) {
    logLine("UDP readDatagrams error");
    parts_.flow->failRead();
    closeUDPFlow(std::move(error));
    return;
  }
  if (!batch || batch->empty()) {
    logLine("UDP flow completed, closing");
    parts_.flow->complete();
    giveBackUpstream();
    closeUDPFlow(std::nullopt);
    return;
  }
  parts_.counters->add(ProxyCounter::queriesReceived, static_cast<std::int64_t>(batch->size()));
  // Queries of earlier batches may be in flight: a refused datagram is answered or dropped
  // on its own, and the flow goes on.
  logLine("UDP recv datagrams");
  parts_.flow->updateNetworkEndpoint(batch->front().endpoint);
  screenRest(*batch,
             {.invalid = "DNS invalid packet, close flow", .doh = "🛡️ DoH bootstrap blocked"},
             0);
  if (!batch->empty()) {
    logLine("DNS valid packet, sendPackets");
    parts_.flow->sendPackets(datagramsOf(*batch), channel_);
  }
  readNextDatagrams();
}

void FlowIntake::giveBackUpstream() {
  if (!parts_.pool) {
    return;
  }
  parts_.flow->eventLoop()->execute([self = shared_from_this()] {
    // Healthy only: open, no query awaiting its answer, no answer half-read. Whatever else
    // the flow's channel is left with, the flow closes it when it goes away.
    if (!self->link_.handler || !self->flowHandler_ || self->flowHandler_->holdsPartialAnswer() ||
        !self->parts_.flow->releaseUpstreamChannel()) {
      return;
    }
    self->parts_.pool->giveBack(std::move(self->link_));
  });
}

// ---- Shared steps

ScreeningVerdict FlowIntake::screenFirstDatagram(const Batch& batch) {
  logLine("UDP recv datagrams");
  parts_.flow->updateNetworkEndpoint(batch.front().endpoint);
  // Nothing is in flight yet: the first datagram decides whether the flow goes on at all.
  return screen(batch.front().bytes);
}

ScreeningVerdict FlowIntake::screen(std::span<const std::uint8_t> datagram) {
  const ScreeningVerdict verdict = screenDatagram(datagram);
  if (verdict == ScreeningVerdict::invalid) {
    parts_.counters->add(ProxyCounter::droppedInvalid);
  } else if (verdict == ScreeningVerdict::dohBootstrap) {
    parts_.counters->add(ProxyCounter::answeredLocally);
  }
  return verdict;
}

void FlowIntake::screenRest(Batch& batch, const RefusalLines& lines, std::size_t from) {
  // Clean datagrams are moved forward over the refused ones, keeping their order.
  std::size_t kept = from;
  for (std::size_t i = from; i < batch.size(); ++i) {
    platform::FlowDatagram& datagram = batch[i];
    switch (screen(datagram.bytes)) {
    case ScreeningVerdict::invalid:
      logLine(lines.invalid);
      parts_.flow->failRead();
      continue;
    case ScreeningVerdict::dohBootstrap:
      logLine(lines.doh);
      parts_.flow->failRead();
      respondLocally(servFailAnswers({&datagram, 1}), [] {});
      continue;
    case ScreeningVerdict::clean:
      if (kept != i) {
        batch[kept] = std::move(datagram);
      }
      ++kept;
      continue;
    }
  }
  batch.resize(kept);
}

void FlowIntake::answerDohLookupAndClose(const platform::FlowDatagram& query) {
  // The flow is closed only once the answer has been written.
  respondLocally(servFailAnswers({&query, 1}), [self = shared_from_this()] {
    if (!self->registryGone()) {
      self->parts_.flow->failRead();
      self->closeUDPFlow(std::nullopt);
    }
  });
}

void FlowIntake::answerWaitingQueriesAndClose() {
  Batch answers = servFailAnswers(firstBatch_);
  firstBatch_ = {};
  // The client hears of the failure at once instead of waiting for its own timeout; the flow
  // is closed once the answers have been written.
  respondLocally(std::move(answers), [self = shared_from_this()] {
    if (!self->registryGone()) {
      self->closeUDPFlow(std::nullopt);
    }
  });
}

platform::DatagramBatch
FlowIntake::servFailAnswers(std::span<const platform::FlowDatagram> queries) {
  Batch answers;
  answers.reserve(queries.size());
  for (const platform::FlowDatagram& query : queries) {
    answers.push_back(
        {makeSERVFAILResponse(query.bytes).value_or(std::vector<std::uint8_t>{}), query.endpoint});
  }
  return answers;
}

void FlowIntake::respondLocally(Batch answers, std::function<void()> done) {
  parts_.udpFlow->writeDatagrams(
      std::move(answers), [done = std::move(done)](std::optional<FlowError> error) {
        logLine(error ? "LOCAL DNS response failed" : "LOCAL DNS response sent");
        done();
      });
}

// The name and its "🔒 closeUDPFlow" line are part of the system's observable behaviour.
void FlowIntake::closeUDPFlow(std::optional<FlowError> error) {
  closeSystemFlow(error);
  parts_.flow->invalidate();
}

void FlowIntake::closeSystemFlow(const std::optional<FlowError>& error) {
  phase_ = Phase::closed;
  logLine("🔒 closeUDPFlow");
  parts_.udpFlow->closeReadWithError(error);
  parts_.udpFlow->closeWriteWithError(error);
  if (const auto registry = parts_.registry.lock()) {
    registry->removeFlow(*parts_.flow);
  }
}

} // namespace velmora::proxy
