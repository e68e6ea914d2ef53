#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::proxy {

// Whether the proxy process that keeps the status file is alive.
enum class ProxyProcessState : std::uint8_t { running, notRunning, unknown };

// What --status prints and the status it exits with.
struct StatusReport {
  std::string text;
  int exitStatus = 0;
};

// Exit statuses of --status, as service managers report them.
inline constexpr int exitNotRunning = 3;
inline constexpr int exitStatusUnknown = 4;

// `fields`: the status file's lines, in order, when the process runs; `reason`: why it
// does not or why the state is unknown.
struct ProxyStatusView {
  ProxyProcessState state = ProxyProcessState::notRunning;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
};

// One aligned block for a person: a headline, then one row per field.
[[nodiscard]] StatusReport formatStatusForPerson(const ProxyStatusView& view);

// One JSON object for scripts: "process" ("running", "not running" or "unknown"), then
// the fields (a value of digits alone as a number) or "reason".
[[nodiscard]] StatusReport formatStatusAsJson(const ProxyStatusView& view);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string jsonString(std::string_view text);

} // namespace velmora::proxy
