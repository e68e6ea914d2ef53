/*
 * Checks how ResolverHealth orders resolvers for new connections. Two unanswered queries in a row
 * from one resolver put it last for 30 seconds. An answer from that same resolver breaks the run,
 * and reaching the skipped resolver as a fallback ends its skip early. connectOrder lists
 * unskipped resolvers in index order, then skipped ones. isPassedOver is true only while some
 * other resolver is not skipped, and indices past the list size are ignored.
 */
#include "dnsProxy/ResolverHealth.h"

#include <gtest/gtest.h>

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using Order = std::vector<std::size_t>;

// A default time point; only the offsets added to it matter to the 30-second skip window.
const ResolverHealth::Clock::time_point start{};

TEST(ResolverHealth, SilentResolverGoesLastAfterTwoUnansweredInARowForThirtySeconds) {
  ResolverHealth health(3);
  health.recordUnanswered(0, start);
  EXPECT_EQ(health.connectOrder(start), (Order{0, 1, 2})) << "one miss is not a pattern";
  health.recordUnanswered(0, start + 5s);
  EXPECT_EQ(health.connectOrder(start + 5s), (Order{1, 2, 0}));
  // The skip runs from the second miss at 5 s: at 5 s + 29 s it still holds, and at 5 s + 30 s it
  // has ended.
  EXPECT_EQ(health.connectOrder(start + 34s), (Order{1, 2, 0}));
  EXPECT_EQ(health.connectOrder(start + 35s), (Order{0, 1, 2})) << "tried again after 30 s";

  // Back in favour, it needs two fresh misses to be skipped again.
  health.recordUnanswered(0, start + 36s);
  EXPECT_FALSE(health.isSkipped(0, start + 36s));
  health.recordUnanswered(0, start + 41s);
  EXPECT_TRUE(health.isSkipped(0, start + 41s));
}

TEST(ResolverHealth, AnAnswerBreaksTheRun) {
  ResolverHealth health(2);
  health.recordUnanswered(1, start);
  health.recordAnswer(1);
  // The answer reset resolver 1's run, so this later miss is the first of a new run and changes
  // nothing.
  health.recordUnanswered(1, start + 1s);
  EXPECT_EQ(health.connectOrder(start + 1s), (Order{0, 1}));
  health.recordUnanswered(0, start + 1s);
  health.recordAnswer(1); // another resolver's answer says nothing about resolver 0
  health.recordUnanswered(0, start + 2s);
  EXPECT_EQ(health.connectOrder(start + 2s), (Order{1, 0}));
}

TEST(ResolverHealth, SkipEndsOnceEveryOtherResolverHasFailed) {
  ResolverHealth health(3);
  health.recordUnanswered(1, start);
  health.recordUnanswered(1, start);
  ASSERT_EQ(health.connectOrder(start), (Order{0, 2, 1}));
  health.noteFallbackReached(2, start + 1s); // not skipped: nothing changes
  EXPECT_TRUE(health.isSkipped(1, start + 1s));
  // Reaching the skipped resolver itself as a fallback lifts its skip at once, and index order
  // returns.
  health.noteFallbackReached(1, start + 1s);
  EXPECT_EQ(health.connectOrder(start + 1s), (Order{0, 1, 2}));
}

TEST(ResolverHealth, OnlyAResolverAnotherCanStandInForIsPassedOver) {
  ResolverHealth lone(1);
  lone.recordUnanswered(0, start);
  lone.recordUnanswered(0, start);
  EXPECT_TRUE(lone.isSkipped(0, start));
  EXPECT_FALSE(lone.isPassedOver(0, start)) << "nothing to pass it over for";

  ResolverHealth pair(2);
  pair.recordUnanswered(0, start);
  pair.recordUnanswered(0, start);
  EXPECT_TRUE(pair.isPassedOver(0, start));
  EXPECT_FALSE(pair.isPassedOver(1, start));
  pair.recordUnanswered(1, start);
  pair.recordUnanswered(1, start);
  EXPECT_FALSE(pair.isPassedOver(0, start)) << "every one skipped: none is worse";
  EXPECT_FALSE(pair.isPassedOver(1, start));
}

TEST(ResolverHealth, IndicesOutsideTheListAreIgnored) {
  ResolverHealth health(1);
  health.recordUnanswered(5, start);
  health.recordUnanswered(5, start);
  health.recordAnswer(5);
  EXPECT_FALSE(health.isSkipped(5, start));
  EXPECT_EQ(health.connectOrder(start), (Order{0}));
}

} // namespace
} // namespace velmora::proxy
