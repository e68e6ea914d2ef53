#pragma once

#include "platform/UnifiedLog.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::host {

// Where the configuration store lives unless --config names another file.
inline constexpr std::string_view defaultStorePath = "/var/lib/velmora/dnsproxy.plist";

// The settings of one run of velmora-agent.
struct AgentOptions {
  std::string root;          // prefix of the agent state file, machine-info, default store
  std::string storePath;     // the configuration store to write
  std::string extensionPath; // empty: velmora-dnsproxy beside the agent
  platform::LogLevel logLevel = platform::LogLevel::defaultLevel;
  bool showHelp = false;
  bool showVersion = false;
};

// Either the options or one message that says what is wrong with the command line.
struct AgentCommandLine {
  std::optional<AgentOptions> options;
  std::string error;
};

// Parses the arguments after the program name. Never throws on bad input.
[[nodiscard]] AgentCommandLine parseAgentCommandLine(std::span<const std::string_view> arguments);

// The text --help prints.
[[nodiscard]] std::string_view agentUsage() noexcept;

} // namespace velmora::host
