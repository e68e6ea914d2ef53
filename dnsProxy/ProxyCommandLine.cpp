/*
 * Turns the arguments after the program name into ProxyOptions, or into the first error met, as
 * one message. Options are read in order through cli::OptionReader. Each value is checked at once
 * by parseSocketAddress, parsePort or parseToken, and each of these accepts a whole string or
 * nothing. Rules that join options, and the defaults for listeners, upstreams and paths, are
 * applied only after the loop, so where --intercept, --token or --root sit among the arguments
 * does not change the result. Repeated --listen and --upstream values accumulate, while the other
 * value options keep the last one given.
 */
#include "dnsProxy/ProxyCommandLine.h"

#include "dnsProxy/dns/IP.h"
#include "shared/OptionReader.h"

#include <algorithm>
#include <charconv>

namespace velmora::proxy {
namespace {

// The exit statuses 2 and 4 listed here are the header's exitUsage and
// exitInterceptionUnavailable.
constexpr std::string_view usageText =
    "usage: velmora-dnsproxy [--listen ADDR:PORT]... [--intercept PORT]\n"
    "                        [--upstream ADDR[:PORT]]... [--token N | --config FILE] [--root DIR]\n"
    "                        [--log-level debug|info|default|error]\n"
    "       velmora-dnsproxy --status [--json] [--root DIR]\n"
    "\n"
    "Screens the DNS queries sent to the listen addresses and forwards them over TCP,\n"
    "tagged with the account token, to the filtering service's resolvers.\n"
    "\n"
    "  --listen ADDR:PORT     UDP address to answer on; repeatable; IPv6 as [::1]:5353\n"
    "                         (default 127.0.0.1:53, or none with --intercept)\n"
    "  --intercept PORT       while the proxy runs, send every DNS query over UDP that this\n"
    "                         machine makes to 127.0.0.1:PORT and [::1]:PORT, where the proxy\n"
    "                         listens (an nftables table, inet velmora; needs CAP_NET_ADMIN)\n"
    "  --upstream ADDR[:PORT] resolver to forward to, tried in the order given; repeatable;\n"
    "                         replaces the built-in resolvers (port 1253 unless written)\n"
    "  --token N              start at once with account token N (0 to 4294967295)\n"
    "  --config FILE          configuration store to follow\n"
    "                         (default /var/lib/velmora/dnsproxy.plist)\n"
    "  --root DIR             prefix for the default store and status paths\n"
    "  --log-level LEVEL      lowest level written to standard error (default: default)\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "  --status [--json]      print the running proxy's status (/run/velmora/status) and\n"
    "                         exit; --json prints it as one JSON object\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM; 2 for a bad command line or an address that\n"
    "cannot be used; 4 when --intercept cannot change nftables (no CAP_NET_ADMIN, no kernel\n"
    "support, or the table held by another process). With --status: 0 running, 3 not\n"
    "running, 4 status file unreadable.\n";

bool isIPv4Literal(const std::string& text) {
  return dns::IPv4::fromPresentation(text).has_value();
}

bool isIPv6Literal(const std::string& text) {
  return dns::IPv6::fromPresentation(text).has_value();
}

// Accepts only a whole decimal from 1 to 65535: "5353" gives 5353, while "", "0", "+53", "53 " and
// "70000" give nullopt; an overflow of unsigned shows up as a from_chars error.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// As parsePort, but 0 is allowed; reading into 64 bits lets "4294967296" parse and then fail the
// range check.
std::optional<std::uint32_t> parseToken(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      value > 0xFFFF'FFFFu) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

} // namespace

std::optional<ListenAddress> parseSocketAddress(std::string_view text, std::uint16_t defaultPort) {
  ListenAddress result;
  result.port = defaultPort;
  std::string_view portText;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    result.address = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Only ":PORT" may follow ']': "[::1]x" fails, and so does "[::1]:" with its empty port.
      if (!rest.starts_with(':')) {
        return std::nullopt;
      }
      portText = rest.substr(1);
      if (portText.empty()) {
        return std::nullopt;
      }
    }
    if (!isIPv6Literal(result.address)) {
      return std::nullopt;
    }
    result.isIPv6 = true;
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    result.address = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    if (portText.empty() || !isIPv4Literal(result.address)) {
      return std::nullopt;
    }
  } else {
    // Several colons and no brackets: a bare IPv6 literal, which cannot carry a port.
    result.address = std::string(text);
    // A bare literal may be IPv4 too, since text without any colon lands here.
    if (isIPv4Literal(result.address)) {
      result.isIPv6 = false;
    } else if (isIPv6Literal(result.address)) {
      result.isIPv6 = true;
    } else {
      return std::nullopt;
    }
  }
  // portText stays empty only when no port was written, so defaultPort remains.
  if (!portText.empty()) {
    const auto port = parsePort(portText);
    if (!port) {
      return std::nullopt;
    }
    result.port = *port;
  }
  return result;
}

ProxyCommandLine parseProxyCommandLine(std::span<const std::string_view> arguments) {
  ProxyOptions options;
  std::optional<std::string> configPath;
  std::string root;
  // An absent options field is what marks failure for the caller.
  const auto failure = [](std::string message) {
    return ProxyCommandLine{std::nullopt, std::move(message)};
  };

  cli::OptionReader reader(arguments);
  while (const auto option = reader.next()) {
    const std::string_view name = option->name;
    // -h is the only short form; any other single-dash name is unknown.
    if (name == "--help" || name == "-h") {
      options.showHelp = true;
      continue;
    }
    if (name == "--version") {
      options.showVersion = true;
      continue;
    }
    if (name == "--status") {
      options.showStatus = true;
      continue;
    }
    if (name == "--json") {
      options.statusAsJson = true;
      continue;
    }
    // A value option must appear both in this list and in the branches below; a name missing here
    // is reported as unknown.
    const bool takesValue = name == "--listen" || name == "--intercept" || name == "--upstream" ||
                            name == "--token" || name == "--config" || name == "--root" ||
                            name == "--log-level";
    if (!takesValue) {
      return failure("unknown option " + cli::quoted(name) + " (see --help)");
    }
    const auto value = reader.takeValue(*option);
    if (!value) {
      return failure(std::string(name) + " needs a value (see --help)");
    }

    if (name == "--listen") {
      // Listeners default to port 53 when none is written.
      auto address = parseSocketAddress(*value, 53);
      if (!address) {
        return failure("--listen: " + cli::quoted(*value) +
                       " is not an IP address with an optional port (IPv6 as [::1]:5353)");
      }
      options.listen.push_back(std::move(*address));
    } else if (name == "--intercept") {
      options.interceptPort = parsePort(*value);
      if (!options.interceptPort) {
        return failure("--intercept: " + cli::quoted(*value) + " is not a port from 1 to 65535");
      }
    } else if (name == "--upstream") {
      // Upstreams take upstreamPort unless a port is written.
      auto address = parseSocketAddress(*value, upstreamPort);
      if (!address) {
        return failure("--upstream: " + cli::quoted(*value) +
                       " is not an IP address with an optional port (IPv6 as [2001:db8::1]:1253)");
      }
      options.upstreams.push_back({std::move(address->address), address->isIPv6, address->port});
    } else if (name == "--token") {
      options.token = parseToken(*value);
      if (!options.token) {
        return failure("--token: " + cli::quoted(*value) + " is not a number from 0 to 4294967295");
      }
    } else if (name == "--config") {
      // An empty --config is rejected, while an empty --root is allowed and simply adds no prefix.
      if (value->empty()) {
        return failure("--config needs a file name");
      }
      configPath = std::string(*value);
    } else if (name == "--root") {
      root = std::string(*value);
    } else if (!platform::parseLogLevel(*value, options.logLevel)) {
      return failure("--log-level: " + cli::quoted(*value) +
                     " is not one of debug, info, default, error");
    }
  }

  // Checked after the loop, so these conflicts are caught whatever order the options came in.
  if (options.token && configPath) {
    return failure("--token and --config exclude each other");
  }
  if (options.statusAsJson && !options.showStatus) {
    return failure("--json goes with --status");
  }
  if (options.interceptPort) {
    for (ListenAddress loopback : {ListenAddress{"127.0.0.1", *options.interceptPort, false},
                                   ListenAddress{"::1", *options.interceptPort, true}}) {
      if (std::find(options.listen.begin(), options.listen.end(), loopback) ==
          options.listen.end()) {
        options.listen.push_back(std::move(loopback));
      }
    }
  }
  if (options.listen.empty()) {
    options.listen.push_back({"127.0.0.1", 53, false});
  }
  // Any --upstream replaces the built-in list entirely rather than adding to it.
  if (options.upstreams.empty()) {
    options.upstreams = defaultUpstreams();
  }
  // Trailing slashes are dropped so that "/srv/" gives "/srv/run/velmora/status"; a root of "/"
  // becomes empty and leaves the absolute defaults.
  while (root.ends_with('/')) {
    root.pop_back();
  }
  // A --config path is used as written, ignoring --root; the status path always takes the root.
  options.storePath = configPath ? *configPath : root + std::string(defaultStorePath);
  options.statusPath = root + std::string(defaultStatusPath);
  return {std::move(options), {}};
}

std::string_view proxyUsage() noexcept {
  return usageText;
}

} // namespace velmora::proxy
