#pragma once

#include "platform/EventLoop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora::platform {

// Something with I/O pending on a loop (a channel, a connect attempt) that must be
// closed when the loop shuts down, so that the loop can finish.
class AsioLoopResource {
public:
  virtual ~AsioLoopResource() = default;
  // Called on the loop's thread during shutdown.
  virtual void closeForShutdown() = 0;
};

// An event loop: one asio::io_context run by one thread. The thread is either one
// of its own (start(), as in an EventLoopGroup) or the caller's (run(): the main
// thread runs the main queue this way).
//
// Shutdown (stop()) is graceful: tasks posted before it still run; pending scheduled
// tasks are dropped; registered channels and connect attempts are closed (their
// handlers see that happen on the loop); then the thread leaves run(). Work posted or
// scheduled after stop() is dropped at once. A stopped loop cannot be restarted.
class AsioEventLoop final : public EventLoop, public std::enable_shared_from_this<AsioEventLoop> {
public:
  [[nodiscard]] static std::shared_ptr<AsioEventLoop> create();
  // Stops the loop and waits for its own thread, if it has one.
  ~AsioEventLoop() override;
  AsioEventLoop(const AsioEventLoop&) = delete;
  AsioEventLoop& operator=(const AsioEventLoop&) = delete;

  // Runs the loop on a new thread of its own; the thread keeps the loop alive until
  // it has finished. Call once, and not together with run().
  void start();
  // Runs the loop on the calling thread until stop() has taken effect.
  void run();
  // Starts the shutdown described above; returns at once. Any thread; repeatable.
  void stop();
  // Waits until the thread made by start() has ended. Fails (and waits for nothing)
  // when called on that very thread. Returns at once when there is no such thread.
  [[nodiscard]] std::optional<std::string> join();

  void execute(Task task) override;
  TaskHandle scheduleTask(std::chrono::nanoseconds delay, Task task) override;
  [[nodiscard]] bool inEventLoop() const override;
  [[nodiscard]] Clock::time_point now() const override;

  // For the I/O objects of this loop.
  [[nodiscard]] asio::io_context& context() noexcept { return context_; }
  // On the loop only: closes `resource` at shutdown. False, and nothing registered,
  // when the loop is already shutting down.
  [[nodiscard]] bool trackResource(const std::shared_ptr<AsioLoopResource>& resource);

private:
  AsioEventLoop();

  void startTimer(std::chrono::nanoseconds delay, Task task, TaskHandle handle);
  void shutDownOnLoop();

  // Mutable: asking whether the calling thread runs it needs a non-const executor. Run by
  // exactly one thread, which lets Asio queue work posted from that thread without a lock.
  mutable asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::thread thread_;

  // Closes the loop to new work; guards posting so nothing slips in after shutdown.
  std::mutex gateMutex_;
  bool stopping_ = false;

  // Confined to the loop's thread.
  bool shuttingDown_ = false;
  std::uint64_t nextTimerId_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
  std::vector<std::weak_ptr<AsioLoopResource>> resources_;
};

} // namespace velmora::platform
