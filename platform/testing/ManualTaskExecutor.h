#pragma once

#include "platform/TaskExecutor.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace velmora::platform::testing {

// Queues submitted tasks until the test runs them, on the test's thread. Thread-safe.
class ManualTaskExecutor final : public TaskExecutor {
public:
  void submit(std::function<void()> task) override {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }

  // Runs the oldest task; false when none is queued.
  bool runNext() {
    std::function<void()> task;
    {
      const std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return false;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }

  // Runs tasks, also those they submit, until none is left; returns how many ran.
  std::size_t runAll() {
    std::size_t ran = 0;
    while (runNext()) {
      ++ran;
    }
    return ran;
  }

  [[nodiscard]] std::size_t pendingCount() const {
    const std::lock_guard lock(mutex_);
    return tasks_.size();
  }

private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// Runs each task at once, on the submitting thread.
class InlineTaskExecutor final : public TaskExecutor {
public:
  void submit(std::function<void()> task) override { task(); }
};

} // namespace velmora::platform::testing
