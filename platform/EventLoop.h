#pragma once

#include "platform/TaskHandle.h"

#include <chrono>
#include <functional>

namespace velmora::platform {

// One thread of execution that runs closures one at a time, in the order they are
// posted, plus delayed tasks on a steady clock. Every member is safe to call from
// any thread. Once a loop has shut down, posted and scheduled work is dropped.
class EventLoop {
public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  virtual ~EventLoop() = default;

  // Runs `task` on the loop soon, after the tasks posted before it.
  virtual void execute(Task task) = 0;

  // Runs `task` on the loop once `delay` has passed; the handle cancels it.
  virtual TaskHandle scheduleTask(std::chrono::nanoseconds delay, Task task) = 0;

  // True when called from the loop's own thread (inside one of its tasks).
  [[nodiscard]] virtual bool inEventLoop() const = 0;

  // The loop's clock; scheduled delays are measured on it.
  [[nodiscard]] virtual Clock::time_point now() const = 0;
};

} // namespace velmora::platform
