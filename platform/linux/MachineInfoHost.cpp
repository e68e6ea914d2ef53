/*
 * Names the computer from the PRETTY_HOSTNAME line of etc/machine-info under root_, falling back
 * to gethostname. prettyHostname scans the text line by line, keeps the last assignment and undoes
 * its quoting; an empty value counts as absent.
 */
#include "platform/linux/MachineInfoHost.h"

#include <array>
#include <climits>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace velmora::platform {
namespace {

// The value after "=", with the quoting of an environment-style file undone: '...' is
// literal, "..." and bare text take backslash escapes.
std::string unquote(std::string_view value) {
  std::string out;
  // Holds the open quote character, or 0 outside quotes.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Inside single quotes every character up to the next one is literal, backslashes included.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else if (c == '"' || (c == '\'' && quote == 0)) {
      quote = quote == c ? 0 : c;
    } else if (quote == 0 && (c == ' ' || c == '\t') &&
               value.find_first_not_of(" \t", i) == std::string_view::npos) {
      break; // trailing blanks of a bare value
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
  std::optional<std::string> found;
  while (!machineInfo.empty()) {
    const std::size_t end = machineInfo.find('\n');
    std::string_view line = machineInfo.substr(0, end);
    machineInfo.remove_prefix(end == std::string_view::npos ? machineInfo.size() : end + 1);
    // Leading blanks are dropped; for an all-blank line the npos is clamped to the line's length.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.starts_with(key)) {
      found = unquote(line.substr(key.size())); // the last assignment wins
    }
  }
  // An assignment with an empty value gives nullopt, so localizedName falls back to the host name.
  if (found && found->empty()) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::string> MachineInfoHost::localizedName() const {
  std::ifstream file(root_ / "etc/machine-info");
  if (file) {
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (auto pretty = prettyHostname(text)) {
      return pretty;
    }
  }
  return hostName();
}

std::optional<std::string> MachineInfoHost::hostName() const {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // truncated.
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
    return std::string(name.data());
  }
  return std::nullopt;
}

} // namespace velmora::platform
