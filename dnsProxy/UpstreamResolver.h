#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// TCP port of the filtering service's resolvers.
inline constexpr std::uint16_t upstreamPort = 1253;

// One resolver of the filtering service: an address literal (no name resolution), whether
// it is IPv6 (the family label of the log lines) and its TCP port.
struct UpstreamResolver {
  std::string host;
  bool isIPv6 = false;
  std::uint16_t port = upstreamPort;
  // "192.0.2.53:1253" or "[2001:db8::53]:1253".
  [[nodiscard]] std::string description() const;
  // "IPv6" or "IPv4", as the connect lines name the resolver.
  [[nodiscard]] std::string_view familyLabel() const noexcept { return isIPv6 ? "IPv6" : "IPv4"; }
  friend bool operator==(const UpstreamResolver&, const UpstreamResolver&) = default;
};

// The built-in resolvers in the order they are tried: two IPv6, then two IPv4.
[[nodiscard]] std::vector<UpstreamResolver> defaultUpstreams();

} // namespace velmora::proxy
