#pragma once

#include "platform/UnifiedLog.h"

#include <atomic>

namespace velmora::platform {

// The unified log of a Linux run: one line per entry on standard error,
// "<UTC time> [<level>] <subsystem>:<category> <message>", the message last and unchanged.
// Entries below the configured level (default: the default level) are not written.
class StderrUnifiedLog final : public UnifiedLog {
public:
  static StderrUnifiedLog& instance() noexcept;

  void setMinimumLevel(LogLevel level) noexcept;

  [[nodiscard]] bool isEnabled(LogLevel level) const noexcept override;
  void write(const LogTarget& target, LogLevel level, std::string_view message) override;
  void writeNSLog(std::string_view message) override;

private:
  StderrUnifiedLog() = default;
  std::atomic<LogLevel> minimumLevel_{LogLevel::defaultLevel};
};

} // namespace velmora::platform
