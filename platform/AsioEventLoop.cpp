#include "platform/AsioEventLoop.h"

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>

namespace velmora::platform {

std::shared_ptr<AsioEventLoop> AsioEventLoop::create() {
  return std::shared_ptr<AsioEventLoop>(new AsioEventLoop());
}

AsioEventLoop::AsioEventLoop() : keepRunning_(asio::make_work_guard(context_)) {}

AsioEventLoop::~AsioEventLoop() {
  stop();
  if (thread_.joinable()) {
    // The thread holds the loop while it runs, so here it has left run() already; if
    // it is the thread dropping the last reference, it cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void AsioEventLoop::start() {
  thread_ = std::thread([self = shared_from_this()] { self->context_.run(); });
}

void AsioEventLoop::run() {
  context_.run();
}

void AsioEventLoop::stop() {
  const std::lock_guard lock(gateMutex_);
  if (stopping_) {
    return;
  }
  stopping_ = true;
  asio::post(context_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->shutDownOnLoop();
    }
  });
}

std::optional<std::string> AsioEventLoop::join() {
  if (!thread_.joinable()) {
    return std::nullopt;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    return "an event loop cannot wait for its own thread to end";
  }
  thread_.join();
  return std::nullopt;
}

void AsioEventLoop::shutDownOnLoop() {
  shuttingDown_ = true;
  auto timers = std::move(timers_);
  timers_.clear();
  for (auto& [id, timer] : timers) {
    timer->cancel();
  }
  auto resources = std::move(resources_);
  resources_.clear();
  for (const auto& weak : resources) {
    if (auto resource = weak.lock()) {
      resource->closeForShutdown();
    }
  }
  // Without the guard, run() returns once the work left over has finished.
  keepRunning_.reset();
}

void AsioEventLoop::execute(Task task) {
  {
    const std::lock_guard lock(gateMutex_);
    if (!stopping_) {
      asio::post(context_, std::move(task));
      return;
    }
  }
  // Dropped: `task` dies here, outside the lock, in case it owns objects that post.
}

TaskHandle AsioEventLoop::scheduleTask(std::chrono::nanoseconds delay, Task task) {
  auto handle = TaskHandle::create();
  // Timers are made on the loop, so the timer table needs no lock; on the loop already,
  // there is no hop to make.
  if (inEventLoop()) {
    startTimer(delay, std::move(task), handle);
    return handle;
  }
  execute([weak = weak_from_this(), delay, task = std::move(task), handle]() mutable {
    if (auto self = weak.lock()) {
      self->startTimer(delay, std::move(task), handle);
    }
  });
  return handle;
}

void AsioEventLoop::startTimer(std::chrono::nanoseconds delay, Task task, TaskHandle handle) {
  if (shuttingDown_ || handle.isCancelled()) {
    return;
  }
  const auto id = nextTimerId_++;
  auto timer = std::make_shared<asio::steady_timer>(context_, delay);
  timers_.emplace(id, timer);
  // A cancelled timer whose handler is already queued still runs with success, so
  // the handle's own flag decides.
  timer->async_wait([weak = weak_from_this(), id, task = std::move(task),
                     handle = std::move(handle)](const std::error_code& error) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->timers_.erase(id);
    if (!error && !handle.isCancelled() && !self->shuttingDown_) {
      task();
    }
  });
}

bool AsioEventLoop::trackResource(const std::shared_ptr<AsioLoopResource>& resource) {
  if (shuttingDown_) {
    return false;
  }
  // Drop entries of resources already gone before the table doubles.
  if (resources_.size() == resources_.capacity()) {
    std::erase_if(resources_, [](const auto& weak) { return weak.expired(); });
  }
  resources_.push_back(resource);
  return true;
}

bool AsioEventLoop::inEventLoop() const {
  return context_.get_executor().running_in_this_thread();
}

EventLoop::Clock::time_point AsioEventLoop::now() const {
  return Clock::now();
}

} // namespace velmora::platform
