#pragma once

#include "platform/PropertyListReader.h"
#include "platform/PropertyValue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::host {

// Where another component of the product leaves the agent state; read-only to us.
inline constexpr std::string_view agentStatePath =
    "/Library/Application Support/Velmora/state.plist";

// The agent state file's record. Its keys are the field names.
struct AgentState {
  std::int64_t dnsToken = 0;
  std::string agentUID;
  std::int64_t userID = 0;
  bool registrationCompleted = false;

  // The record of a decoded property list: a dictionary with all four keys, "dnsToken"
  // and "userID" integers within the signed 64-bit range, "agentUID" a string and
  // "registrationCompleted" a boolean; further keys are ignored. nullopt otherwise.
  [[nodiscard]] static std::optional<AgentState>
  fromPropertyList(const platform::PropertyValue& root);
  // The same four keys with the same types.
  [[nodiscard]] platform::PropertyValue toPropertyList() const;

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

// The account token that `dnsToken` stands for: the value itself from 1 to 4294967295,
// else 0 (no token).
[[nodiscard]] std::uint32_t accountToken(std::int64_t dnsToken) noexcept;

// How reading the agent state file went; each outcome has one message.
enum class TokenLoadOutcome { loaded, invalid, failed };

struct TokenLoad {
  std::uint32_t token = 0; // 0 unless loaded
  TokenLoadOutcome outcome = TokenLoadOutcome::failed;
  friend bool operator==(const TokenLoad&, const TokenLoad&) = default;
};

// Reads the agent state file at `path` and validates its token. A missing, unreadable or
// oversized file, anything but a regular file, or bytes that are not an agent state give
// `failed`; a token outside 1 to 4294967295 gives `invalid`. Never throws.
[[nodiscard]] TokenLoad loadAgentStateToken(const std::filesystem::path& path,
                                            const platform::PropertyListReader& reader);

// "Velmora: token loaded", "Velmora: invalid token" or "Velmora: failed to load state.plist".
[[nodiscard]] std::string_view tokenLoadMessage(TokenLoadOutcome outcome) noexcept;

} // namespace velmora::host
