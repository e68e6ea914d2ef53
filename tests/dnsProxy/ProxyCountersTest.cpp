/*
 * Exercises ProxyCounters from many threads at once and checks its snapshot, its last-set resolver
 * index and the names given to counters.
 */
#include "dnsProxy/ProxyCounters.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velmora::proxy {
namespace {

TEST(ProxyCounters, ThreadsCountingAtOnceLoseNothing) {
  ProxyCounters counters;
  constexpr int threadCount = 12; // more threads than shards: some share one
  constexpr int perThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // Each thread adds 2 to queriesReceived and leaves upstreamConnectionsOpen where it started,
    // which exercises both the default increment and a negative one.
    threads.emplace_back([&counters] {
      for (int i = 0; i < perThread; ++i) {
        counters.add(ProxyCounter::queriesReceived, 2);
        counters.add(ProxyCounter::upstreamConnectionsOpen);
        counters.add(ProxyCounter::upstreamConnectionsOpen, -1);
      }
    });
  }
  // A reader meanwhile never sees a count go back.
  std::int64_t last = 0;
  // Snapshots taken while the writers run can only be checked to never decrease, because the
  // totals are still growing.
  for (int i = 0; i < 1000; ++i) {
    const auto snapshot = counters.snapshot();
    EXPECT_GE(snapshot[ProxyCounter::queriesReceived], last);
    last = snapshot[ProxyCounter::queriesReceived];
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto snapshot = counters.snapshot();
  // 12 threads × 20000 rounds × 2 gives 480000; forwarded, which no thread touches, stays 0.
  EXPECT_EQ(snapshot[ProxyCounter::queriesReceived], 2 * threadCount * perThread);
  EXPECT_EQ(snapshot[ProxyCounter::upstreamConnectionsOpen], 0);
  EXPECT_EQ(snapshot[ProxyCounter::forwarded], 0);
}

TEST(ProxyCounters, ResolverInUseIsTheOneConnectedLast) {
  ProxyCounters counters;
  EXPECT_FALSE(counters.snapshot().resolverInUse);
  counters.setResolverInUse(2);
  // Setting 0 after 2 shows that the latest value wins and that index 0 is distinct from unset.
  counters.setResolverInUse(0);
  EXPECT_EQ(counters.snapshot().resolverInUse, 0u);
}

TEST(ProxyCounters, EveryCounterHasItsOwnName) {
  std::vector<std::string_view> names;
  // Walks every index below proxyCounterCount; no name may fall back to "unknown" or repeat an
  // earlier one.
  for (std::size_t i = 0; i < proxyCounterCount; ++i) {
    const auto name = counterName(static_cast<ProxyCounter>(i));
    EXPECT_NE(name, "unknown");
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    names.push_back(name);
  }
}

} // namespace
} // namespace velmora::proxy
