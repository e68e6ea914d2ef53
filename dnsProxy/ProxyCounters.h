#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::proxy {

// What the proxy counts. Every one only grows, except the gauge upstreamConnectionsOpen.
enum class ProxyCounter : std::uint8_t {
  queriesReceived,         // datagrams read from clients
  answeredLocally,         // answered by the proxy itself: DoH look-ups, untaggable queries
  droppedInvalid,          // datagrams screened as not a DNS query
  forwarded,               // queries written to an upstream
  answersReturned,         // upstream answers handed back to clients
  noAnswerTimeouts,        // forwarded queries that got no answer in time
  upstreamConnectFailures, // connect attempts that failed
  upstreamFallbacks,       // connects that reached a resolver after the first had failed
  upstreamConnectionsOpen, // gauge: upstream connections now open; stays last
};
inline constexpr std::size_t proxyCounterCount =
    static_cast<std::size_t>(ProxyCounter::upstreamConnectionsOpen) + 1;

// The name a counter goes by in the status file and the counters log line.
[[nodiscard]] std::string_view counterName(ProxyCounter counter) noexcept;

// The proxy's counters. Adding costs a relaxed atomic add on a cache line of the calling
// thread's own (threads are spread over a few shards), so no query ever waits for another
// thread's count; reading sums the shards, so it is meant for a status read, not a hot path.
class ProxyCounters {
public:
  struct Snapshot {
    std::array<std::int64_t, proxyCounterCount> values{};
    // Index in the resolver list of the resolver connected last; none before the first.
    std::optional<std::size_t> resolverInUse;

    [[nodiscard]] std::int64_t operator[](ProxyCounter counter) const noexcept {
      return values[static_cast<std::size_t>(counter)];
    }
  };

  // Any thread; `amount` may be negative for the gauge.
  void add(ProxyCounter counter, std::int64_t amount = 1) noexcept;
  // Records the resolver (its index in the list tried) that a connect has just reached.
  void setResolverInUse(std::size_t index) noexcept;
  // A consistent-enough picture: each value is exact, though not all from one instant.
  [[nodiscard]] Snapshot snapshot() const noexcept;

private:
  static constexpr std::size_t shardCount = 8;
  static constexpr std::size_t noResolver = ~std::size_t{0};
  struct alignas(64) Shard {
    std::array<std::atomic<std::int64_t>, proxyCounterCount> values{};
  };

  std::array<Shard, shardCount> shards_;
  std::atomic<std::size_t> resolverInUse_{noResolver};
};

} // namespace velmora::proxy
