/*
 * Wraps an asio::thread_pool: submit posts to it and shutdown joins it. A thread count of zero
 * still gets one thread.
 */
#include "platform/ThreadPoolTaskExecutor.h"

#include <algorithm>
#include <asio/post.hpp>

namespace velmora::platform {

ThreadPoolTaskExecutor::ThreadPoolTaskExecutor(std::size_t threadCount)
    : pool_(std::max<std::size_t>(threadCount, 1)) {}

void ThreadPoolTaskExecutor::submit(std::function<void()> task) {
  asio::post(pool_, std::move(task));
}

void ThreadPoolTaskExecutor::shutdown() {
  pool_.join();
}

} // namespace velmora::platform
