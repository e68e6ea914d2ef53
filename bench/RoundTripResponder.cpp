// A DNS-over-TCP upstream that behaves as if it were one network round trip R away,
// handshake included, for the cold look-up benchmark: an answer leaves no earlier than R
// after its query arrived, and a query on a connection accepted less than R ago is taken
// as arriving once that R has passed (the client could not have sent it sooner over a
// real network), then waits one more R. Answers are those of bench/DnsAnswer.h.
//
// Every accepted connection is reported on standard output as "accept <ms>", the time on
// the steady clock (CLOCK_MONOTONIC) in milliseconds, so a caller can count connections
// per time span.
//
//   round-trip-responder ADDRESS PORT [RTT_MS]     (RTT_MS: default 20)

#include "bench/DnsAnswer.h"
#include "bench/FramedQueries.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(asio::ip::tcp::socket socket, Clock::duration roundTrip)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), roundTrip_(roundTrip),
        accepted_(Clock::now()) {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  void read() {
    if (filled_ == input_.size()) {
      input_.resize(input_.size() * 2);
    }
    socket_.async_read_some(
        asio::buffer(input_.data() + filled_, input_.size() - filled_),
        [self = shared_from_this()](const std::error_code& error, std::size_t count) {
          if (error) {
            self->closed_ = true;
            self->timer_.cancel();
            return;
          }
          self->filled_ += count;
          self->queueAnswers(Clock::now());
          self->read();
        });
  }

private:
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> framed;
  };

  void queueAnswers(Clock::time_point arrival) {
    const auto sendable = std::max(arrival, accepted_ + roundTrip_);
    filled_ = velmora::bench::takeFramedQueries(input_, filled_, [&](auto query) {
      Due due{sendable + roundTrip_, {}};
      velmora::bench::appendAnswer(query, due.framed);
      due_.push_back(std::move(due));
    });
    armTimer();
  }

  // Answers leave in arrival order; every one waits the same R, so that is also due order.
  void armTimer() {
    if (timerArmed_ || writing_ || due_.empty() || closed_) {
      return;
    }
    timerArmed_ = true;
    timer_.expires_at(due_.front().at);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      self->timerArmed_ = false;
      if (!error) {
        self->writeDue();
      }
    });
  }

  void writeDue() {
    const auto now = Clock::now();
    output_.clear();
    while (!due_.empty() && due_.front().at <= now) {
      output_.insert(output_.end(), due_.front().framed.begin(), due_.front().framed.end());
      due_.pop_front();
    }
    if (output_.empty()) {
      armTimer();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        self->writing_ = false;
                        if (!error) {
                          self->armTimer();
                        }
                      });
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const Clock::duration roundTrip_;
  const Clock::time_point accepted_;
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(16 * 1024);
  std::size_t filled_ = 0;
  std::deque<Due> due_;
  std::vector<std::uint8_t> output_;
  bool timerArmed_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

void accept(asio::ip::tcp::acceptor& acceptor, Clock::duration roundTrip) {
  acceptor.async_accept([&acceptor, roundTrip](const std::error_code& error,
                                               asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted) {
      return;
    }
    if (!error) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
      std::printf("accept %lld\n", static_cast<long long>(ms.count()));
      std::fflush(stdout);
      std::make_shared<Session>(std::move(socket), roundTrip)->read();
    }
    accept(acceptor, roundTrip);
  });
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: round-trip-responder ADDRESS PORT [RTT_MS]\n";
    return 2;
  }
  try {
    const auto roundTrip = std::chrono::milliseconds(argc == 4 ? std::stoul(argv[3]) : 20);
    asio::io_context context(1);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                                           static_cast<asio::ip::port_type>(std::stoul(argv[2])));
    asio::ip::tcp::acceptor acceptor(context, endpoint, true);
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { context.stop(); });
    accept(acceptor, roundTrip);
    context.run();
  } catch (const std::exception& error) {
    std::cerr << "round-trip-responder: " << error.what() << "\n";
    return 2;
  }
  return 0;
}
