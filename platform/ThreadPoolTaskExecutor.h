#pragma once

#include "platform/TaskExecutor.h"

#include <asio/thread_pool.hpp>
#include <cstddef>

namespace velmora::platform {

// A TaskExecutor on a fixed asio::thread_pool. Destroying it waits for running tasks
// and drops queued ones.
class ThreadPoolTaskExecutor final : public TaskExecutor {
public:
  explicit ThreadPoolTaskExecutor(std::size_t threadCount);

  void submit(std::function<void()> task) override;

  // Waits until every submitted task, including those they submit, has run; tasks
  // submitted afterwards are dropped. Not to be called from one of its own tasks.
  void shutdown();

private:
  asio::thread_pool pool_;
};

} // namespace velmora::platform
