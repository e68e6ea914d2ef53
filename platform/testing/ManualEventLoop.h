#pragma once

#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::platform::testing {

// An event loop whose time moves only when the test says so. Tasks run on the thread
// that calls runPending() or advance(), in order of due time, then of posting. Posting
// is thread-safe. Nothing runs on its own, so tests of 2 s and 5 s timers never sleep.
class ManualEventLoop final : public EventLoop {
public:
  [[nodiscard]] static std::shared_ptr<ManualEventLoop> create();

  void execute(Task task) override;
  TaskHandle scheduleTask(std::chrono::nanoseconds delay, Task task) override;
  // True by default; setInEventLoop(false) makes the loop look foreign to the caller.
  [[nodiscard]] bool inEventLoop() const override;
  [[nodiscard]] Clock::time_point now() const override;

  // Runs every task due by now, also those they post; returns how many ran. Fails
  // the test if tasks keep posting tasks without end.
  std::size_t runPending();
  // Runs the first task due by now, and only that one; false when there is none.
  bool runNext();
  // Moves time forward by `duration`, running each task at its due time; returns how
  // many ran.
  std::size_t advance(std::chrono::nanoseconds duration);

  // Tasks waiting to run, cancelled ones not counted.
  [[nodiscard]] std::size_t pendingTaskCount() const;
  // Time until the earliest pending task, if any.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> timeToNextTask() const;

  void setInEventLoop(bool inLoop);

  // Drops every pending task, as a loop that shuts down does; later work is dropped too.
  void shutDown();

private:
  ManualEventLoop() = default;

  using Key = std::pair<Clock::time_point, std::uint64_t>;
  struct Pending {
    Task task;
    TaskHandle handle;
  };

  void enqueue(Clock::time_point due, Task task, TaskHandle handle);
  // Runs the earliest task due by `limit`; false when there is none.
  bool runOneDueBy(Clock::time_point limit);

  mutable std::mutex mutex_;
  std::map<Key, Pending> tasks_;
  std::uint64_t nextSequence_ = 0;
  Clock::time_point now_{};
  bool inEventLoop_ = true;
  bool shutDown_ = false;
};

} // namespace velmora::platform::testing
