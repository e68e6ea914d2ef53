/*
 * Keeps pre-connected upstream channels on one event loop so that new flows find one ready. The
 * number wanted comes from the rate of new flows and the time a connection takes to become useful,
 * and drops to 0 after a silence or when the upstream has been closing idle connections sooner
 * than flows arrive. take hands out a fit idle link and giveBack takes one back. Idle channels
 * have their handler aimed at IdleWatch, which evicts them on any event. refill starts connects
 * that walk ResolverHealth's order with fallback, and review, run from a timer, closes unfit or
 * surplus idle links. Every entry runs on the pool's loop.
 */
#include "dnsProxy/UpstreamPool.h"

#include "dnsProxy/LogLine.h"

#include <algorithm>
#include <cmath>

namespace velmora::proxy {
namespace {

// Smooths a series of durations: each sample moves the mean a quarter of the way.
void smooth(std::optional<UpstreamPool::Clock::duration>& mean,
            UpstreamPool::Clock::duration sample) {
  // The first sample sets the mean; after that, a mean of 40 ms and a sample of 80 ms give (120 +
  // 80) / 4 = 50 ms.
  mean = mean ? (*mean * 3 + sample) / 4 : sample;
}

double seconds(UpstreamPool::Clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

} // namespace

// The target of a pooled channel's handler while the channel waits for a flow. Nothing was
// asked on it, so any event means it is no longer fit to hand out.
class UpstreamPool::IdleWatch final : public platform::ChannelInboundHandler {
public:
  // A weak reference, since the pool holds this watch through idleWatch_ and a strong one back
  // would keep both alive.
  explicit IdleWatch(std::weak_ptr<UpstreamPool> pool) : pool_(std::move(pool)) {}

  void channelRead(platform::Channel& channel, platform::ByteBuffer&) override {
    // Bytes nobody asked for would be taken as the answer to the next flow's query.
    drop(channel, false);
  }
  void errorCaught(platform::Channel& channel, const std::error_code&) override {
    drop(channel, true);
  }
  void channelInactive(platform::Channel& channel) override { drop(channel, true); }

private:
  // dropIdle takes the entry out of idle_ before the channel is closed here; the close happens
  // even when the pool is already gone.
  void drop(platform::Channel& channel, bool upstreamClosed) {
    if (const auto pool = pool_.lock()) {
      pool->dropIdle(channel, upstreamClosed);
    }
    channel.close();
  }

  std::weak_ptr<UpstreamPool> pool_;
};

std::shared_ptr<UpstreamPool>
UpstreamPool::create(Parts parts, const platform::ClientBootstrapFactory& makeBootstrap,
                     Settings settings) {
  auto pool = std::shared_ptr<UpstreamPool>(new UpstreamPool(std::move(parts), settings));
  // The watch needs the pool's shared_ptr, which exists only after construction. Every channel the
  // bootstrap connects starts with a handler aimed at it, so a fresh channel is already under the
  // idle watch.
  pool->idleWatch_ = std::make_shared<IdleWatch>(pool);
  pool->bootstrap_ = makeBootstrap(
      pool->loop_,
      [watch = pool->idleWatch_, counters = pool->counters_](platform::Channel&) {
        return UpstreamChannelHandler::create(watch, counters);
      },
      settings.connectTimeout);
  return pool;
}

std::shared_ptr<UpstreamPool>
UpstreamPool::create(Parts parts, const platform::ClientBootstrapFactory& makeBootstrap) {
  return create(std::move(parts), makeBootstrap, Settings{});
}

UpstreamPool::UpstreamPool(Parts parts, Settings settings)
    : loop_(std::move(parts.loop)), upstreams_(std::move(parts.upstreams)),
      health_(std::move(parts.health)), counters_(std::move(parts.counters)), settings_(settings) {}

UpstreamPool::~UpstreamPool() {
  // Pending connects are not cancelled here: their callbacks hold only a weak reference and close
  // the channel once the pool is gone.
  reviewTask_.cancel();
  for (const Idle& entry : idle_) {
    close(entry.link);
  }
}

// ---- Demand

std::optional<UpstreamLink> UpstreamPool::take() {
  const auto now = loop_->now();
  noteNewFlow(now);
  std::optional<UpstreamLink> taken;
  // giveBack pushes to the front and onConnected to the back, so the most recently returned link
  // is served first; unfit links met on the way are closed and discarded.
  while (!idle_.empty() && !taken) {
    Idle entry = std::move(idle_.front());
    idle_.pop_front();
    if (isFit(entry.link, now)) {
      taken = std::move(entry.link);
    } else {
      close(entry.link);
    }
  }
  publishReady();
  logDebugLine(taken ? "UPSTREAM pool: ready connection taken, idle="
                     : "UPSTREAM pool: empty, idle=",
               idle_.size(), " connecting=", connecting_);
  // A taker that found nothing connects first, its client waiting; it calls refill() then.
  if (taken) {
    refill();
  }
  scheduleReview(now);
  return taken;
}

void UpstreamPool::noteNewFlow(Clock::time_point now) {
  refillFailed_ = false;
  newFlows_.note(seconds(now));
  // Only gaps within keepWarmFor feed the smoothed interval; a longer silence restarts it.
  if (lastFlow_ && now - *lastFlow_ <= settings_.keepWarmFor) {
    smooth(flowInterval_, now - *lastFlow_);
  } else {
    flowInterval_.reset(); // a first flow, or the first after a long silence
  }
  lastFlow_ = now;
}

double UpstreamPool::flowRate(Clock::time_point now) const {
  return newFlows_.perSecond(seconds(now));
}

void UpstreamPool::noteRoundTrip(std::chrono::nanoseconds roundTrip) {
  smooth(roundTrip_, roundTrip);
}

std::size_t UpstreamPool::wantedIdle(Clock::time_point now) const {
  if (shutDown_ || !lastFlow_) {
    return 0;
  }
  const auto sinceLast = now - *lastFlow_;
  if (sinceLast > settings_.keepWarmFor) {
    return 0;
  }
  // Example: when the upstream closed an idle link after 5 s, and within idleCloseMemory flows
  // arrive about every 20 s, a pooled link would die unused, so none is kept.
  if (idleClose_ && now - idleClose_->at < settings_.idleCloseMemory &&
      idleClose_->lifetime < flowInterval_.value_or(settings_.keepWarmFor)) {
    return 0; // the upstream would drop it before the next flow came
  }
  // A connection made now is ready one lead time later: keep the flows of twice that long.
  const auto lead =
      std::max(connectTime_.value_or(Clock::duration{}), roundTrip_.value_or(Clock::duration{}));
  // Example: a lead of 50 ms and 10 flows per second give 2 × 0.05 × 10 = 1, so 1 + 1 = 2 idle
  // links, capped at maximumIdle. With no measurements the lead is 0 and one is kept.
  const double flowsInLead = 2 * std::chrono::duration<double>(lead).count() * flowRate(now);
  const auto cap = static_cast<double>(settings_.maximumIdle);
  return static_cast<std::size_t>(std::min(1 + std::round(flowsInLead), cap));
}

// ---- Making connections

void UpstreamPool::refill() {
  if (shutDown_ || refillFailed_) {
    return;
  }
  const auto now = loop_->now();
  const auto wanted = wantedIdle(now);
  // Connects in flight count toward the wanted number. connecting_ goes up before each connectFrom
  // and comes down either in onConnected or when the order runs out.
  while (idle_.size() + connecting_ < wanted) {
    ++connecting_;
    connectFrom(health_->connectOrder(now), 0);
  }
}

void UpstreamPool::connectFrom(std::vector<std::size_t> order, std::size_t position) {
  if (position >= order.size()) {
    --connecting_;
    refillFailed_ = true; // no retry storm: the next new flow tries again
    logDebugLine("UPSTREAM pool: no resolver reachable");
    return;
  }
  const std::size_t resolver = order[position];
  const auto now = loop_->now();
  // Position 0 is the first choice; only a resolver reached after the earlier ones failed has its
  // skip ended.
  if (position > 0) {
    health_->noteFallbackReached(resolver, now);
  }
  const UpstreamResolver& upstream = upstreams_[resolver];
  bootstrap_->connect(upstream.host, upstream.port,
                      [weak = weak_from_this(), order = std::move(order), position,
                       started = now](platform::ConnectOutcome outcome) mutable {
                        const auto self = weak.lock();
                        if (!self) {
                          // The pool is gone, so a channel that did connect is closed rather than
                          // left open with no owner.
                          if (outcome.channel) {
                            outcome.channel->close();
                          }
                          return;
                        }
                        const std::size_t tried = order[position];
                        if (!outcome.succeeded()) {
                          self->counters_->add(ProxyCounter::upstreamConnectFailures);
                          logDebugLine("UPSTREAM pool: failed ",
                                       self->upstreams_[tried].familyLabel());
                          self->connectFrom(std::move(order), position + 1);
                          return;
                        }
                        if (position > 0) {
                          self->counters_->add(ProxyCounter::upstreamFallbacks);
                        }
                        self->onConnected(tried, started, std::move(outcome));
                      });
}

void UpstreamPool::onConnected(std::size_t resolver, Clock::time_point started,
                               platform::ConnectOutcome outcome) {
  --connecting_;
  const auto now = loop_->now();
  // This connect time feeds the lead that wantedIdle weighs against the flow rate.
  smooth(connectTime_, now - started);
  UpstreamLink link{std::move(outcome.channel),
                    std::static_pointer_cast<UpstreamChannelHandler>(std::move(outcome.handler)),
                    resolver};
  // A link arriving after shutDown, or one without a handler, is closed rather than pooled.
  if (shutDown_ || !link.handler) {
    close(link);
    return;
  }
  idle_.push_back({std::move(link), now});
  publishReady();
  logDebugLine("UPSTREAM pool: connected ", upstreams_[resolver].familyLabel(),
               ", idle=", idle_.size());
  refill();
  scheduleReview(now);
}

// ---- Connections coming back and going away

void UpstreamPool::giveBack(UpstreamLink link) {
  const auto now = loop_->now();
  // A link is pooled only when its channel is active, its resolver is not passed over, and idle_
  // is below maximumIdle; otherwise it is closed.
  if (shutDown_ || !link.handler || !isFit(link, now) || idle_.size() >= settings_.maximumIdle) {
    close(link);
    logDebugLine("UPSTREAM pool: connection given back and closed, idle=", idle_.size());
    return;
  }
  // Re-aimed at the watch so that anything the upstream sends while the link sits idle evicts it.
  link.handler->setTarget(idleWatch_);
  idle_.push_front({std::move(link), now});
  publishReady();
  logDebugLine("UPSTREAM pool: connection given back, idle=", idle_.size());
  scheduleReview(now);
}

void UpstreamPool::dropIdle(const platform::Channel& channel, bool upstreamClosed) {
  const auto found = std::find_if(idle_.begin(), idle_.end(), [&channel](const Idle& entry) {
    return entry.link.channel.get() == &channel;
  });
  if (found == idle_.end()) {
    return;
  }
  const auto now = loop_->now();
  if (upstreamClosed) {
    // `since` is when the link entered idle_, so the lifetime remembered is its idle time, which
    // wantedIdle compares with the flow interval.
    idleClose_ = IdleClose{now - found->since, now};
  }
  // Moved out before erase, which destroys the element.
  const UpstreamLink link = std::move(found->link);
  idle_.erase(found);
  publishReady();
  close(link);
  logDebugLine(upstreamClosed ? "UPSTREAM pool: idle connection closed by the upstream, idle="
                              : "UPSTREAM pool: idle connection spoke unasked, idle=",
               idle_.size());
  refill();
}

bool UpstreamPool::isFit(const UpstreamLink& link, Clock::time_point now) const {
  // Fit means the channel is still active and its resolver is not skipped while another resolver
  // is available.
  return link.channel->isActive() && !health_->isPassedOver(link.resolver, now);
}

void UpstreamPool::close(const UpstreamLink& link) {
  if (link.handler) {
    // The handler is detached first, so events raised by the close reach no one instead of the
    // idle watch, which would call dropIdle again.
    link.handler->setTarget(nullptr);
  }
  link.channel->close();
}

void UpstreamPool::shutDown() {
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  reviewTask_.cancel();
  reviewDue_.reset();
  for (const Idle& entry : idle_) {
    close(entry.link);
  }
  idle_.clear();
  publishReady();
  logDebugLine("UPSTREAM pool: shut down");
}

// ---- Shrinking

void UpstreamPool::review() {
  reviewDue_.reset();
  const auto now = loop_->now();
  // Unfit links are closed first, whatever the demand.
  std::erase_if(idle_, [this, now](const Idle& entry) {
    if (isFit(entry.link, now)) {
      return false;
    }
    close(entry.link);
    return true;
  });
  publishReady();
  const auto wanted = wantedIdle(now);
  // The link idle longest goes first, and only once it has been idle for idleTimeout; when even
  // that one is younger, every other link is too, so the loop stops.
  while (idle_.size() > wanted) {
    const auto longest =
        std::min_element(idle_.begin(), idle_.end(), [](const Idle& left, const Idle& right) {
          return left.since < right.since;
        });
    if (now - longest->since < settings_.idleTimeout) {
      break;
    }
    close(longest->link);
    idle_.erase(longest);
    publishReady();
    logDebugLine("UPSTREAM pool: idle connection closed, idle=", idle_.size());
  }
  // After closing unfit links, the wanted number may exceed what is left, so connects start again.
  refill();
  scheduleReview(now);
}

void UpstreamPool::scheduleReview(Clock::time_point now) {
  if (shutDown_ || idle_.empty()) {
    reviewTask_.cancel();
    reviewDue_.reset();
    return;
  }
  // Several idle connections may soon be more than demand calls for; a single one is
  // wanted until flows have stopped for keepWarmFor.
  auto due = idle_.size() > 1 ? now + settings_.idleTimeout
                              : std::max(now, lastFlow_.value_or(now) + settings_.keepWarmFor) +
                                    std::chrono::milliseconds(1);
  // A review already due at the same time or sooner is kept; only an earlier due time replaces it.
  if (reviewDue_ && *reviewDue_ <= due) {
    return;
  }
  reviewTask_.cancel();
  reviewDue_ = due;
  reviewTask_ = loop_->scheduleTask(due - now, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->review();
    }
  });
}

} // namespace velmora::proxy
