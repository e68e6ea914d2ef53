#pragma once

#include "dnsProxy/DecayingRate.h"
#include "dnsProxy/ProxyCounters.h"
#include "dnsProxy/ResolverHealth.h"
#include "dnsProxy/UpstreamLink.h"
#include "dnsProxy/UpstreamResolver.h"
#include "platform/ClientBootstrap.h"
#include "platform/EventLoop.h"
#include "platform/TaskHandle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::proxy {

// Upstream connections of one event loop, made ready before flows need them, so that a
// new flow's first query leaves without waiting for a TCP handshake. Connections are made
// in the resolvers' connect order with fallback, like a flow's own, and flows give
// healthy ones back when they end. The stock follows demand: one, plus the new flows of
// two round trips at the recent rate; none once flows have stopped for a minute, or when
// the upstream drops idle connections sooner than the next flow would take them. A connection the
// upstream closes while it waits is dropped, never handed out.
//
// Confined to its loop: every member but create() runs there.
class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
public:
  using Clock = platform::EventLoop::Clock;

  struct Settings {
    std::chrono::nanoseconds connectTimeout = std::chrono::seconds(3);
    // Never more idle connections than this. Ended flows give theirs back in bursts (the
    // Linux stand-in ends a quarter second's worth at once), and a burst closed for want of
    // room is paid for with new connects: at 100 new flows a second a cap of 16 left 0.55
    // new connections per look-up.
    std::size_t maximumIdle = 64;
    // An idle connection beyond the stock that demand calls for is closed after this long.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(5);
    // With no new flow for this long, the pool keeps nothing.
    std::chrono::nanoseconds keepWarmFor = std::chrono::seconds(60);
    // How long an upstream's close of an idle connection shapes the stock.
    std::chrono::nanoseconds idleCloseMemory = std::chrono::seconds(60);
  };

  // What a pool works with besides its settings.
  struct Parts {
    std::shared_ptr<platform::EventLoop> loop;
    std::vector<UpstreamResolver> upstreams;
    std::shared_ptr<ResolverHealth> health;
    // Its connects, their failures and its open connections are counted with the flows'.
    std::shared_ptr<ProxyCounters> counters;
  };

  // An empty pool, connecting through a connector made by `makeBootstrap` on parts.loop.
  [[nodiscard]] static std::shared_ptr<UpstreamPool>
  create(Parts parts, const platform::ClientBootstrapFactory& makeBootstrap, Settings settings);
  [[nodiscard]] static std::shared_ptr<UpstreamPool>
  create(Parts parts, const platform::ClientBootstrapFactory& makeBootstrap);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A ready connection for a new flow, or none when the pool has none (the flow then
  // connects itself). Counts as one new flow either way, and refills the pool in the
  // background. The caller points the link's handler at its own at once.
  [[nodiscard]] std::optional<UpstreamLink> take();

  // Starts connects until the stock is what demand calls for. A taker that found the pool
  // empty calls it once its own connect has succeeded.
  void refill();

  // A flow is done with `link` and leaves its channel healthy: no query awaiting an answer,
  // nothing half-read. Kept for the next flow, or closed when the pool is full, stopped,
  // or the channel or its resolver is no longer fit.
  void giveBack(UpstreamLink link);

  // A query on this loop was answered `roundTrip` after it was written: the pool keeps
  // enough connections ready for the flows that arrive in that time.
  void noteRoundTrip(std::chrono::nanoseconds roundTrip);

  // Closes every idle connection now and every connect still under way when it completes;
  // from then on the pool makes and keeps nothing. Harmless when repeated.
  void shutDown();

  [[nodiscard]] const std::shared_ptr<platform::EventLoop>& eventLoop() const noexcept {
    return loop_;
  }
  [[nodiscard]] std::size_t idleCount() const noexcept { return idle_.size(); }
  // Any thread: whether a connection was ready a moment ago. A hint for choosing a flow's
  // loop; only take() says for sure.
  [[nodiscard]] bool hasReady() const noexcept { return hasReady_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t connectingCount() const noexcept { return connecting_; }
  // The stock the pool aims for at `now`.
  [[nodiscard]] std::size_t wantedIdle(Clock::time_point now) const;

private:
  class IdleWatch;
  struct Idle {
    UpstreamLink link;
    Clock::time_point since;
  };

  UpstreamPool(Parts parts, Settings settings);

  void noteNewFlow(Clock::time_point now);
  // New flows per second at `now`.
  [[nodiscard]] double flowRate(Clock::time_point now) const;
  // Tries order[position...] in turn; the outcome arrives on the loop.
  void connectFrom(std::vector<std::size_t> order, std::size_t position);
  void onConnected(std::size_t resolver, Clock::time_point started,
                   platform::ConnectOutcome outcome);
  // An idle channel ended or spoke unasked: it leaves the pool.
  void dropIdle(const platform::Channel& channel, bool upstreamClosed);
  [[nodiscard]] bool isFit(const UpstreamLink& link, Clock::time_point now) const;
  // Closes idle connections the pool no longer wants, then plans the next review.
  void review();
  void scheduleReview(Clock::time_point now);
  static void close(const UpstreamLink& link);
  // Publishes whether idle_ holds a connection, for hasReady().
  void publishReady() noexcept { hasReady_.store(!idle_.empty(), std::memory_order_relaxed); }

  const std::shared_ptr<platform::EventLoop> loop_;
  const std::vector<UpstreamResolver> upstreams_;
  const std::shared_ptr<ResolverHealth> health_;
  const std::shared_ptr<ProxyCounters> counters_;
  const Settings settings_;
  std::shared_ptr<IdleWatch> idleWatch_;
  std::shared_ptr<platform::ClientBootstrap> bootstrap_;

  // Oldest first: a connection made for the pool waits longest before it is used, well
  // past its handshake, and one given back by a flow is proven and goes out first.
  std::deque<Idle> idle_;
  std::atomic<bool> hasReady_{false};
  std::size_t connecting_ = 0;
  bool shutDown_ = false;
  // Refills stop after every resolver failed, until the next new flow.
  bool refillFailed_ = false;

  std::optional<Clock::time_point> lastFlow_;
  // New flows of about the last half second, so the stock catches up with a rising rate,
  // bursts included, within a second.
  DecayingRate newFlows_{0.5};
  // Time between new flows, smoothed over many: whether a connection would be used before
  // the upstream drops it idle. None until a second flow came.
  std::optional<Clock::duration> flowInterval_;
  // How long a connect and a query's answer take, smoothed. The slower of the two is how
  // far ahead the pool keeps stock: on some paths a fresh connection answers its first
  // query only after the handshake's round trip, which the connect alone does not show.
  std::optional<Clock::duration> connectTime_;
  std::optional<Clock::duration> roundTrip_;
  // The upstream closed an idle connection this long after it became idle, at `at`.
  struct IdleClose {
    Clock::duration lifetime;
    Clock::time_point at;
  };
  std::optional<IdleClose> idleClose_;

  platform::TaskHandle reviewTask_;
  std::optional<Clock::time_point> reviewDue_;
};

} // namespace velmora::proxy
