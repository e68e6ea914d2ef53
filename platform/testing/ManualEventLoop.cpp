/*
 * Pending tasks live in a map keyed by due time and posting sequence, so the first entry is always
 * the next to run. runOneDueBy is the single step behind runNext, runPending and advance. It moves
 * now_ to the task's due time, then runs the task outside the lock, so tasks may post more work.
 */
#include "platform/testing/ManualEventLoop.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velmora::platform::testing {

namespace {
// More tasks than any test posts in one turn: beyond it a task reposts itself forever.
constexpr std::size_t runawayLimit = 1'000'000;
} // namespace

std::shared_ptr<ManualEventLoop> ManualEventLoop::create() {
  return std::shared_ptr<ManualEventLoop>(new ManualEventLoop());
}

void ManualEventLoop::execute(Task task) {
  const std::lock_guard lock(mutex_);
  enqueue(now_, std::move(task), TaskHandle());
}

TaskHandle ManualEventLoop::scheduleTask(std::chrono::nanoseconds delay, Task task) {
  auto handle = TaskHandle::create();
  const std::lock_guard lock(mutex_);
  // Negative delays are clamped to zero, so no task is due before the current time.
  enqueue(now_ + std::max(delay, std::chrono::nanoseconds::zero()), std::move(task), handle);
  return handle;
}

void ManualEventLoop::enqueue(Clock::time_point due, Task task, TaskHandle handle) {
  // After shutDown, posts are silently dropped; scheduleTask still returns a handle.
  if (shutDown_) {
    return;
  }
  // Two execute() calls at time t get keys (t, 0) and (t, 1), so tasks due together run in posting
  // order.
  tasks_.emplace(Key{due, nextSequence_++}, Pending{std::move(task), std::move(handle)});
}

bool ManualEventLoop::inEventLoop() const {
  const std::lock_guard lock(mutex_);
  return inEventLoop_;
}

EventLoop::Clock::time_point ManualEventLoop::now() const {
  const std::lock_guard lock(mutex_);
  return now_;
}

bool ManualEventLoop::runOneDueBy(Clock::time_point limit) {
  Pending pending;
  {
    const std::lock_guard lock(mutex_);
    const auto first = tasks_.begin();
    if (first == tasks_.end() || first->first.first > limit) {
      return false;
    }
    now_ = std::max(now_, first->first.first);
    pending = std::move(first->second);
    tasks_.erase(first);
  }
  // A cancelled task is removed without running, yet still counts as run for the callers' totals.
  if (!pending.handle.isCancelled()) {
    pending.task();
  }
  return true;
}

bool ManualEventLoop::runNext() {
  return runOneDueBy(now());
}

std::size_t ManualEventLoop::runPending() {
  std::size_t ran = 0;
  while (runOneDueBy(now())) {
    if (++ran == runawayLimit) {
      ADD_FAILURE() << "ManualEventLoop: tasks keep posting tasks without end";
      break;
    }
  }
  return ran;
}

// Starting at 0 with timers at 2 s and 5 s, advance(3 s) runs the 2 s task with now() reading 2 s.
// It then sets now to 3 s, and timeToNextTask() reports 2 s.
std::size_t ManualEventLoop::advance(std::chrono::nanoseconds duration) {
  const auto target = now() + duration;
  std::size_t ran = 0;
  while (runOneDueBy(target)) {
    if (++ran == runawayLimit) {
      ADD_FAILURE() << "ManualEventLoop: tasks keep posting tasks without end";
      break;
    }
  }
  const std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
  return ran;
}

std::size_t ManualEventLoop::pendingTaskCount() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, pending] : tasks_) {
    if (!pending.handle.isCancelled()) {
      ++count;
    }
  }
  return count;
}

std::optional<std::chrono::nanoseconds> ManualEventLoop::timeToNextTask() const {
  const std::lock_guard lock(mutex_);
  for (const auto& [key, pending] : tasks_) {
    if (!pending.handle.isCancelled()) {
      return key.first - now_;
    }
  }
  return std::nullopt;
}

void ManualEventLoop::setInEventLoop(bool inLoop) {
  const std::lock_guard lock(mutex_);
  inEventLoop_ = inLoop;
}

void ManualEventLoop::shutDown() {
  std::map<Key, Pending> dropped;
  {
    const std::lock_guard lock(mutex_);
    shutDown_ = true;
    dropped.swap(tasks_);
  }
  // `dropped` dies here, outside the lock: its tasks may own objects that post.
}

} // namespace velmora::platform::testing
