/*
 * A UnifiedLog for tests that keeps every written entry in memory behind a mutex. It is installed
 * as the process log from construction to destruction. write drops entries below the minimum
 * level, while writeNSLog always records, with empty subsystem and category, the default level and
 * isNSLog set. The accessors copy or scan the list under the same lock, so tests can read it while
 * other threads log.
 */
#pragma once

#include "platform/UnifiedLog.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform::testing {

// Records every entry instead of writing it, and installs itself as the process's log
// for its lifetime. Entries below `minimumLevel` count as disabled, as in the real log.
class CapturingLogSink final : public UnifiedLog {
public:
  struct Entry {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
    bool isNSLog;
  };

  explicit CapturingLogSink(LogLevel minimumLevel = LogLevel::debug) : minimumLevel_(minimumLevel) {
    installUnifiedLog(this);
  }
  ~CapturingLogSink() override { installUnifiedLog(nullptr); }
  CapturingLogSink(const CapturingLogSink&) = delete;
  CapturingLogSink& operator=(const CapturingLogSink&) = delete;

  [[nodiscard]] bool isEnabled(LogLevel level) const noexcept override {
    return level >= minimumLevel_;
  }
  void write(const LogTarget& target, LogLevel level, std::string_view message) override {
    // The level is checked before locking; minimumLevel_ is const, so reading it needs no lock.
    if (!isEnabled(level)) {
      return;
    }
    const std::lock_guard lock(mutex_);
    entries_.push_back({std::string(target.subsystem), std::string(target.category), level,
                        std::string(message), false});
  }
  void writeNSLog(std::string_view message) override {
    const std::lock_guard lock(mutex_);
    entries_.push_back({{}, {}, LogLevel::defaultLevel, std::string(message), true});
  }

  [[nodiscard]] std::vector<Entry> entries() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy, so the caller's vector stays fixed while logging continues.
    return entries_;
  }
  // The texts of all entries, in order.
  [[nodiscard]] std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(entries_.size());
    for (const Entry& entry : entries_) {
      texts.push_back(entry.message);
    }
    return texts;
  }
  [[nodiscard]] bool contains(std::string_view message) const {
    const std::lock_guard lock(mutex_);
    // Matches whole messages exactly, not substrings.
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.message == message; });
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
  }

private:
  const LogLevel minimumLevel_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

} // namespace velmora::platform::testing
