#pragma once

#include <string_view>

namespace velmora::log {

// The single logger of each program. Every diagnostic line is composed by its caller
// and written whole, at the info level, under the extension's subsystem and the
// category "Velmora". Safe from any thread.
class MainLogger {
public:
  // The one instance, made on first use (thread-safe).
  static const MainLogger& shared() noexcept;

  // Writes `message` as one info entry, unchanged; nothing when info is off.
  void log(std::string_view message) const;

  // Whether info entries are written; hot paths check it before composing a line.
  [[nodiscard]] bool isInfoEnabled() const noexcept;

  // Writes `message` as one debug entry, unchanged: bookkeeping that is no one's business
  // unless asked for (--log-level debug). Nothing when debug is off.
  void debug(std::string_view message) const;
  [[nodiscard]] bool isDebugEnabled() const noexcept;

  MainLogger(const MainLogger&) = delete;
  MainLogger& operator=(const MainLogger&) = delete;

private:
  MainLogger() = default;
  ~MainLogger() = default;
};

} // namespace velmora::log
