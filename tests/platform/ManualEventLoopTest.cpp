/*
 * Checks ManualEventLoop, a loop that runs tasks only when the test calls runPending or advance,
 * and whose clock moves only through advance. Tasks run by due time and, at equal due times, in
 * posting order, and both calls return how many tasks ran. A task scheduled during an advance runs
 * within it if due, seeing the clock at its own due time. Cancelled tasks leave the pending count,
 * and shutDown drops pending and later work.
 */
#include "platform/testing/ManualEventLoop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmora::platform::testing {
namespace {

using namespace std::chrono_literals;

TEST(ManualEventLoop, RunsTasksByDueTimeThenPostingOrder) {
  auto loop = ManualEventLoop::create();
  std::vector<std::string> ran;
  loop->scheduleTask(5s, [&] { ran.push_back("5s"); });
  loop->scheduleTask(2s, [&] { ran.push_back("2s-a"); });
  loop->scheduleTask(2s, [&] { ran.push_back("2s-b"); });
  loop->execute([&] { ran.push_back("now"); });

  // At time zero only the immediate task is due.
  EXPECT_EQ(loop->runPending(), 1U);
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));

  EXPECT_EQ(loop->advance(2s), 2U);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "2s-a", "2s-b"}));

  // The clock now stands at 4.999 s: 2 s plus 2999 ms.
  loop->advance(2999ms);
  EXPECT_EQ(ran.size(), 3U) << "a 5 s task must not run at 4.999 s";
  loop->advance(1ms);
  EXPECT_EQ(ran.back(), "5s");
}

TEST(ManualEventLoop, TaskSeesItsOwnDueTimeAndChainedTasksRunWithinTheAdvance) {
  auto loop = ManualEventLoop::create();
  const auto start = loop->now();
  std::vector<std::chrono::nanoseconds> seenAt;
  loop->scheduleTask(1s, [&] {
    seenAt.push_back(loop->now() - start);
    loop->scheduleTask(1s, [&] { seenAt.push_back(loop->now() - start); });
  });

  // The nested task falls due at 2 s, inside this 5 s advance, so it runs in the same call;
  // afterwards the clock rests at the full 5 s.
  loop->advance(5s);

  EXPECT_EQ(seenAt, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(loop->now() - start, 5s);
}

TEST(ManualEventLoop, CancelledTaskNeverRunsAndIsNotCounted) {
  auto loop = ManualEventLoop::create();
  bool ran = false;
  auto handle = loop->scheduleTask(2s, [&] { ran = true; });
  EXPECT_EQ(loop->pendingTaskCount(), 1U);

  handle.cancel();

  EXPECT_EQ(loop->pendingTaskCount(), 0U);
  loop->advance(10s);
  EXPECT_FALSE(ran);
}

TEST(ManualEventLoop, ShutDownDropsPendingAndLaterWork) {
  auto loop = ManualEventLoop::create();
  int ran = 0;
  loop->scheduleTask(1s, [&] { ++ran; });
  loop->shutDown();
  loop->execute([&] { ++ran; });
  loop->advance(2s);
  EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace velmora::platform::testing
