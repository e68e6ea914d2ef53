#pragma once

#include "dnsProxy/UpstreamResolver.h"
#include "platform/UnifiedLog.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// A UDP address the proxy answers on: an IP literal and a port.
struct ListenAddress {
  std::string address;
  std::uint16_t port = 53;
  bool isIPv6 = false;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Where the configuration store lives unless --config names another file.
inline constexpr std::string_view defaultStorePath = "/var/lib/velmora/dnsproxy.plist";
// Where the running proxy keeps its status (under --root when given).
inline constexpr std::string_view defaultStatusPath = "/run/velmora/status";

// The settings of one run of velmora-dnsproxy.
struct ProxyOptions {
  std::vector<ListenAddress> listen; // never empty
  // --intercept: the machine's DNS goes to 127.0.0.1 and [::1] at this port while the
  // provider runs; both are in `listen`.
  std::optional<std::uint16_t> interceptPort;
  std::vector<UpstreamResolver> upstreams; // never empty
  std::optional<std::uint32_t> token;      // --token: start at once, without a store
  std::string storePath;                   // the store to watch when there is no token
  std::string statusPath;                  // the status file to keep, or to read for --status
  platform::LogLevel logLevel = platform::LogLevel::defaultLevel;
  bool showHelp = false;
  bool showVersion = false;
  bool showStatus = false; // --status: print the running proxy's status and exit
  bool statusAsJson = false;
};

// Exit statuses besides 0 (documented in --help).
inline constexpr int exitUsage = 2;                   // bad command line, address in use
inline constexpr int exitInterceptionUnavailable = 4; // nftables not usable for --intercept

// Either the options or one message that says what is wrong with the command line.
struct ProxyCommandLine {
  std::optional<ProxyOptions> options;
  std::string error;
};

// Parses the arguments after the program name. Never throws on bad input.
[[nodiscard]] ProxyCommandLine parseProxyCommandLine(std::span<const std::string_view> arguments);

// The text --help prints.
[[nodiscard]] std::string_view proxyUsage() noexcept;

// "ADDR", "ADDR:PORT", "[V6]" or "[V6]:PORT"; nullopt when the literal or the port is bad.
[[nodiscard]] std::optional<ListenAddress> parseSocketAddress(std::string_view text,
                                                              std::uint16_t defaultPort);

} // namespace velmora::proxy
