/*
 * A scripted connector for tests: each connect takes the next scripted outcome, or waits as
 * pending while the script is empty until the test completes it. Outcomes reach the callback on
 * the bootstrap's event loop. A failure is posted at once, and a timeout is scheduled after the
 * bootstrap's connect timeout. A success creates a FakeChannel, installs a handler from the
 * bootstrap's factory on the loop and passes both to the callback. The connector keeps every
 * attempt, bootstrap and channel for inspection, while bootstraps refer back to it weakly.
 */
#include "platform/testing/FakeClientBootstrap.h"

#include <gtest/gtest.h>
#include <optional>

namespace velmora::platform::testing {

std::shared_ptr<FakeConnector> FakeConnector::create() {
  return std::shared_ptr<FakeConnector>(new FakeConnector());
}

ClientBootstrapFactory FakeConnector::factory() {
  // A weak pointer keeps the factory from holding the connector alive. weak_from_this needs the
  // connector owned by a shared_ptr, which create ensures.
  return [weak = weak_from_this()](
             std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
             std::chrono::nanoseconds connectTimeout) -> std::shared_ptr<ClientBootstrap> {
    auto self = weak.lock();
    if (!self) {
      ADD_FAILURE() << "FakeConnector: connector made after the script was destroyed";
      return nullptr;
    }
    auto bootstrap = FakeClientBootstrap::create(std::move(loop), std::move(handlerFactory),
                                                 connectTimeout, self);
    // The bootstrap is created before locking; only recording it needs the mutex.
    const std::lock_guard lock(self->mutex_);
    self->bootstraps_.push_back(bootstrap);
    return bootstrap;
  };
}

void FakeConnector::scriptSuccess() {
  const std::lock_guard lock(mutex_);
  script_.push_back({Kind::success, {}});
}

void FakeConnector::scriptFailure(std::string error) {
  const std::lock_guard lock(mutex_);
  script_.push_back({Kind::failure, std::move(error)});
}

void FakeConnector::scriptTimeout() {
  const std::lock_guard lock(mutex_);
  script_.push_back({Kind::timeout, "connect timed out"});
}

void FakeConnector::connect(const std::shared_ptr<FakeClientBootstrap>& bootstrap, std::string host,
                            std::uint16_t port, ConnectCallback done) {
  std::optional<Outcome> outcome;
  {
    const std::lock_guard lock(mutex_);
    // Every attempt is recorded, including those left pending.
    attempts_.push_back({std::move(host), port});
    if (script_.empty()) {
      pending_.push_back({bootstrap, std::move(done)});
      return;
    }
    outcome = std::move(script_.front());
    script_.pop_front();
  }
  // deliver runs outside the lock because a success outcome takes the mutex again.
  deliver(bootstrap, *outcome, std::move(done));
}

void FakeConnector::deliver(const std::shared_ptr<FakeClientBootstrap>& bootstrap,
                            const Outcome& outcome, ConnectCallback done) {
  const auto loop = bootstrap->eventLoop();
  switch (outcome.kind) {
  case Kind::failure:
    loop->execute([done = std::move(done), error = outcome.error] { done({nullptr, error}); });
    return;
  case Kind::timeout:
    (void)loop->scheduleTask(bootstrap->connectTimeout(),
                             [done = std::move(done), error = outcome.error] {
                               done({nullptr, error});
                             });
    return;
  case Kind::success:
    break;
  }
  auto channel = FakeChannel::create(loop);
  {
    const std::lock_guard lock(mutex_);
    // The channel is recorded before the callback runs, so channels() lists it while the connect
    // is still in flight.
    channels_.push_back(channel);
  }
  loop->execute([channel, bootstrap, done = std::move(done)] {
    std::shared_ptr<ChannelInboundHandler> handler;
    // Without a handler factory the channel gets no handler and the callback receives an empty
    // one.
    if (const auto& makeHandler = bootstrap->handlerFactory()) {
      handler = makeHandler(*channel);
      channel->setHandler(handler);
    }
    done({channel, {}, std::move(handler)});
  });
}

void FakeConnector::completePendingWithSuccess() {
  // Pending connects complete in the order they were made.
  PendingConnect next;
  {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      ADD_FAILURE() << "FakeConnector: no connect is pending";
      return;
    }
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  deliver(next.bootstrap, {Kind::success, {}}, std::move(next.done));
}

void FakeConnector::completePendingWithFailure(std::string error) {
  PendingConnect next;
  {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      ADD_FAILURE() << "FakeConnector: no connect is pending";
      return;
    }
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  deliver(next.bootstrap, {Kind::failure, std::move(error)}, std::move(next.done));
}

std::size_t FakeConnector::pendingCount() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<FakeConnector::Attempt> FakeConnector::attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

std::vector<std::shared_ptr<FakeChannel>> FakeConnector::channels() const {
  const std::lock_guard lock(mutex_);
  return channels_;
}

std::vector<std::shared_ptr<FakeClientBootstrap>> FakeConnector::bootstraps() const {
  const std::lock_guard lock(mutex_);
  return bootstraps_;
}

std::shared_ptr<FakeClientBootstrap>
FakeClientBootstrap::create(std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
                            std::chrono::nanoseconds connectTimeout,
                            std::shared_ptr<FakeConnector> connector) {
  return std::shared_ptr<FakeClientBootstrap>(new FakeClientBootstrap(
      std::move(loop), std::move(handlerFactory), connectTimeout, connector));
}

void FakeClientBootstrap::connect(std::string host, std::uint16_t port, ConnectCallback done) {
  auto connector = connector_.lock();
  if (!connector) {
    ADD_FAILURE() << "FakeClientBootstrap: connect after its FakeConnector was destroyed";
    return;
  }
  // The bootstrap is passed along so deliver can reach its loop, handler factory and connect
  // timeout.
  connector->connect(shared_from_this(), std::move(host), port, std::move(done));
}

} // namespace velmora::platform::testing
