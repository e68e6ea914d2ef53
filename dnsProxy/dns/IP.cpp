/*
 * Converts IPv4 and IPv6 addresses between network bytes, text read by inet_pton and text written
 * by inet_ntop. parse and present wrap the C calls for either family, and the byte conversions
 * copy the stored network-order address unchanged.
 */
#include "dnsProxy/dns/IP.h"

#include <algorithm>
#include <cstring>

namespace velmora::dns {
namespace {

// inet_pton needs a terminated string; an embedded NUL must not cut the text short.
template <typename Address> std::optional<Address> parse(int family, std::string_view text) {
  // The whole view must be parsed, so text with an embedded NUL is rejected rather than truncated.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);
  Address address{};
  // inet_pton returns 1 only on success: 0 for malformed text, and -1 for an unsupported family.
  if (inet_pton(family, terminated.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return address;
}

template <typename Address, std::size_t BufferSize>
std::optional<std::string> present(int family, const Address& address) {
  char buffer[BufferSize] = {};
  if (inet_ntop(family, &address, buffer, BufferSize) == nullptr) {
    return std::nullopt;
  }
  return std::string(buffer);
}

} // namespace

// htonl stores the number in network order: 0x7F000001 is held as the bytes 7F 00 00 01.
IPv4::IPv4(std::uint32_t hostOrder) noexcept {
  address.s_addr = htonl(hostOrder);
}

std::optional<IPv4> IPv4::fromNetworkBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) {
    return std::nullopt;
  }
  IPv4 ip;
  // The copy keeps byte order, so the first byte becomes the first octet.
  std::memcpy(&ip.address, bytes.data(), size);
  return ip;
}

std::optional<IPv4> IPv4::fromPresentation(std::string_view text) {
  const auto address = parse<in_addr>(AF_INET, text);
  if (!address) {
    return std::nullopt;
  }
  return IPv4(*address);
}

std::optional<std::string> IPv4::presentationString() const {
  return present<in_addr, 16>(AF_INET, address);
}

std::string IPv4::presentation() const {
  return presentationString().value_or("Invalid IPv4 address");
}

// The bytes come out in network order, exactly as stored.
std::array<std::uint8_t, IPv4::size> IPv4::bytes() const noexcept {
  std::array<std::uint8_t, size> out{};
  std::memcpy(out.data(), &address, size);
  return out;
}

std::optional<IPv6> IPv6::fromNetworkBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) {
    return std::nullopt;
  }
  IPv6 ip;
  std::memcpy(&ip.address, bytes.data(), size);
  return ip;
}

std::optional<IPv6> IPv6::fromPresentation(std::string_view text) {
  const auto address = parse<in6_addr>(AF_INET6, text);
  if (!address) {
    return std::nullopt;
  }
  return IPv6(*address);
}

std::optional<std::string> IPv6::presentationString() const {
  return present<in6_addr, 46>(AF_INET6, address);
}

std::string IPv6::presentation() const {
  return presentationString().value_or("Invalid IPv6 address");
}

std::array<std::uint8_t, IPv6::size> IPv6::bytes() const noexcept {
  std::array<std::uint8_t, size> out{};
  std::memcpy(out.data(), &address, size);
  return out;
}

} // namespace velmora::dns
