/*
 * Counts proxy events in eight cache-line-aligned shards: each thread adds into the shard picked
 * by its first count, and reads sum all shards. The resolver in use is a separate atomic, whose
 * all-ones value stands for none.
 */
#include "dnsProxy/ProxyCounters.h"

namespace velmora::proxy {
namespace {

// Threads take shards in the order they first count, so the few threads of a proxy (its
// event loops and intake workers) mostly get one each.
std::size_t threadShard(std::size_t shardCount) noexcept {
  static std::atomic<std::size_t> nextShard{0};
  // Each thread draws a ticket once; the ninth thread wraps to shard 0, so shards can be shared,
  // but sums stay exact because every add is atomic.
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed);
  return shard % shardCount;
}

} // namespace

std::string_view counterName(ProxyCounter counter) noexcept {
  switch (counter) {
  case ProxyCounter::queriesReceived:
    return "queries_received";
  case ProxyCounter::answeredLocally:
    return "answered_locally";
  case ProxyCounter::droppedInvalid:
    return "dropped_invalid";
  case ProxyCounter::forwarded:
    return "forwarded";
  case ProxyCounter::answersReturned:
    return "answers_returned";
  case ProxyCounter::noAnswerTimeouts:
    return "no_answer_timeouts";
  case ProxyCounter::upstreamConnectFailures:
    return "upstream_connect_failures";
  case ProxyCounter::upstreamFallbacks:
    return "upstream_fallbacks";
  case ProxyCounter::upstreamConnectionsOpen:
    return "upstream_connections_open";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

void ProxyCounters::add(ProxyCounter counter, std::int64_t amount) noexcept {
  shards_[threadShard(shardCount)].values[static_cast<std::size_t>(counter)].fetch_add(
      amount, std::memory_order_relaxed);
}

void ProxyCounters::setResolverInUse(std::size_t index) noexcept {
  resolverInUse_.store(index, std::memory_order_relaxed);
}

ProxyCounters::Snapshot ProxyCounters::snapshot() const noexcept {
  Snapshot snapshot;
  for (const Shard& shard : shards_) {
    for (std::size_t i = 0; i < proxyCounterCount; ++i) {
      // A thread may decrement the gauge in a shard other than the one that incremented it, so a
      // single shard can go negative and only the sum is meaningful.
      snapshot.values[i] += shard.values[i].load(std::memory_order_relaxed);
    }
  }
  if (const std::size_t index = resolverInUse_.load(std::memory_order_relaxed);
      index != noResolver) {
    snapshot.resolverInUse = index;
  }
  return snapshot;
}

} // namespace velmora::proxy
