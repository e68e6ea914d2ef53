// A DNS-over-TCP responder fast enough that it is never the bottleneck of the dnsperf
// comparison: it answers every framed query at once with a fixed A record (TTL 3600),
// copying the id and the question, and writes all answers of one read in one write.
// Queries may carry any additional records (the proxy's token record); they are ignored.
//
//   fast-tcp-responder ADDRESS PORT

#include "bench/DnsAnswer.h"
#include "bench/FramedQueries.h"

#include <asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// One client connection: read whatever arrived, answer every complete query in it with
// one write, keep the partial rest, read again. Kept alive by its pending operation.
class Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored; // a peer already gone fails at the first read instead
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  void read() {
    if (filled_ == input_.size()) {
      input_.resize(input_.size() * 2);
    }
    socket_.async_read_some(
        asio::buffer(input_.data() + filled_, input_.size() - filled_),
        [self = shared_from_this()](const std::error_code& error, std::size_t count) {
          if (!error) {
            self->filled_ += count;
            self->answer();
          }
        });
  }

private:
  void answer() {
    output_.clear();
    filled_ = velmora::bench::takeFramedQueries(
        input_, filled_, [this](auto query) { velmora::bench::appendAnswer(query, output_); });
    if (output_.empty()) {
      read();
      return;
    }
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        if (!error) {
                          self->read();
                        }
                      });
  }

  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(64 * 1024);
  std::vector<std::uint8_t> output_;
  std::size_t filled_ = 0;
};

void accept(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted) {
      return;
    }
    if (!error) {
      std::make_shared<Session>(std::move(socket))->read();
    }
    accept(acceptor);
  });
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fast-tcp-responder ADDRESS PORT\n";
    return 2;
  }
  try {
    asio::io_context context(1);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                                           static_cast<asio::ip::port_type>(std::stoul(argv[2])));
    asio::ip::tcp::acceptor acceptor(context, endpoint, true);
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { context.stop(); });
    accept(acceptor);
    context.run();
  } catch (const std::exception& error) {
    std::cerr << "fast-tcp-responder: " << error.what() << "\n";
    return 2;
  }
  return 0;
}
