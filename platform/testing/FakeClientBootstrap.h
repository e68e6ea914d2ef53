#pragma once

#include "platform/ClientBootstrap.h"
#include "platform/testing/FakeChannel.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform::testing {

class FakeClientBootstrap;

// The test's script for every connect of the connectors it makes: each connect takes
// the next scripted outcome, in order. Outcomes are delivered on the connector's loop
// (a timeout after the connect timeout, as the real one does). A connect with no
// outcome scripted stays pending until completePending(). Thread-safe.
class FakeConnector : public std::enable_shared_from_this<FakeConnector> {
public:
  struct Attempt {
    std::string host;
    std::uint16_t port;
  };

  [[nodiscard]] static std::shared_ptr<FakeConnector> create();

  // A factory that makes connectors scripted by this object.
  [[nodiscard]] ClientBootstrapFactory factory();

  // The next connect succeeds with a new FakeChannel carrying the factory's handler.
  void scriptSuccess();
  // The next connect fails with `error`.
  void scriptFailure(std::string error = "Connection refused");
  // The next connect fails with "connect timed out" once its timeout has passed.
  void scriptTimeout();

  // Completes the oldest pending connect: with a new channel, or with `error`.
  void completePendingWithSuccess();
  void completePendingWithFailure(std::string error = "Connection refused");
  [[nodiscard]] std::size_t pendingCount() const;

  [[nodiscard]] std::vector<Attempt> attempts() const;
  // Channels handed out, in order.
  [[nodiscard]] std::vector<std::shared_ptr<FakeChannel>> channels() const;
  // Connectors made by factory(), in order.
  [[nodiscard]] std::vector<std::shared_ptr<FakeClientBootstrap>> bootstraps() const;

private:
  friend class FakeClientBootstrap;
  enum class Kind { success, failure, timeout };
  struct Outcome {
    Kind kind;
    std::string error;
  };
  struct PendingConnect {
    std::shared_ptr<FakeClientBootstrap> bootstrap;
    ConnectCallback done;
  };

  FakeConnector() = default;
  void connect(const std::shared_ptr<FakeClientBootstrap>& bootstrap, std::string host,
               std::uint16_t port, ConnectCallback done);
  void deliver(const std::shared_ptr<FakeClientBootstrap>& bootstrap, const Outcome& outcome,
               ConnectCallback done);

  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::deque<PendingConnect> pending_;
  std::vector<Attempt> attempts_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::vector<std::shared_ptr<FakeClientBootstrap>> bootstraps_;
};

// One scripted connector bound to one loop; the test keeps its FakeConnector alive.
class FakeClientBootstrap final : public ClientBootstrap,
                                  public std::enable_shared_from_this<FakeClientBootstrap> {
public:
  [[nodiscard]] static std::shared_ptr<FakeClientBootstrap>
  create(std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
         std::chrono::nanoseconds connectTimeout, std::shared_ptr<FakeConnector> connector);

  void connect(std::string host, std::uint16_t port, ConnectCallback done) override;
  [[nodiscard]] std::shared_ptr<EventLoop> eventLoop() const override { return loop_; }

  [[nodiscard]] std::chrono::nanoseconds connectTimeout() const { return connectTimeout_; }
  [[nodiscard]] const ChannelHandlerFactory& handlerFactory() const { return handlerFactory_; }

private:
  FakeClientBootstrap(std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
                      std::chrono::nanoseconds connectTimeout,
                      const std::shared_ptr<FakeConnector>& connector)
      : loop_(std::move(loop)), handlerFactory_(std::move(handlerFactory)),
        connectTimeout_(connectTimeout), connector_(connector) {}

  std::shared_ptr<EventLoop> loop_;
  ChannelHandlerFactory handlerFactory_;
  std::chrono::nanoseconds connectTimeout_;
  // Weak: the script keeps its connectors, so a strong link would be a cycle.
  std::weak_ptr<FakeConnector> connector_;
};

} // namespace velmora::platform::testing
