/*
 * Owns a fixed set of AsioEventLoops, each started on its own thread at construction. next() hands
 * them out round-robin. Shutdown stops every loop, then joins their threads.
 */
#include "platform/AsioEventLoopGroup.h"

#include <algorithm>

namespace velmora::platform {

AsioEventLoopGroup::AsioEventLoopGroup(std::size_t threadCount) {
  // A threadCount of 0 still yields one loop.
  loops_.reserve(std::max<std::size_t>(threadCount, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(threadCount, 1); ++i) {
    auto loop = AsioEventLoop::create();
    loop->start();
    loops_.push_back(std::move(loop));
  }
}

AsioEventLoopGroup::~AsioEventLoopGroup() {
  (void)syncShutdownGracefully();
}

std::shared_ptr<EventLoop> AsioEventLoopGroup::next() {
  // A relaxed counter is enough for spreading work. With 3 loops, calls get indexes 0, 1, 2, 0,
  // and so on.
  return loops_[nextIndex_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

std::optional<std::string> AsioEventLoopGroup::syncShutdownGracefully() {
  const std::lock_guard lock(shutdownMutex_);
  for (const auto& loop : loops_) {
    loop->stop();
  }
  // The loops are stopped before this check, so a call from a loop still shuts everything down.
  const bool onOwnLoop = std::any_of(loops_.begin(), loops_.end(),
                                     [](const auto& loop) { return loop->inEventLoop(); });
  if (onOwnLoop) {
    return "syncShutdownGracefully called on one of the group's own event loops: the loops "
           "are stopping but cannot be waited for";
  }
  for (const auto& loop : loops_) {
    if (auto error = loop->join()) {
      return error;
    }
  }
  return std::nullopt;
}

} // namespace velmora::platform
