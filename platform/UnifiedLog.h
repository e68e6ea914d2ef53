#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::platform {

// Unified-log levels, lowest first.
enum class LogLevel : std::uint8_t { debug, info, defaultLevel, error, fault };

// Where an entry is filed: a subsystem and a category, as the system log groups them.
struct LogTarget {
  std::string_view subsystem;
  std::string_view category;
};

// The system log of the process. Safe to call from any thread.
class UnifiedLog {
public:
  virtual ~UnifiedLog() = default;

  // Whether entries of `level` are written at all; cheap enough for every hot path.
  [[nodiscard]] virtual bool isEnabled(LogLevel level) const noexcept = 0;
  // Writes one entry whose text is `message`, unchanged; dropped when the level is off.
  virtual void write(const LogTarget& target, LogLevel level, std::string_view message) = 0;
  // The NSLog stand-in: one entry at the default level, with no subsystem.
  virtual void writeNSLog(std::string_view message) = 0;
};

// The log in use: the one installed, else the process's standard-error log.
[[nodiscard]] UnifiedLog& unifiedLog() noexcept;

// Makes `log` (not owned, must outlive its use) the process's log; nullptr restores
// the standard-error log.
void installUnifiedLog(UnifiedLog* log) noexcept;

// Parses "debug", "info", "default" or "error"; false for any other text.
[[nodiscard]] bool parseLogLevel(std::string_view text, LogLevel& level) noexcept;

} // namespace velmora::platform
