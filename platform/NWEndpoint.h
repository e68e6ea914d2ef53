#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora::platform {

// An endpoint of a system flow, kept as an opaque value that can be stored, copied,
// compared and handed back to writeDatagrams. Here it holds an IP address literal
// and a port.
class NWEndpoint {
public:
  NWEndpoint() = default;
  NWEndpoint(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  // "192.0.2.1:53" or "[2001:db8::1]:53".
  [[nodiscard]] std::string description() const;

  friend bool operator==(const NWEndpoint&, const NWEndpoint&) = default;
  friend auto operator<=>(const NWEndpoint&, const NWEndpoint&) = default;

private:
  std::string host_;
  std::uint16_t port_ = 0;
};

} // namespace velmora::platform
