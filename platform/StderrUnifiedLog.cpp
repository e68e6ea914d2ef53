/*
 * Implements the standard-error log. write and writeNSLog filter by the atomic minimum level and
 * build an origin of subsystem:category. They hand that origin and the level's name to writeLine,
 * which prefixes a UTC millisecond timestamp and writes the line in one fwrite.
 */
#include "platform/StderrUnifiedLog.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace velmora::platform {
namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
  case LogLevel::debug:
    return "debug";
  case LogLevel::info:
    return "info";
  case LogLevel::defaultLevel:
    return "default";
  case LogLevel::error:
    return "error";
  case LogLevel::fault:
    return "fault";
  }
  // Reached only for a value outside the named enumerators, which the enum's underlying type can
  // still hold.
  return "default";
}

// "2026-12-13T00:40:00.123Z", from the standard library's calendar alone.
std::string utcTimestamp() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  // The time since midnight is split into fields; for example 00:40:00.123 gives hours 0, minutes
  // 40, seconds 0 and subseconds 123.
  const hh_mm_ss time{now - day};
  std::array<char, 32> text{};
  const int length = std::snprintf(
      text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  // A negative snprintf result yields an empty timestamp instead of a wrong length.
  return {text.data(), length > 0 ? static_cast<std::size_t>(length) : 0};
}

// One fwrite per entry: stdio locks the stream, so lines of different threads never interleave.
void writeLine(std::string_view level, std::string_view origin, std::string_view message) {
  std::string line = utcTimestamp();
  // Six covers " [", "] ", the space after the origin and the newline.
  line.reserve(line.size() + level.size() + origin.size() + message.size() + 6);
  line.append(" [").append(level).append("] ");
  if (!origin.empty()) {
    line.append(origin).push_back(' ');
  }
  line.append(message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

StderrUnifiedLog& StderrUnifiedLog::instance() noexcept {
  static StderrUnifiedLog log;
  return log;
}

void StderrUnifiedLog::setMinimumLevel(LogLevel level) noexcept {
  minimumLevel_.store(level, std::memory_order_relaxed);
}

bool StderrUnifiedLog::isEnabled(LogLevel level) const noexcept {
  // Relies on the enumerators being ordered lowest first; with the default minimum, debug and info
  // are dropped.
  return level >= minimumLevel_.load(std::memory_order_relaxed);
}

void StderrUnifiedLog::write(const LogTarget& target, LogLevel level, std::string_view message) {
  if (!isEnabled(level)) {
    return;
  }
  std::string origin;
  // Without a subsystem no origin is written, even when a category is set.
  if (!target.subsystem.empty()) {
    origin.append(target.subsystem).append(":").append(target.category);
  }
  writeLine(levelName(level), origin, message);
}

void StderrUnifiedLog::writeNSLog(std::string_view message) {
  if (isEnabled(LogLevel::defaultLevel)) {
    writeLine(levelName(LogLevel::defaultLevel), {}, message);
  }
}

} // namespace velmora::platform
