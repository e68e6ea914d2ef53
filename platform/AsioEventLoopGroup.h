#pragma once

#include "platform/AsioEventLoop.h"
#include "platform/EventLoopGroup.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::platform {

// N AsioEventLoops, each on a thread of its own, shaped like Asio's io_context_pool.
// Destroying the group shuts it down.
class AsioEventLoopGroup final : public EventLoopGroup {
public:
  // Starts `threadCount` loops (at least one).
  explicit AsioEventLoopGroup(std::size_t threadCount);
  ~AsioEventLoopGroup() override;
  AsioEventLoopGroup(const AsioEventLoopGroup&) = delete;
  AsioEventLoopGroup& operator=(const AsioEventLoopGroup&) = delete;

  [[nodiscard]] std::shared_ptr<EventLoop> next() override;
  // Called from one of the group's own loops, it stops every loop but cannot wait for
  // them, and says so in the error it returns.
  [[nodiscard]] std::optional<std::string> syncShutdownGracefully() override;

  [[nodiscard]] std::size_t size() const noexcept { return loops_.size(); }

private:
  std::vector<std::shared_ptr<AsioEventLoop>> loops_;
  std::atomic<std::size_t> nextIndex_{0};
  std::mutex shutdownMutex_;
};

} // namespace velmora::platform
