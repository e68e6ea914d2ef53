#pragma once

#include "platform/UnifiedLog.h"

namespace velmora::fuzz {

// A log with every level off, so targets measure parsing rather than stderr writes.
class QuietLog final : public platform::UnifiedLog {
public:
  [[nodiscard]] bool isEnabled(platform::LogLevel) const noexcept override { return false; }
  void write(const platform::LogTarget&, platform::LogLevel, std::string_view) override {}
  void writeNSLog(std::string_view) override {}
};

// Installs a QuietLog once, on the first input.
inline void silenceLogs() {
  static QuietLog quiet;
  static const bool installed = (platform::installUnifiedLog(&quiet), true);
  (void)installed;
}

} // namespace velmora::fuzz
