#include "platform/linux/StatusCheck.h"

#include <charconv>

namespace velmora::platform {
namespace {

template <typename Number> std::optional<Number> decimal(std::optional<std::string_view> text) {
  Number value{};
  if (!text || text->empty()) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

StatusCheck checkStatusFile(const std::filesystem::path& path) {
  using Verdict = StatusCheck::Verdict;
  using Outcome = StatusFileRead::Outcome;
  StatusFileRead read = readStatusFile(path);
  switch (read.outcome) {
  case Outcome::missing:
    return {Verdict::notRunning, "no status file at " + path.string(), {}};
  case Outcome::unreadable:
    return {Verdict::unknown, "cannot read " + path.string() + ": " + read.problem, {}};
  case Outcome::malformed:
    return {Verdict::unknown, path.string() + " is not a status file: " + read.problem, {}};
  case Outcome::read:
    break;
  }
  const auto pid = decimal<pid_t>(statusValue(read.fields, "pid"));
  const auto startTime = decimal<std::uint64_t>(statusValue(read.fields, "process_start"));
  if (!pid || *pid <= 0 || !startTime) {
    return {Verdict::unknown, path.string() + " is not a status file: no valid pid", {}};
  }
  // A pid alone could have been reused since; the start time tells the processes apart.
  if (processStartTime(*pid) != startTime) {
    return {Verdict::notRunning,
            "stale status file " + path.string() + ": process " + std::to_string(*pid) +
                " has ended",
            {}};
  }
  return {Verdict::running, {}, std::move(read.fields)};
}

} // namespace velmora::platform
