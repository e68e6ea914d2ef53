#pragma once

#include "platform/EventLoop.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace velmora::proxy {

// Which upstream resolvers new connections try, and in what order. A resolver that accepts
// connections but leaves queries unanswered would otherwise keep every client waiting while
// a healthy one is next in the list: after two unanswered queries in a row it goes to the
// back of the order for 30 s. It is still tried when every other resolver fails, and that
// ends its skip. Safe from any thread; time comes from the caller (the loop's clock).
class ResolverHealth {
public:
  using Clock = platform::EventLoop::Clock;

  static constexpr unsigned unansweredToSkip = 2;
  static constexpr std::chrono::nanoseconds skipDuration = std::chrono::seconds(30);

  // Health of `resolverCount` resolvers, indexed as the configured list; none skipped.
  explicit ResolverHealth(std::size_t resolverCount);

  // A query sent to `resolver` got no answer: it timed out, or its connection ended first.
  // The second in a row skips the resolver from `now` on. Out-of-range indices are ignored.
  void recordUnanswered(std::size_t resolver, Clock::time_point now) noexcept;
  // An answer came from `resolver`: its run of unanswered queries starts over. Cheap enough
  // for every answer.
  void recordAnswer(std::size_t resolver) noexcept;

  // Every resolver index, in the order a new connection tries them: the ones not skipped
  // in configured order, then the skipped ones in configured order.
  [[nodiscard]] std::vector<std::size_t> connectOrder(Clock::time_point now) const;
  // A connection is about to be tried on `resolver` because every resolver before it in
  // connectOrder failed: a skip it is under ends now.
  void noteFallbackReached(std::size_t resolver, Clock::time_point now) noexcept;

  [[nodiscard]] bool isSkipped(std::size_t resolver, Clock::time_point now) const noexcept;
  // Skipped while some other resolver is not: a connection to it should give way. A lone
  // resolver, or one of many all skipped, is still the best there is.
  [[nodiscard]] bool isPassedOver(std::size_t resolver, Clock::time_point now) const noexcept;
  [[nodiscard]] std::size_t resolverCount() const noexcept { return count_; }

private:
  struct Entry {
    std::atomic<unsigned> unansweredInARow{0};
    // Steady-clock ticks until which the resolver is skipped; 0 when it is not.
    std::atomic<Clock::rep> skippedUntil{0};
  };

  const std::size_t count_;
  const std::unique_ptr<Entry[]> entries_;
};

} // namespace velmora::proxy
