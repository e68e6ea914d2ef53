/*
 * Opens outgoing TCP connections to IP address literals, each on the bootstrap's event loop.
 * connect() parses the address, then posts to the loop, where a ConnectAttempt registers itself as
 * a loop resource and races an async connect against a steady timer. Whichever completes first
 * calls finish(). finish() reports exactly once: it cancels the timer, closes any socket still
 * held and hands the outcome to the callback. On success the socket becomes an AsioChannel whose
 * handler is made and started before the callback runs.
 */
#include "platform/AsioClientBootstrap.h"

#include "platform/AsioChannel.h"
#include "platform/NoticeThrottle.h"
#include "platform/UnifiedLog.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>

namespace velmora::platform {

namespace {

// Seen at the usual level, once a minute at most: past the descriptor limit every new flow
// fails, and nothing else would say why.
void noteConnectFailure(const std::error_code& error) {
  // Only descriptor exhaustion is logged; any other failure reaches the caller solely through the
  // outcome's message.
  if (error != std::errc::too_many_files_open &&
      error != std::errc::too_many_files_open_in_system) {
    return;
  }
  // A function-local static, so one throttle is shared by every failing attempt on every loop.
  static NoticeThrottle throttle(60.0);
  // Steady-clock seconds, the unit the 60.0 interval is counted in.
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (throttle.take(now)) {
    unifiedLog().write(
        {"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Upstream"}, LogLevel::defaultLevel,
        "out of file descriptors: upstream connections are failing (" + error.message() + ")");
  }
}

// One connect in progress: the socket races the timeout, and the first to finish
// reports. Closed with the loop if that shuts down first.
class ConnectAttempt final : public AsioLoopResource,
                             public std::enable_shared_from_this<ConnectAttempt> {
public:
  ConnectAttempt(std::shared_ptr<AsioEventLoop> loop, ChannelHandlerFactory handlerFactory,
                 ConnectCallback done)
      : loop_(std::move(loop)), handlerFactory_(std::move(handlerFactory)), done_(std::move(done)),
        socket_(loop_->context()), timer_(loop_->context()) {}

  void begin(const asio::ip::tcp::endpoint& endpoint, std::chrono::nanoseconds timeout) {
    // This is posted straight to the context rather than through execute(), which drops tasks once
    // stop() has begun. So done still runs, and never from inside begin().
    if (!loop_->trackResource(shared_from_this())) {
      asio::post(loop_->context(), [self = shared_from_this()] {
        self->finish({nullptr, "event loop is shut down"});
      });
      return;
    }
    timer_.expires_after(timeout);
    // When finish() cancels the timer, the wait completes with an error and is ignored here.
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) {
        self->finish({nullptr, "connect timed out"});
      }
    });
    // Each handler holds a strong reference, so the attempt outlives both completions, including
    // the loser's.
    socket_.async_connect(endpoint, [self = shared_from_this()](const std::error_code& error) {
      self->onConnected(error);
    });
  }

  void closeForShutdown() override { finish({nullptr, "event loop is shut down"}); }

private:
  void onConnected(const std::error_code& error) {
    // A timeout or shutdown already reported and closed the socket, so this late completion is
    // ignored.
    if (finished_) {
      return;
    }
    if (error) {
      noteConnectFailure(error);
      finish({nullptr, error.message()});
      return;
    }
    std::error_code ignored;
    // A failure to disable Nagle is ignored; the connection still works without it.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Moving the socket out leaves socket_ closed, so finish() does not close the channel's
    // connection.
    auto channel = AsioChannel::create(loop_, std::move(socket_));
    auto handler = handlerFactory_ ? handlerFactory_(*channel) : nullptr;
    channel->start(handler);
    finish({std::move(channel), {}, std::move(handler)});
  }

  // Reports once; the loser of the race finds it finished.
  void finish(ConnectOutcome outcome) {
    if (finished_) {
      return;
    }
    finished_ = true;
    timer_.cancel();
    std::error_code ignored;
    if (socket_.is_open()) {
      socket_.close(ignored);
    }
    // Moved out so the attempt no longer holds the callback or its captures once it has run.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  std::shared_ptr<AsioEventLoop> loop_;
  ChannelHandlerFactory handlerFactory_;
  ConnectCallback done_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  bool finished_ = false;
};

} // namespace

std::shared_ptr<AsioClientBootstrap>
AsioClientBootstrap::create(std::shared_ptr<AsioEventLoop> loop,
                            ChannelHandlerFactory handlerFactory,
                            std::chrono::nanoseconds connectTimeout) {
  return std::shared_ptr<AsioClientBootstrap>(
      new AsioClientBootstrap(std::move(loop), std::move(handlerFactory), connectTimeout));
}

ClientBootstrapFactory AsioClientBootstrap::factory() {
  return [](std::shared_ptr<EventLoop> loop, ChannelHandlerFactory handlerFactory,
            std::chrono::nanoseconds connectTimeout) -> std::shared_ptr<ClientBootstrap> {
    // Any other loop type gives nullptr, since ConnectAttempt needs an Asio context.
    auto asioLoop = std::dynamic_pointer_cast<AsioEventLoop>(std::move(loop));
    if (!asioLoop) {
      return nullptr;
    }
    return create(std::move(asioLoop), std::move(handlerFactory), connectTimeout);
  };
}

void AsioClientBootstrap::connect(std::string host, std::uint16_t port, ConnectCallback done) {
  std::error_code error;
  // Literals only: resolving names is not this connector's job.
  const auto address = asio::ip::make_address(host, error);
  if (error) {
    // Even a bad address is reported on the loop; if the loop is stopping, execute() drops this
    // and done never runs.
    loop_->execute([done = std::move(done), host] {
      done({nullptr, "not an IP address literal: " + host});
    });
    return;
  }
  // Copies of the loop, factory and timeout are captured, so the task does not need the bootstrap
  // to stay alive.
  loop_->execute([loop = loop_, factory = handlerFactory_, timeout = connectTimeout_,
                  endpoint = asio::ip::tcp::endpoint(address, port),
                  done = std::move(done)]() mutable {
    // Created on the loop because trackResource() may only be called there.
    auto attempt = std::make_shared<ConnectAttempt>(loop, std::move(factory), std::move(done));
    attempt->begin(endpoint, timeout);
  });
}

} // namespace velmora::platform
