/*
 * Renders a ProxyStatusView in two forms, both exiting with the status mapped from its process
 * state. The person form is a headline followed, only when running, by aligned rows: the leading
 * keys first, then the other shown fields in file order. The JSON form writes every shown field,
 * with short plain decimals unquoted. jsonString escapes quotes, backslashes and control bytes,
 * and replaces each byte that starts no valid UTF-8 sequence with U+FFFD.
 */
#include "dnsProxy/StatusReport.h"

#include "dnsProxy/dns/Utf8.h"

#include <algorithm>
#include <array>

namespace velmora::proxy {
namespace {

constexpr std::string_view program = "velmora-dnsproxy";

// The process start is for the liveness check alone, and "process" is the report's own.
bool isShown(std::string_view key) {
  return key != "process_start" && key != "process";
}

// Who wrote the file is told in the headline.
bool isShownAsRow(std::string_view key) {
  return isShown(key) && key != "pid";
}

// The rows a reader looks for first, in this order; the counters follow in file order.
constexpr std::array<std::string_view, 5> leadingRows{"proxy", "interception", "resolver",
                                                      "started_at", "version"};

// Leading keys go first in leadingRows order, one row per matching field, so a key repeated in the
// file repeats here; a leading key absent from the file simply yields no row.
std::vector<std::pair<std::string_view, std::string_view>> rowsOf(const ProxyStatusView& view) {
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (const std::string_view key : leadingRows) {
    for (const auto& [name, value] : view.fields) {
      if (name == key) {
        rows.emplace_back(name, value);
      }
    }
  }
  for (const auto& [name, value] : view.fields) {
    if (isShownAsRow(name) &&
        std::find(leadingRows.begin(), leadingRows.end(), name) == leadingRows.end()) {
      rows.emplace_back(name, value);
    }
  }
  return rows;
}

std::string labelOf(std::string_view key) {
  std::string label(key);
  std::replace(label.begin(), label.end(), '_', ' ');
  // Only a lower-case ASCII first letter is raised, so "started_at" becomes "Started at" and the
  // label stays as long as the key.
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') {
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
  }
  return label;
}

std::string_view valueOf(const ProxyStatusView& view, std::string_view key) {
  for (const auto& [name, value] : view.fields) {
    if (name == key) {
      return value;
    }
  }
  // A missing key gives an empty view, so a running headline without a pid reads "(pid )".
  return {};
}

// Counters and the pid: plain decimal, short enough for any JSON reader's integers.
bool isJsonNumber(std::string_view value) {
  // "0" and "1234" pass; "007" and 16 digits do not. Fifteen digits stay below 2^53, so a reader
  // that stores numbers as doubles keeps them exact.
  return !value.empty() && value.size() <= 15 && (value == "0" || value[0] != '0') &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int exitStatusOf(ProxyProcessState state) {
  switch (state) {
  case ProxyProcessState::running:
    return 0;
  case ProxyProcessState::notRunning:
    return exitNotRunning;
  case ProxyProcessState::unknown:
    return exitStatusUnknown;
  }
  // Reached only for a value outside the enumerators, which is reported as unknown.
  return exitStatusUnknown;
}

// Length of the UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8SequenceSize(std::string_view text) {
  // The caller passes non-empty text. Lead bytes 0x80 to 0xBF are continuation bytes and 0xF8 and
  // above start no sequence, so both give 0; 0xE2 asks for 3 bytes.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t size = lead < 0xC0   ? 0
                           : lead < 0xE0 ? 2
                           : lead < 0xF0 ? 3
                           : lead < 0xF8 ? 4
                                         : 0;
  // A sequence cut off by the end of the text also gives 0, so its lead byte alone becomes U+FFFD
  // and the bytes after it are tried on their own.
  if (size == 0 || size > text.size() || !dns::isValidUtf8(text.substr(0, size))) {
    return 0;
  }
  return size;
}

} // namespace

std::string jsonString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t consumed = 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (const std::size_t size = utf8SequenceSize(text); size > 0) {
      out += text.substr(0, size);
      consumed = size;
    } else {
      out += "\\ufffd";
    }
    text.remove_prefix(consumed);
  }
  out += '"';
  return out;
}

StatusReport formatStatusForPerson(const ProxyStatusView& view) {
  std::string text(program);
  switch (view.state) {
  case ProxyProcessState::running:
    text += " is running (pid " + std::string(valueOf(view, "pid")) + ")\n";
    break;
  case ProxyProcessState::notRunning:
    text += " is not running: " + view.reason + "\n";
    break;
  case ProxyProcessState::unknown:
    text += " status unknown: " + view.reason + "\n";
    break;
  }
  if (view.state == ProxyProcessState::running) {
    const auto rows = rowsOf(view);
    // labelOf keeps a key's length, so padding each label to the longest raw key lines the values
    // up: with "interception" (12) present, "Proxy" gets 7 spaces.
    std::size_t width = 0;
    for (const auto& [key, value] : rows) {
      width = std::max(width, key.size());
    }
    for (const auto& [key, value] : rows) {
      std::string label = labelOf(key);
      label.resize(width, ' ');
      text += "  " + label + "  " + std::string(value) + "\n";
    }
  }
  return {std::move(text), exitStatusOf(view.state)};
}

StatusReport formatStatusAsJson(const ProxyStatusView& view) {
  std::string text = "{\"process\":";
  switch (view.state) {
  case ProxyProcessState::running:
    text += "\"running\"";
    for (const auto& [key, value] : view.fields) {
      if (isShown(key)) {
        // Uses isShown, not isShownAsRow, so the pid appears here as a field, e.g.
        // {"process":"running","pid":123,...}; keys are always quoted.
        text += "," + jsonString(key) + ":" + (isJsonNumber(value) ? value : jsonString(value));
      }
    }
    break;
  case ProxyProcessState::notRunning:
    text += "\"not running\",\"reason\":" + jsonString(view.reason);
    break;
  case ProxyProcessState::unknown:
    text += "\"unknown\",\"reason\":" + jsonString(view.reason);
    break;
  }
  text += "}\n";
  return {std::move(text), exitStatusOf(view.state)};
}

} // namespace velmora::proxy
