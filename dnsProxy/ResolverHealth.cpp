/*
 * Keeps, for each configured resolver, a count of unanswered queries in a row and a steady-clock
 * tick until which it is skipped, both as relaxed atomics in a fixed array. recordUnanswered turns
 * a run that reaches unansweredToSkip into a skip, and recordAnswer resets the run. isSkipped,
 * isPassedOver and connectOrder read the skip against the caller's `now`, and noteFallbackReached
 * clears it.
 */
#include "dnsProxy/ResolverHealth.h"

namespace velmora::proxy {

ResolverHealth::ResolverHealth(std::size_t resolverCount)
    : count_(resolverCount), entries_(std::make_unique<Entry[]>(resolverCount)) {}

void ResolverHealth::recordUnanswered(std::size_t resolver, Clock::time_point now) noexcept {
  if (resolver >= count_) {
    return;
  }
  Entry& entry = entries_[resolver];
  // fetch_add returns the count before the increment, so +1 is the run length now: with
  // unansweredToSkip 2, the first miss gives 1 and returns, the second gives 2 and skips.
  if (entry.unansweredInARow.fetch_add(1, std::memory_order_relaxed) + 1 < unansweredToSkip) {
    return;
  }
  // A new run starts with the skip, so the resolver earns its next skip afresh once tried.
  entry.unansweredInARow.store(0, std::memory_order_relaxed);
  entry.skippedUntil.store((now + skipDuration).time_since_epoch().count(),
                           std::memory_order_relaxed);
}

void ResolverHealth::recordAnswer(std::size_t resolver) noexcept {
  if (resolver >= count_) {
    return;
  }
  // Checked first: answers are frequent and the count is nearly always 0 already.
  std::atomic<unsigned>& run = entries_[resolver].unansweredInARow;
  if (run.load(std::memory_order_relaxed) != 0) {
    run.store(0, std::memory_order_relaxed);
  }
}

bool ResolverHealth::isSkipped(std::size_t resolver, Clock::time_point now) const noexcept {
  return resolver < count_ && now.time_since_epoch().count() <
                                  entries_[resolver].skippedUntil.load(std::memory_order_relaxed);
}

bool ResolverHealth::isPassedOver(std::size_t resolver, Clock::time_point now) const noexcept {
  if (!isSkipped(resolver, now)) {
    return false;
  }
  // The loop also meets `resolver` itself, which is skipped and so cannot end it early; a lone
  // resolver, or all skipped, falls through to false.
  for (std::size_t other = 0; other < count_; ++other) {
    if (!isSkipped(other, now)) {
      return true;
    }
  }
  return false;
}

// Two passes with the same `now`: for resolvers 0, 1 and 2 with 1 skipped, the order is 0, 2, 1.
std::vector<std::size_t> ResolverHealth::connectOrder(Clock::time_point now) const {
  std::vector<std::size_t> order;
  order.reserve(count_);
  for (std::size_t resolver = 0; resolver < count_; ++resolver) {
    if (!isSkipped(resolver, now)) {
      order.push_back(resolver);
    }
  }
  for (std::size_t resolver = 0; resolver < count_; ++resolver) {
    if (isSkipped(resolver, now)) {
      order.push_back(resolver);
    }
  }
  return order;
}

void ResolverHealth::noteFallbackReached(std::size_t resolver, Clock::time_point now) noexcept {
  if (isSkipped(resolver, now)) {
    entries_[resolver].skippedUntil.store(0, std::memory_order_relaxed);
  }
}

} // namespace velmora::proxy
