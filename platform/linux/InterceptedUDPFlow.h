#pragma once

#include "platform/UDPFlow.h"
#include "platform/linux/UDPListenSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace velmora::platform {

// The system flow of one client: its source address and port plus the local address it
// sent to. The interceptor's receive thread queues the client's datagrams; the provider
// reads them in batches and writes answers that leave from the address the client used.
class InterceptedUDPFlow final : public UDPFlow {
public:
  using Clock = std::chrono::steady_clock;

  InterceptedUDPFlow(std::shared_ptr<const UDPListenSocket> socket, const SocketAddress& client,
                     const LocalAddress& local, NWEndpoint localEndpoint, std::size_t queueLimit);

  [[nodiscard]] std::string sourceAppSigningIdentifier() const override;
  void open(FlowCompletion completion) override;
  void readDatagrams(ReadCompletion completion) override;
  void writeDatagrams(DatagramBatch datagrams, FlowCompletion completion) override;
  void closeReadWithError(std::optional<FlowError> error) override;
  void closeWriteWithError(std::optional<FlowError> error) override;

  // The receive thread's side. What became of a datagram handed to `enqueue`:
  enum class Arrival { queued, queuedReaderWaiting, dropped, readClosed };
  [[nodiscard]] Arrival enqueue(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Hands everything queued to a waiting read, if there is one.
  void wakeReader();
  // Ends a waiting read with an empty batch when the client has been silent for `idleTime`,
  // or for `unansweredIdleTime` while fewer answers than queries have been written.
  void expireIfIdle(Clock::time_point now, Clock::duration idleTime,
                    Clock::duration unansweredIdleTime);
  [[nodiscard]] bool isReadClosed() const;
  // Forgets a waiting read without completing it, for an interception that is going away.
  void discardPendingRead();
  // Empties the queue, for a flow nobody took.
  [[nodiscard]] DatagramBatch takeQueued();

  [[nodiscard]] const NWEndpoint& localEndpoint() const noexcept { return localEndpoint_; }

private:
  const std::shared_ptr<const UDPListenSocket> socket_;
  const SocketAddress client_;
  const LocalAddress local_;
  const NWEndpoint localEndpoint_;
  const std::size_t queueLimit_;

  mutable std::mutex mutex_;
  DatagramBatch queue_;
  ReadCompletion pendingRead_;
  Clock::time_point lastArrival_;
  std::uint64_t queued_ = 0; // datagrams ever queued
  bool readClosed_ = false;
  // Datagrams ever written back, on the event loops.
  std::atomic<std::uint64_t> written_{0};
  // Checked by every answer, on the event loop: no lock on that path.
  std::atomic<bool> writeClosed_{false};
};

} // namespace velmora::platform
