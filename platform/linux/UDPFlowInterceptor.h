#pragma once

#include "platform/UDPFlow.h"
#include "platform/linux/InterceptedUDPFlow.h"
#include "platform/linux/UDPListenSocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velmora::platform {

// Stands in for the system handing DNS flows to the proxy: listens on UDP addresses and
// makes each client (source address and port, plus the local address it sent to) one
// system flow, offered once with the local address as its endpoint. A declined flow's
// queries are answered REFUSED, so the client moves on to its next resolver at once; after
// a flow is closed, the client's next datagram opens a new one.
//
// One receive thread reads datagrams in batches (recvmmsg) and hands each flow what arrived
// in one go; reads and their completions run on that thread or on the reader's.
class UDPFlowInterceptor {
public:
  // Offers a new flow; true takes it. Runs on the receive thread.
  using FlowOffer = std::function<bool(std::shared_ptr<UDPFlow>, const NWEndpoint&)>;

  struct Settings {
    // A waiting read ends with an empty batch after the client has been silent this long
    // with every query answered: a program that has its answers and asks nothing more for
    // a second is done, and the flow's upstream connection can serve the next one.
    std::chrono::milliseconds idleTime{1'000};
    // The same while some query is still unanswered: long enough for the upstream's answer
    // (its no-answer limit is 5 s) and for the C library's first retry, 5 s after its query.
    std::chrono::milliseconds unansweredIdleTime{6'000};
    // Datagrams a flow holds until it is read; more are dropped and counted.
    std::size_t queueLimit = 1024;
  };

  // Binds every address, then starts receiving; the error names the address that failed.
  [[nodiscard]] static std::variant<std::unique_ptr<UDPFlowInterceptor>, std::string>
  create(const std::vector<NWEndpoint>& listen, FlowOffer offer, Settings settings);

  // Stops the receive thread. Flows already handed out stay usable for writes.
  ~UDPFlowInterceptor();
  UDPFlowInterceptor(const UDPFlowInterceptor&) = delete;
  UDPFlowInterceptor& operator=(const UDPFlowInterceptor&) = delete;

  // The addresses actually bound (port 0 replaced by the port the system chose).
  [[nodiscard]] std::vector<NWEndpoint> boundEndpoints() const;

  // Ends every current flow as the system does when the provider stops: reads complete
  // empty, and clients' next datagrams are offered again. Returns at once.
  void closeAllFlows();

  // Datagrams lost to a full flow queue or to truncation.
  [[nodiscard]] std::uint64_t droppedDatagrams() const noexcept {
    return dropped_.load(std::memory_order_relaxed);
  }

private:
  struct FlowKey {
    std::uint32_t socketIndex = 0;
    std::uint16_t clientPort = 0;
    std::array<std::uint8_t, 16> clientAddress{};
    std::array<std::uint8_t, 16> localAddress{};
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
  };
  struct Received;

  UDPFlowInterceptor(std::vector<std::shared_ptr<UDPListenSocket>> sockets, FlowOffer offer,
                     Settings settings, int wakeFd);

  void run();
  void drain(std::uint32_t socketIndex);
  void deliver(std::uint32_t socketIndex, const Received& datagram,
               InterceptedUDPFlow::Clock::time_point now);
  void offerNewFlow(std::uint32_t socketIndex, const FlowKey& key, const Received& datagram,
                    InterceptedUDPFlow::Clock::time_point now);
  void sweep(InterceptedUDPFlow::Clock::time_point now);
  void closeEveryFlow();
  void wake();

  const std::vector<std::shared_ptr<UDPListenSocket>> sockets_;
  const FlowOffer offer_;
  const Settings settings_;
  const int wakeFd_;

  // Confined to the receive thread.
  std::unordered_map<FlowKey, std::shared_ptr<InterceptedUDPFlow>, FlowKeyHash> flows_;
  std::vector<std::shared_ptr<InterceptedUDPFlow>> readersToWake_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> closeAllRequested_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

} // namespace velmora::platform
