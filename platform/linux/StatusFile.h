#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::platform {

// The lines of a status file, in order: a key of lowercase letters, digits and '_', and a
// value of printable ASCII.
using StatusFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t maxStatusFileSize = 8192;
inline constexpr std::size_t maxStatusLines = 64;
inline constexpr std::size_t maxStatusKeySize = 32;
inline constexpr std::size_t maxStatusValueSize = 256;

// One "key=value" line per field. A value byte outside printable ASCII becomes '?' and a
// value is cut at maxStatusValueSize, so what is written always reads back. Keys must be
// valid (they are the program's own names).
[[nodiscard]] std::string formatStatusFile(const StatusFields& fields);

// The fields of a status file; the error names the first line that breaks the format
// (bad key or value, a repeated key, a line cut short, too many lines or bytes).
[[nodiscard]] std::variant<StatusFields, std::string> parseStatusFile(std::string_view text);

// The value of `key`, if the fields have it.
[[nodiscard]] std::optional<std::string_view> statusValue(const StatusFields& fields,
                                                          std::string_view key);

// Replaces `path` atomically with `text` (a temporary file beside it, mode 0644, then a
// rename), creating its directory (mode 0755) when missing. The error says what failed.
[[nodiscard]] std::optional<std::string> replaceStatusFile(const std::filesystem::path& path,
                                                           std::string_view text);

// What reading a status file found.
struct StatusFileRead {
  enum class Outcome : std::uint8_t { read, missing, unreadable, malformed };
  Outcome outcome = Outcome::missing;
  std::string problem; // why unreadable or malformed
  StatusFields fields; // when read
};

// Reads at most maxStatusFileSize bytes of `path` and parses them; never throws.
[[nodiscard]] StatusFileRead readStatusFile(const std::filesystem::path& path);

// When process `pid` started, in clock ticks after boot (the kernel's own record, so a
// pid reused by a later process has another value); none when there is no such process
// or it cannot be seen.
[[nodiscard]] std::optional<std::uint64_t> processStartTime(pid_t pid);

} // namespace velmora::platform
