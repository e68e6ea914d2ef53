/*
 * Builds one line from a message pair and the caller's file, function and line, then writes it to
 * three sinks. NSLog and the default log object always get the line with the style's prefix. The
 * General target gets the bare line only when the style's level is enabled. The three public
 * functions differ only in the PrintStyle they pass.
 */
#include "shared/DebugUtils.h"

#include "platform/UnifiedLog.h"

#include <string>

namespace velmora::log {
namespace {

using platform::LogLevel;

constexpr platform::LogTarget defaultLogObject{"", ""};
constexpr platform::LogTarget generalTarget{"com.velmora.agent.VelmoraMacProxy", "General"};

struct PrintStyle {
  std::string_view marker;
  std::string_view prefix;
  LogLevel level;
};

void print(const PrintStyle& style, std::string_view first, std::string_view second,
           std::string_view file, std::string_view function, int line) {
  std::string text;
  text.append(style.marker).append(" ").append(first).append(": ").append(second);
  text.append(" ").append(style.marker).append(" [").append(lastPathComponent(file));
  text.append(":").append(function).append(":").append(std::to_string(line)).append("]");

  // NSLog and the default log object both get the prefix; the "General" entry is the bare
  // line.
  const std::string prefixed = std::string(style.prefix) + text;
  platform::UnifiedLog& sink = platform::unifiedLog();
  sink.writeNSLog(prefixed);
  sink.write(defaultLogObject, LogLevel::defaultLevel, prefixed);
  if (sink.isEnabled(style.level)) {
    sink.write(generalTarget, style.level, text);
  }
}

} // namespace

// Trailing slashes are trimmed first, but a lone "/" is kept. So "a/b/" gives "b", "/" gives "/",
// and "file" gives "file".
std::string_view lastPathComponent(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) {
    return path;
  }
  return path.substr(slash + 1);
}

void printDebug(std::string_view first, std::string_view second, std::string_view file,
                std::string_view function, int line) {
  print({"\u2705", "MyDebug - ", LogLevel::debug}, first, second, file, function, line);
}

void printError(std::string_view first, std::string_view second, std::string_view file,
                std::string_view function, int line) {
  print({"\U0001F198", "MyError - ", LogLevel::error}, first, second, file, function, line);
}

void printShow(std::string_view first, std::string_view second, std::string_view file,
               std::string_view function, int line) {
  print({"\u26A0\uFE0F", "Show item - ", LogLevel::defaultLevel}, first, second, file, function,
        line);
}

} // namespace velmora::log
