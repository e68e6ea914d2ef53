#pragma once

#include <arpa/inet.h>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::dns {

// What both address types offer: the failing constructors from network bytes and from
// presentation text, the presentation text and the bytes in network order.
template <typename T>
concept IP = requires(const T& ip, std::span<const std::uint8_t> bytes, std::string_view text) {
  { T::fromNetworkBytes(bytes) } -> std::same_as<std::optional<T>>;
  { T::fromPresentation(text) } -> std::same_as<std::optional<T>>;
  { ip.presentation() } -> std::same_as<std::string>;
  { ip.bytes() } -> std::convertible_to<std::span<const std::uint8_t>>;
};

// An IPv4 address held as `in_addr` (network byte order).
class IPv4 {
public:
  static constexpr std::size_t size = 4;

  IPv4() = default; // 0.0.0.0
  explicit IPv4(in_addr value) noexcept : address(value) {}
  // From a number in host order: 0x7F000001 is 127.0.0.1.
  explicit IPv4(std::uint32_t hostOrder) noexcept;

  // Exactly 4 bytes, first byte first octet; no value for any other length.
  [[nodiscard]] static std::optional<IPv4> fromNetworkBytes(std::span<const std::uint8_t> bytes);
  // The dotted quad that inet_pton(AF_INET) accepts; no value otherwise.
  [[nodiscard]] static std::optional<IPv4> fromPresentation(std::string_view text);

  // inet_ntop's text, or no value when it fails.
  [[nodiscard]] std::optional<std::string> presentationString() const;
  // presentationString, or "Invalid IPv4 address".
  [[nodiscard]] std::string presentation() const;
  [[nodiscard]] std::string debugDescription() const { return presentation(); }
  [[nodiscard]] std::array<std::uint8_t, size> bytes() const noexcept;

  friend bool operator==(const IPv4& a, const IPv4& b) noexcept {
    return a.address.s_addr == b.address.s_addr;
  }

  in_addr address{};
};

// An IPv6 address held as `in6_addr` (network byte order).
class IPv6 {
public:
  static constexpr std::size_t size = 16;

  IPv6() = default; // ::
  explicit IPv6(const in6_addr& value) noexcept : address(value) {}

  // Exactly 16 bytes; no value for any other length.
  [[nodiscard]] static std::optional<IPv6> fromNetworkBytes(std::span<const std::uint8_t> bytes);
  // A text that inet_pton(AF_INET6) accepts; no value otherwise.
  [[nodiscard]] static std::optional<IPv6> fromPresentation(std::string_view text);

  // inet_ntop's text, or no value when it fails.
  [[nodiscard]] std::optional<std::string> presentationString() const;
  // presentationString, or "Invalid IPv6 address".
  [[nodiscard]] std::string presentation() const;
  [[nodiscard]] std::string debugDescription() const { return presentation(); }
  [[nodiscard]] std::array<std::uint8_t, size> bytes() const noexcept;

  // Compares the presentation texts.
  friend bool operator==(const IPv6& a, const IPv6& b) {
    return a.presentation() == b.presentation();
  }

  in6_addr address{};
};

} // namespace velmora::dns

template <> struct std::hash<velmora::dns::IPv4> {
  std::size_t operator()(const velmora::dns::IPv4& ip) const noexcept {
    return std::hash<std::uint32_t>{}(ip.address.s_addr);
  }
};

template <> struct std::hash<velmora::dns::IPv6> {
  std::size_t operator()(const velmora::dns::IPv6& ip) const {
    return std::hash<std::string>{}(ip.presentation());
  }
};
