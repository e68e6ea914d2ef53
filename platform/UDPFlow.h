#pragma once

#include "platform/NWEndpoint.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// A failure reported by a system flow.
struct FlowError {
  int code = 0;
  std::string description;

  friend bool operator==(const FlowError&, const FlowError&) = default;
};

// One datagram of a flow and the remote endpoint it belongs to (for reads: the
// address the client sent it to; for writes: the address it is sent from).
struct FlowDatagram {
  std::vector<std::uint8_t> bytes;
  NWEndpoint endpoint;

  friend bool operator==(const FlowDatagram&, const FlowDatagram&) = default;
};

// The result of one read, in order.
using DatagramBatch = std::vector<FlowDatagram>;

using FlowCompletion = std::function<void(std::optional<FlowError>)>;
using ReadCompletion =
    std::function<void(std::optional<DatagramBatch> batch, std::optional<FlowError> error)>;

// The system's UDP flow of one client socket. Every member is callable from any
// thread; completions run once each, on threads of the flow's choosing.
class UDPFlow {
public:
  virtual ~UDPFlow() = default;

  // Code-signing identifier of the application that owns the socket.
  [[nodiscard]] virtual std::string sourceAppSigningIdentifier() const = 0;

  // Opens the flow (no local endpoint); completes with nothing on success.
  virtual void open(FlowCompletion completion) = 0;

  // Reads the next batch. An absent or empty batch means the client side has finished.
  virtual void readDatagrams(ReadCompletion completion) = 0;

  // Sends each datagram to the client as sent by its endpoint.
  virtual void writeDatagrams(DatagramBatch datagrams, FlowCompletion completion) = 0;

  // Close one side, passing on an optional error; closing a side twice is harmless.
  virtual void closeReadWithError(std::optional<FlowError> error) = 0;
  virtual void closeWriteWithError(std::optional<FlowError> error) = 0;
};

} // namespace velmora::platform
