// A DNS-over-TCP responder fast enough that it is never the bottleneck of the dnsperf
// comparison: it answers every framed query at once with a fixed A record (TTL 3600),
// copying the id and the question, and writes all answers of one read in one write.
// Queries may carry any additional records (the proxy's token record); they are ignored.
//
//   fast-tcp-responder ADDRESS PORT

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint32_t answerTtl = 3600;
constexpr std::array<std::uint8_t, 4> answerAddress{192, 0, 2, 1};

// Offset just past the first question, or 0 when there is none that fits.
std::size_t questionEnd(std::span<const std::uint8_t> query) {
  if (query.size() < headerSize || (query[4] == 0 && query[5] == 0)) {
    return 0;
  }
  std::size_t offset = headerSize;
  while (offset < query.size()) {
    const std::uint8_t length = query[offset];
    if (length == 0) {
      const std::size_t end = offset + 1 + 4;
      return end <= query.size() ? end : 0;
    }
    if (length >= 0xC0) {
      return 0;
    }
    offset += std::size_t{length} + 1;
  }
  return 0;
}

void putU16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Appends the framed answer to `query` to `out`.
void appendAnswer(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out) {
  const std::size_t lengthAt = out.size();
  putU16(out, 0);
  const auto id = query.first(std::min<std::size_t>(2, query.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.resize(lengthAt + 4, 0);
  const std::size_t end = questionEnd(query);
  const unsigned recursionDesired = query.size() > 2 ? (query[2] & 0x01U) : 0;
  if (end == 0) {
    putU16(out, 0x8001U | recursionDesired << 8); // FORMERR
    out.resize(out.size() + 8, 0);
  } else {
    putU16(out, 0x8180U | recursionDesired << 8);
    putU16(out, 1); // QDCOUNT
    putU16(out, 1); // ANCOUNT
    putU16(out, 0);
    putU16(out, 0);
    const auto question = query.subspan(headerSize, end - headerSize);
    out.insert(out.end(), question.begin(), question.end());
    putU16(out, 0xC00C); // owner: pointer to the question's name
    putU16(out, 1);      // TYPE A
    putU16(out, 1);      // CLASS IN
    putU16(out, answerTtl >> 16);
    putU16(out, answerTtl & 0xFFFFU);
    putU16(out, answerAddress.size());
    out.insert(out.end(), answerAddress.begin(), answerAddress.end());
  }
  const std::size_t length = out.size() - lengthAt - 2;
  out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
  out[lengthAt + 1] = static_cast<std::uint8_t>(length);
}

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
    std::size_t consumed = 0;
    output_.clear();
    while (filled_ - consumed >= 2) {
      const std::size_t length = std::size_t{input_[consumed]} << 8 | input_[consumed + 1];
      if (filled_ - consumed - 2 < length) {
        break;
      }
      appendAnswer(std::span(input_).subspan(consumed + 2, length), output_);
      consumed += 2 + length;
    }
    std::copy(input_.begin() + static_cast<long>(consumed),
              input_.begin() + static_cast<long>(filled_), input_.begin());
    filled_ -= consumed;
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
