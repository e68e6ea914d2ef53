#pragma once

#include <functional>

namespace velmora::platform {

// Runs submitted tasks concurrently on threads of its own, in no particular order:
// the stand-in for the system's concurrent task executor.
class TaskExecutor {
public:
  virtual ~TaskExecutor() = default;

  // Starts `task` soon on one of the executor's threads. Callable from any thread,
  // also from inside a task. Tasks submitted after shutdown are dropped.
  virtual void submit(std::function<void()> task) = 0;
};

} // namespace velmora::platform
