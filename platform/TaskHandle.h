#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace velmora::platform {

// Cancels one scheduled task. A copyable value: every copy cancels the same task.
// The task checks the shared flag right before it runs, so cancel() holds even when
// the loop has already queued the task's handler. An empty handle cancels nothing.
class TaskHandle {
public:
  TaskHandle() = default;

  // A fresh, not yet cancelled handle.
  [[nodiscard]] static TaskHandle create() {
    return TaskHandle(std::make_shared<std::atomic<bool>>(false));
  }

  // Wraps `task` so that it does nothing once this handle is cancelled.
  [[nodiscard]] std::function<void()> guard(std::function<void()> task) const {
    return [flag = cancelled_, task = std::move(task)] {
      if (!flag || !flag->load(std::memory_order_acquire)) {
        task();
      }
    };
  }

  // Keeps the task from running if it has not started yet; harmless when repeated or late.
  void cancel() const noexcept {
    if (cancelled_) {
      cancelled_->store(true, std::memory_order_release);
    }
  }

  [[nodiscard]] bool isCancelled() const noexcept {
    return cancelled_ && cancelled_->load(std::memory_order_acquire);
  }

  // False for a default-constructed handle.
  [[nodiscard]] bool isValid() const noexcept { return cancelled_ != nullptr; }

private:
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  std::shared_ptr<std::atomic<bool>> cancelled_;
};

} // namespace velmora::platform
