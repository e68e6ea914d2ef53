#pragma once

#include "platform/NWEndpoint.h"
#include "platform/UDPFlow.h"

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <variant>

namespace velmora::platform {

// An IP address and port in the kernel's form.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  [[nodiscard]] int family() const noexcept { return storage.ss_family; }
  // Address literal and port; empty host for an unknown family.
  [[nodiscard]] NWEndpoint endpoint() const;
  // Parses an IPv4 or IPv6 literal; false when `host` is neither.
  [[nodiscard]] static bool parse(const std::string& host, std::uint16_t port, SocketAddress& out);
};

// The local address a datagram was sent to, as IP_PKTINFO / IPV6_PKTINFO report it, so the
// answer can leave from the same address on a socket bound to the wildcard address.
struct LocalAddress {
  int family = 0;
  in_addr v4{};
  in6_addr v6{};
  unsigned interfaceIndex = 0;
};

// One bound, non-blocking UDP socket that client queries arrive on and answers leave from.
// Shared by its flows, so a late answer never writes to a closed or reused descriptor.
class UDPListenSocket {
public:
  // Binds `endpoint` (port 0: any free port); the error text says why it failed.
  [[nodiscard]] static std::variant<std::shared_ptr<UDPListenSocket>, std::string>
  bind(const NWEndpoint& endpoint);

  ~UDPListenSocket();
  UDPListenSocket(const UDPListenSocket&) = delete;
  UDPListenSocket& operator=(const UDPListenSocket&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] int family() const noexcept { return family_; }
  // Bound to 0.0.0.0 or ::, so each datagram's own destination address has to be tracked.
  [[nodiscard]] bool isWildcard() const noexcept { return isWildcard_; }
  // The address and port actually bound.
  [[nodiscard]] const NWEndpoint& boundEndpoint() const noexcept { return bound_; }

  // The address bound, in the form answers are sent from (the wildcard for a wildcard
  // socket, whose answers use each datagram's own destination instead).
  [[nodiscard]] const LocalAddress& localAddress() const noexcept { return local_; }

  // Sends the datagrams' bytes to `client` in order, many per system call; on a wildcard
  // socket from `from`. Returns 0, or the errno of the first datagram that could not be sent
  // (the ones before it have left).
  [[nodiscard]] int send(std::span<const FlowDatagram> datagrams, const SocketAddress& client,
                         const LocalAddress& from) const noexcept;

private:
  UDPListenSocket(int fd, int family, bool isWildcard, NWEndpoint bound, LocalAddress local)
      : fd_(fd), family_(family), isWildcard_(isWildcard), bound_(std::move(bound)), local_(local) {
  }

  int fd_;
  int family_;
  bool isWildcard_;
  NWEndpoint bound_;
  LocalAddress local_;
};

} // namespace velmora::platform
