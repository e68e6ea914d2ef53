/*
 * Turns a textual IP endpoint into a bound, non-blocking UDP socket and sends batches of answers
 * from it. bind parses the host, opens a socket of that family and sets its options before ::bind.
 * It then reads the bound address back with getsockname, so a port 0 request reports the port the
 * kernel chose. On a wildcard socket the packet-info option is enabled at bind time, and send
 * attaches a matching source-address control message to every datagram. send pushes the span
 * through sendmmsg in chunks of at most 64 and retries a chunk after EINTR.
 */
#include "platform/linux/UDPListenSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velmora::platform {
namespace {

// Room for bursts: a client that pipelines many queries should not lose them to a full
// receive queue while the proxy drains the previous batch.
constexpr int receiveBufferBytes = 4 * 1024 * 1024;

std::string errorText(int error) {
  return std::strerror(error);
}

LocalAddress localAddressOf(const SocketAddress& address) {
  // Only the family and address are filled. interfaceIndex stays 0, and for a family other than
  // AF_INET or AF_INET6 both addresses stay zero.
  LocalAddress local;
  local.family = address.family();
  if (local.family == AF_INET) {
    sockaddr_in v4{};
    // The storage is copied into a typed struct rather than read through a cast pointer, so
    // sockaddr_storage is never accessed as another type.
    std::memcpy(&v4, &address.storage, sizeof v4);
    local.v4 = v4.sin_addr;
  } else if (local.family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address.storage, sizeof v6);
    local.v6 = v6.sin6_addr;
  }
  return local;
}

} // namespace

NWEndpoint SocketAddress::endpoint() const {
  // INET6_ADDRSTRLEN fits either textual form, so one buffer serves both branches.
  // Zero-initialisation leaves an empty string if inet_ntop fails.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (family() == AF_INET) {
    sockaddr_in address{};
    std::memcpy(&address, &storage, sizeof address);
    inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
    return {text.data(), ntohs(address.sin_port)};
  }
  if (family() == AF_INET6) {
    sockaddr_in6 address{};
    std::memcpy(&address, &storage, sizeof address);
    inet_ntop(AF_INET6, &address.sin6_addr, text.data(), text.size());
    return {text.data(), ntohs(address.sin6_port)};
  }
  // Any other family, including an unset storage whose family is 0, yields a default endpoint.
  return {};
}

bool SocketAddress::parse(const std::string& host, std::uint16_t port, SocketAddress& out) {
  // Reset first, so a failed parse leaves out with length 0 instead of a previous address.
  out = {};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    // length records which struct the storage holds, and it is the size handed to ::bind and
    // sendmmsg.
    out.length = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return true;
  }
  return false;
}

std::variant<std::shared_ptr<UDPListenSocket>, std::string>
UDPListenSocket::bind(const NWEndpoint& endpoint) {
  SocketAddress address;
  if (!SocketAddress::parse(endpoint.host(), endpoint.port(), address)) {
    return "not an IP address: " + endpoint.host();
  }
  const int family = address.family();
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "cannot open a UDP socket: " + errorText(errno);
  }
  const int on = 1;
  bool isWildcard = false;
  if (family == AF_INET6) {
    // Lets [::]:53 and 0.0.0.0:53 be listened on side by side.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address.storage, sizeof v6);
    // A wildcard socket receives on every local address, so only it needs packet info to learn
    // each datagram's destination.
    isWildcard = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    if (isWildcard) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
  } else {
    sockaddr_in v4{};
    std::memcpy(&v4, &address.storage, sizeof v4);
    isWildcard = v4.sin_addr.s_addr == htonl(INADDR_ANY);
    if (isWildcard) {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
  }
  // The setsockopt results are not checked, so a refused size leaves the default and binding still
  // goes ahead.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &receiveBufferBytes, sizeof receiveBufferBytes);

  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    return "cannot listen on " + endpoint.description() + ": " + errorText(error);
  }
  SocketAddress bound;
  bound.length = sizeof bound.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
    // If the lookup fails, the requested address stands in, so a port 0 request would then report
    // port 0.
    bound = address;
  }
  return std::shared_ptr<UDPListenSocket>(
      new UDPListenSocket(fd, family, isWildcard, bound.endpoint(), localAddressOf(bound)));
}

UDPListenSocket::~UDPListenSocket() {
  ::close(fd_);
}

int UDPListenSocket::send(std::span<const FlowDatagram> datagrams, const SocketAddress& client,
                          const LocalAddress& from) const noexcept {
  // The same control message (the source address) goes with every datagram.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  std::size_t controlLength = 0;
  // The control message is built once and shared by every datagram. It is skipped on a
  // specific-address socket and when from has another family, such as a default LocalAddress with
  // family 0.
  if (isWildcard_ && from.family == family_) {
    msghdr layout{};
    layout.msg_control = control.data();
    // layout only lets CMSG_FIRSTHDR find the first header inside control.
    layout.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&layout);
    if (family_ == AF_INET) {
      controlLength = CMSG_SPACE(sizeof(in_pktinfo));
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = from.v4;
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    } else {
      controlLength = CMSG_SPACE(sizeof(in6_pktinfo));
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = from.v6;
      info.ipi6_ifindex = from.interfaceIndex;
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
  }

  // Left uninitialised: each call fills the entries it uses, and zeroing 5 KB for every
  // batch of a few answers would cost more than the batch.
  constexpr std::size_t perCall = 64;
  std::array<iovec, perCall> payloads;   // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::array<mmsghdr, perCall> messages; // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    // For 150 datagrams the chunks are 64, 64 and 22.
    const std::size_t count = std::min(perCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& bytes = datagrams[sent + i].bytes;
      payloads[i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      msghdr& message = messages[i].msg_hdr;
      message = {};
      message.msg_name = const_cast<sockaddr_storage*>(&client.storage);
      message.msg_namelen = client.length;
      message.msg_iov = &payloads[i];
      message.msg_iovlen = 1;
      if (controlLength != 0) {
        message.msg_control = control.data();
        message.msg_controllen = controlLength;
      }
    }
    const int result =
        ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (result > 0) {
      // sendmmsg may send fewer than count, so the next pass starts at the first unsent datagram.
      sent += static_cast<std::size_t>(result);
    } else if (result < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

} // namespace velmora::platform
