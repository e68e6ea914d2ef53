#pragma once

#include "platform/EventLoopGroup.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::testing {

// A group over loops the test provides (ManualEventLoops, say): next() hands them out
// round-robin; shutdown is recorded and can be scripted to fail. Thread-safe.
class FakeEventLoopGroup final : public EventLoopGroup {
public:
  explicit FakeEventLoopGroup(std::vector<std::shared_ptr<EventLoop>> loops)
      : loops_(std::move(loops)) {}

  [[nodiscard]] std::shared_ptr<EventLoop> next() override {
    const std::lock_guard lock(mutex_);
    if (loops_.empty()) {
      return nullptr;
    }
    return loops_[nextIndex_++ % loops_.size()];
  }

  [[nodiscard]] std::optional<std::string> syncShutdownGracefully() override {
    const std::lock_guard lock(mutex_);
    ++shutdownCount_;
    return shutdownError_;
  }

  // Later shutdowns report `error`.
  void failShutdown(std::string error) {
    const std::lock_guard lock(mutex_);
    shutdownError_ = std::move(error);
  }

  [[nodiscard]] std::size_t shutdownCount() const {
    const std::lock_guard lock(mutex_);
    return shutdownCount_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventLoop>> loops_;
  std::size_t nextIndex_ = 0;
  std::size_t shutdownCount_ = 0;
  std::optional<std::string> shutdownError_;
};

} // namespace velmora::platform::testing
