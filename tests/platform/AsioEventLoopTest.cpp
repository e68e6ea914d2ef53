/*
 * Tests AsioEventLoop, AsioEventLoopGroup and ThreadPoolTaskExecutor with real threads. runOn
 * posts a packaged task and blocks on its future. That fetches a value from the loop thread and
 * also acts as a barrier: everything posted before it has run once it returns. The fixture starts
 * a loop in SetUp, then stops and joins it in TearDown, expecting join to report no error. Covered
 * are posting order, delays, cancelling an already-due timer, running a loop on the calling
 * thread, what shutdown keeps and drops, round-robin selection, and shutdown called from inside a
 * loop.
 */
#include "platform/AsioEventLoop.h"

#include "platform/AsioEventLoopGroup.h"
#include "platform/ThreadPoolTaskExecutor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `loop` and waits for it.
template <typename Task> auto runOn(EventLoop& loop, Task task) {
  // packaged lives on this stack; capturing it by reference works only because result.get() blocks
  // until the loop has run it.
  std::packaged_task<decltype(task())()> packaged(std::move(task));
  auto result = packaged.get_future();
  loop.execute([&packaged] { packaged(); });
  return result.get();
}

class AsioEventLoopTest : public ::testing::Test {
protected:
  void SetUp() override { loop_->start(); }
  void TearDown() override {
    loop_->stop();
    EXPECT_EQ(loop_->join(), std::nullopt);
  }
  std::shared_ptr<AsioEventLoop> loop_ = AsioEventLoop::create();
};

TEST_F(AsioEventLoopTest, RunsPostedTasksInOrderOnItsOwnThread) {
  EXPECT_FALSE(loop_->inEventLoop());
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    loop_->execute([&order, i] { order.push_back(i); });
  }
  // Posted after the 100 tasks, so its result also proves they have all run, and order can then be
  // read without a lock.
  const bool inLoop = runOn(*loop_, [&] { return loop_->inEventLoop(); });
  EXPECT_TRUE(inLoop);
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST_F(AsioEventLoopTest, ScheduledTaskRunsAfterItsDelay) {
  std::promise<EventLoop::Clock::time_point> ran;
  // Measured from a time taken before scheduling, so the 20 ms lower bound holds however long
  // scheduleTask itself takes.
  const auto scheduledAt = loop_->now();
  loop_->scheduleTask(20ms, [&] { ran.set_value(EventLoop::Clock::now()); });
  EXPECT_GE(ran.get_future().get() - scheduledAt, 20ms);
}

// The timer's handler may already sit in the loop's queue when cancel() comes; Asio
// would still run it with success, so the handle's own flag has to stop it.
TEST_F(AsioEventLoopTest, CancelHoldsEvenWhenTheTimerIsAlreadyDue) {
  std::atomic<bool> cancelledRan{false};
  std::promise<void> controlRan;
  std::promise<void> blocked;
  std::promise<void> release;
  TaskHandle cancelled;
  // From inside the loop, so that the loop holds still once both timers exist and
  // are due, until the test has cancelled one.
  loop_->execute([&] {
    // Both timers are due at once; the control timer tells the test when due timers have been
    // handled.
    cancelled = loop_->scheduleTask(0ns, [&] { cancelledRan = true; });
    loop_->scheduleTask(0ns, [&] { controlRan.set_value(); });
    // Posted after both timers exist, this task holds the loop thread, so the cancel happens while
    // the timer is due but not yet run.
    loop_->execute([&] {
      blocked.set_value();
      release.get_future().wait();
    });
  });
  blocked.get_future().wait();
  cancelled.cancel();
  release.set_value();

  controlRan.get_future().wait();
  // A final round trip lets anything still queued behind the control timer run before the check.
  runOn(*loop_, [] { return 0; });
  EXPECT_FALSE(cancelledRan);
}

TEST(AsioEventLoop, RunsOnTheCallingThreadUntilStopped) {
  // Never started: run() below drives it on the test thread, which is why the first task sees
  // inEventLoop as true.
  auto mainQueue = AsioEventLoop::create();
  std::vector<int> ran;
  mainQueue->execute([&] {
    ran.push_back(mainQueue->inEventLoop() ? 1 : 0);
    mainQueue->scheduleTask(1ms, [&] {
      ran.push_back(2);
      mainQueue->stop();
    });
  });
  // Posted from another thread before run() and ahead of the 1 ms timer, giving the order 1, 3, 2.
  std::thread([&] { mainQueue->execute([&] { ran.push_back(3); }); }).join();

  mainQueue->run();

  EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(mainQueue->join(), std::nullopt) << "no thread of its own to wait for";
}

TEST(AsioEventLoop, ShutdownRunsPostedWorkDropsScheduledAndLaterWork) {
  auto loop = AsioEventLoop::create();
  std::atomic<int> posted{0};
  std::atomic<int> scheduled{0};
  loop->execute([&] { ++posted; });
  // Both are queued before start: the posted task must run, the one-hour timer must not.
  loop->scheduleTask(1h, [&] { ++scheduled; });
  loop->start();
  loop->stop();
  // Posted after stop, so it is dropped and posted stays at 1.
  loop->execute([&] { ++posted; });
  ASSERT_EQ(loop->join(), std::nullopt) << "a pending one-hour task must not hold the shutdown";
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(scheduled, 0);
}

TEST(AsioEventLoopGroup, HandsOutLoopsRoundRobinFromSeveralThreads) {
  AsioEventLoopGroup group(3);
  std::vector<std::shared_ptr<EventLoop>> firstRound{group.next(), group.next(), group.next()};
  // Three calls give three different loops, and the fourth wraps back to the first.
  EXPECT_EQ(std::set<std::shared_ptr<EventLoop>>(firstRound.begin(), firstRound.end()).size(), 3U);
  EXPECT_EQ(group.next(), firstRound[0]);

  std::vector<std::thread> threads;
  std::mutex mutex;
  std::map<EventLoop*, int> uses;
  // 4 threads times 300 calls is 1200, which is 400 per loop only if the rotation stays exact
  // under contention; since 1200 divides by 3, the earlier four calls do not change the split.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto loop = group.next();
        const std::lock_guard lock(mutex);
        ++uses[loop.get()];
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(uses.size(), 3U);
  for (const auto& [loop, count] : uses) {
    EXPECT_EQ(count, 400);
  }
  EXPECT_EQ(group.syncShutdownGracefully(), std::nullopt);
}

TEST(AsioEventLoopGroup, ShutdownWaitsForEveryLoopAndIsRepeatable) {
  AsioEventLoopGroup group(2);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    // next() alternates, so each of the two loops gets one sleeping task.
    group.next()->execute([&] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  EXPECT_EQ(group.syncShutdownGracefully(), std::nullopt);
  EXPECT_EQ(finished, 2) << "shutdown returned before the loops had finished their work";
  // A second shutdown of a group already shut down also reports no error.
  EXPECT_EQ(group.syncShutdownGracefully(), std::nullopt);
}

TEST(AsioEventLoopGroup, ShutdownFromOwnLoopReportsInsteadOfDeadlocking) {
  AsioEventLoopGroup group(2);
  auto loop = group.next();
  // Called on one of the group's own loops, the shutdown cannot wait for that loop, so it returns
  // an error naming the case; the later call from the test thread then shuts down normally.
  auto error = runOn(*loop, [&] { return group.syncShutdownGracefully(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("own event loops"), std::string::npos) << *error;
  EXPECT_EQ(group.syncShutdownGracefully(), std::nullopt);
}

TEST(ThreadPoolTaskExecutor, RunsTasksConcurrentlyAndShutdownWaitsForThemAll) {
  ThreadPoolTaskExecutor executor(2);
  std::atomic<int> ran{0};
  // Two tasks that each wait for the other can only finish on two threads at once.
  std::promise<void> first;
  std::promise<void> second;
  executor.submit([&] {
    first.set_value();
    second.get_future().wait();
    ++ran;
  });
  executor.submit([&] {
    second.set_value();
    first.get_future().wait();
    ++ran;
    // Submitted from a worker while shutdown may already be under way; ran reaching 3 shows
    // shutdown still waits for it.
    executor.submit([&] { ++ran; });
  });
  executor.shutdown();
  EXPECT_EQ(ran, 3);
}

} // namespace
} // namespace velmora::platform
