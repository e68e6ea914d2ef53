/*
 * Turns the agent's arguments into AgentOptions or a single error message, and holds the --help
 * text. parseAgentCommandLine takes options one at a time from cli::OptionReader. It accepts
 * --help, -h and --version as bare flags and requires a non-empty value for --root, --config,
 * --extension and --log-level. It then derives the store path from --config or from the root
 * prefix.
 */
#include "VelmoraMacProxy/AgentCommandLine.h"

#include "shared/OptionReader.h"

namespace velmora::host {
namespace {

constexpr std::string_view usageText =
    "usage: velmora-agent [--root DIR] [--config FILE] [--extension PATH]\n"
    "                     [--log-level debug|info|default|error]\n"
    "\n"
    "Reads the account token from the agent state file, has the DNS proxy extension\n"
    "activated, waits for an active VPN to go down (300 s at most), and enables the DNS\n"
    "proxy configuration with the token. SIGINT or SIGTERM disables it and quits.\n"
    "\n"
    "  --root DIR         prefix for the agent state file\n"
    "                     (/Library/Application Support/Velmora/state.plist),\n"
    "                     /etc/machine-info and the default store path\n"
    "  --config FILE      configuration store to write\n"
    "                     (default /var/lib/velmora/dnsproxy.plist)\n"
    "  --extension PATH   the proxy's executable (default: velmora-dnsproxy beside this one)\n"
    "  --log-level LEVEL  lowest level written to standard error (default: default)\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n";

} // namespace

AgentCommandLine parseAgentCommandLine(std::span<const std::string_view> arguments) {
  AgentOptions options;
  std::optional<std::string> configPath;
  const auto failure = [](std::string message) {
    return AgentCommandLine{std::nullopt, std::move(message)};
  };

  cli::OptionReader reader(arguments);
  while (const auto option = reader.next()) {
    const std::string_view name = option->name;
    // A flag given with an attached value, such as --help=x, is not taken as a flag; it falls
    // through to the unknown-option check below.
    if ((name == "--help" || name == "-h") && !option->value) {
      options.showHelp = true;
      continue;
    }
    if (name == "--version" && !option->value) {
      options.showVersion = true;
      continue;
    }
    if (name != "--root" && name != "--config" && name != "--extension" && name != "--log-level") {
      return failure("unknown option " + cli::quoted(name) + " (see --help)");
    }
    // Only the four valued options reach here, and each one without a value fails the whole parse.
    const auto value = reader.takeValue(*option);
    if (!value) {
      return failure(std::string(name) + " needs a value (see --help)");
    }
    if (value->empty()) {
      return failure(std::string(name) + " needs a non-empty value");
    }
    if (name == "--root") {
      options.root = std::string(*value);
    } else if (name == "--config") {
      configPath = std::string(*value);
    } else if (name == "--extension") {
      options.extensionPath = std::string(*value);
    } else if (!platform::parseLogLevel(*value, options.logLevel)) {
      return failure("--log-level: " + cli::quoted(*value) +
                     " is not one of debug, info, default, error");
    }
  }

  // Trailing slashes are dropped but a lone "/" is kept: "/tmp/x//" becomes "/tmp/x", and "//"
  // ends as "/".
  while (options.root.size() > 1 && options.root.ends_with('/')) {
    options.root.pop_back();
  }
  // --config wins over the root. Otherwise the root prefixes the default path, with "/" treated as
  // empty so the result does not start with "//": root "/tmp/x" gives
  // "/tmp/x/var/lib/velmora/dnsproxy.plist", and an empty root gives the default path itself.
  options.storePath =
      configPath ? *configPath
                 : (options.root == "/" ? "" : options.root) + std::string(defaultStorePath);
  return {std::move(options), {}};
}

std::string_view agentUsage() noexcept {
  return usageText;
}

} // namespace velmora::host
