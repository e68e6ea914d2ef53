// Look-up latency as an application sees it: one A query every INTERVAL ms to a DNS server
// over UDP, COUNT times, each from a new socket (cold: what the C library resolver and dig
// do) or all from one socket (warm). Prints the answered count and the latency's p50, p90
// and max in milliseconds, and the steady-clock span of the run, so a caller can match it
// with the upstream's connection log:
//
//   sent=60 answered=60 p50_ms=21.3 p90_ms=22.0 max_ms=41.7 start_ms=123 end_ms=789
//
//   lookup-latency ADDRESS PORT cold|warm [COUNT=60] [INTERVAL_MS=10] [TIMEOUT_MS=2000]

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A query for l<index>.velmora.test, type A, class IN, with message id `id`.
std::vector<std::uint8_t> makeQuery(std::size_t index, std::uint16_t id) {
  // Twelve-byte header: id, flags with only RD set, QDCOUNT 1 and the other three counts 0.
  std::vector<std::uint8_t> query{static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id),
                                  0x01,
                                  0x00,
                                  0x00,
                                  0x01,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00};
  // Index 7 gives the label l7, so the name is the labels l7, velmora and test, each preceded by
  // its length.
  const std::string label = "l" + std::to_string(index);
  query.push_back(static_cast<std::uint8_t>(label.size()));
  query.insert(query.end(), label.begin(), label.end());
  for (const std::string_view part : {"velmora", "test"}) {
    query.push_back(static_cast<std::uint8_t>(part.size()));
    query.insert(query.end(), part.begin(), part.end());
  }
  // The root label's zero byte, then QTYPE A and QCLASS IN.
  query.insert(query.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return query;
}

struct LookUp {
  Clock::time_point sent;
  // Stays empty until the first answer carrying this look-up's id arrives.
  std::optional<Clock::duration> latency;
};

// Sends the look-ups on a fixed schedule and records when each answer comes back. All handlers run
// on the one io_context and capture this, so the Run must outlive context.run.
class Run {
public:
  Run(asio::io_context& context, asio::ip::udp::endpoint server, bool cold, std::size_t count,
      Clock::duration interval)
      : context_(context), server_(server), cold_(cold), interval_(interval), lookUps_(count),
        ticker_(context), shared_(context) {}

  void start() {
    start_ = Clock::now();
    if (!cold_) {
      shared_.connect(server_);
      // In warm mode the single connected socket is read continuously from before the first send.
      receive(shared_, std::nullopt);
    }
    tick(0);
  }

  [[nodiscard]] const std::vector<LookUp>& lookUps() const { return lookUps_; }
  [[nodiscard]] Clock::time_point startTime() const { return start_; }

private:
  void tick(std::size_t index) {
    if (index >= lookUps_.size()) {
      return;
    }
    // Each expiry is an absolute time from start_, so a late handler does not push later sends
    // back. With 10 ms and index 5, the send is due at start_ + 50 ms however late index 4 went.
    ticker_.expires_at(start_ + interval_ * static_cast<long>(index));
    ticker_.async_wait([this, index](const std::error_code& error) {
      if (error) {
        return;
      }
      send(index);
      tick(index + 1);
    });
  }

  void send(std::size_t index) {
    // The id is the look-up's index; receive uses it to find the entry.
    const auto id = static_cast<std::uint16_t>(index);
    // Held by shared_ptr and captured in the send handler, so the buffer lives until the send
    // finishes.
    auto query = std::make_shared<std::vector<std::uint8_t>>(makeQuery(index, id));
    lookUps_[index].sent = Clock::now();
    if (cold_) {
      auto socket = std::make_shared<asio::ip::udp::socket>(context_);
      socket->connect(server_);
      // The read is armed before the send. The socket's shared_ptr travels with both handlers,
      // keeping it alive while either is pending.
      receive(*socket, socket);
      socket->async_send(asio::buffer(*query),
                         [query, socket](const std::error_code&, std::size_t) {});
    } else {
      shared_.async_send(asio::buffer(*query), [query](const std::error_code&, std::size_t) {});
    }
  }

  // Reads answers on `socket`; a cold socket (kept alive by `owner`) closes after its one.
  void receive(asio::ip::udp::socket& socket,
               std::optional<std::shared_ptr<asio::ip::udp::socket>> owner) {
    socket.async_receive(asio::buffer(buffer_),
                         [this, &socket, owner](const std::error_code& error, std::size_t size) {
                           const auto now = Clock::now();
                           // On an error the handler stops, so a warm socket stops reading.
                           if (error) {
                             return;
                           }
                           // Datagrams shorter than two bytes carry no id and are ignored; an
                           // out-of-range id or a repeated answer leaves the recorded latency
                           // untouched.
                           if (size >= 2) {
                             const std::size_t id = std::size_t{buffer_[0]} << 8 | buffer_[1];
                             if (id < lookUps_.size() && !lookUps_[id].latency) {
                               lookUps_[id].latency = now - lookUps_[id].sent;
                             }
                           }
                           // A cold socket closes after its one datagram, and this handler's copy
                           // of owner goes with it.
                           if (owner) {
                             std::error_code ignored;
                             socket.close(ignored);
                             return;
                           }
                           receive(socket, owner);
                         });
  }

  asio::io_context& context_;
  asio::ip::udp::endpoint server_;
  bool cold_;
  Clock::duration interval_;
  std::vector<LookUp> lookUps_;
  asio::steady_timer ticker_;
  asio::ip::udp::socket shared_;
  std::array<std::uint8_t, 4096> buffer_{};
  Clock::time_point start_;
};

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

long long steadyMilliseconds(Clock::time_point time) {
  // steady_clock's epoch is unspecified, so these values only compare with other steady-clock
  // readings on the same machine.
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv) {
  // Three to six arguments after the program name, the third being cold or warm.
  if (argc < 4 || argc > 7 || (std::string(argv[3]) != "cold" && std::string(argv[3]) != "warm")) {
    std::cerr << "usage: lookup-latency ADDRESS PORT cold|warm [COUNT] [INTERVAL_MS] "
                 "[TIMEOUT_MS]\n";
    return 2;
  }
  try {
    const asio::ip::udp::endpoint server(asio::ip::make_address(argv[1]),
                                         static_cast<asio::ip::port_type>(std::stoul(argv[2])));
    const bool cold = std::string(argv[3]) == "cold";
    const std::size_t count = argc > 4 ? std::stoul(argv[4]) : 60;
    const auto interval = std::chrono::milliseconds(argc > 5 ? std::stoul(argv[5]) : 10);
    const auto timeout = std::chrono::milliseconds(argc > 6 ? std::stoul(argv[6]) : 2000);

    asio::io_context context(1);
    Run run(context, server, cold, count, interval);
    run.start();
    // Every look-up has had its time once the last one's timeout has passed.
    context.run_until(run.startTime() + interval * static_cast<long>(count) + timeout);
    const auto end = Clock::now();

    std::vector<double> latencies;
    for (const LookUp& lookUp : run.lookUps()) {
      // Answers slower than the timeout are left out of the answered count and the percentiles.
      if (lookUp.latency && *lookUp.latency <= timeout) {
        latencies.push_back(milliseconds(*lookUp.latency));
      }
    }
    std::sort(latencies.begin(), latencies.end());
    // Nearest-rank percentile on the sorted list takes rank = ceil(fraction * n) and reads element
    // rank - 1. With 60 answers, p50 is the 30th value and p90 the 54th. max keeps a zero rank
    // from indexing before the start, and an empty list reports 0.
    const auto percentile = [&latencies](double fraction) {
      if (latencies.empty()) {
        return 0.0;
      }
      const auto rank =
          static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(latencies.size())));
      return latencies[std::max<std::size_t>(rank, 1) - 1];
    };
    std::printf("sent=%zu answered=%zu p50_ms=%.2f p90_ms=%.2f max_ms=%.2f start_ms=%lld "
                "end_ms=%lld\n",
                count, latencies.size(), percentile(0.5), percentile(0.9),
                latencies.empty() ? 0.0 : latencies.back(), steadyMilliseconds(run.startTime()),
                steadyMilliseconds(end));
  } catch (const std::exception& error) {
    std::cerr << "lookup-latency: " << error.what() << "\n";
    return 2;
  }
  return 0;
}
