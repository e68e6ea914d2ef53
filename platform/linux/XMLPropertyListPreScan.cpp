#include "platform/linux/XMLPropertyListPreScan.h"

#include "platform/linux/PropertyListLimits.h"

#include <charconv>
#include <cstdint>

namespace velmora::platform {
namespace {

// A bound on all arrays and dictionaries of an XML list, behind the nesting bound.
constexpr std::size_t maximumContainers = 10000;

bool isXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// The text of one <integer> as plain decimal, or nullopt when the system's reader would
// refuse it: anything but [+|-] and decimal digits or 0x and hex digits, or a value
// outside -2^63 ... 2^64-1.
std::optional<std::string> canonicalInteger(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isXMLSpace(text.back())) {
    text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, magnitude, base);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  if (!negative || magnitude == 0) {
    return std::to_string(magnitude);
  }
  constexpr std::uint64_t lowestMagnitude = std::uint64_t{1} << 63U;
  if (magnitude > lowestMagnitude) {
    return std::nullopt;
  }
  return "-" + std::to_string(magnitude);
}

// Whether `rest` starts an <array> or <dict> element that is not empty ("<array/>").
bool opensContainer(std::string_view rest) {
  for (const std::string_view name : {std::string_view("<array"), std::string_view("<dict")}) {
    if (rest.starts_with(name) && rest.size() > name.size() && !isNameChar(rest[name.size()])) {
      const std::size_t end = rest.find('>');
      return end == std::string_view::npos || rest[end - 1] != '/';
    }
  }
  return false;
}

// Whether a character reference ("&#0;", "&#x00;") names the NUL character.
bool refersToNul(std::string_view xml) {
  for (std::size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
    std::size_t digits = at + 2;
    if (digits < xml.size() && (xml[digits] == 'x' || xml[digits] == 'X')) {
      ++digits;
    }
    const std::size_t end = xml.find_first_not_of('0', digits);
    if (end != digits && end < xml.size() && xml[end] == ';') {
      return true;
    }
  }
  return false;
}

} // namespace

// libplist 2.2 reads <integer> text with strtoull(base 0): "12abc" becomes 12, "010" is
// octal 8, values past 64 bits saturate, and "-99999999999999999999" wraps to 1. So every
// <integer> is checked here and handed on as plain decimal, which libplist reads exactly.
// The same pass bounds nesting, as libplist frees its trees recursively.

std::optional<std::string> normaliseXMLPropertyList(std::string_view xml) {
  // XML has no NUL character, and libplist aborts on a key holding one.
  if (xml.find('\0') != std::string_view::npos || refersToNul(xml)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  std::size_t position = 0;
  std::size_t depth = 0;
  std::size_t containers = 0;
  while ((position = xml.find('<', position)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(position);
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
      const std::string_view terminator = rest.starts_with("<!--") ? "-->" : "]]>";
      const std::size_t end = xml.find(terminator, position + 4);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      position = end + terminator.size();
      continue;
    }
    if (rest.starts_with("<?") || (rest.starts_with("<!") && !rest.starts_with("<![CDATA["))) {
      // A processing instruction or a declaration: nothing in it counts as markup.
      const std::size_t end = xml.find('>', position + 2);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      position = end + 1;
      continue;
    }
    if (opensContainer(rest)) {
      // Bounded twice: the nesting as this scan sees it, and the containers in all, in
      // case libplist reads some closing tag differently.
      if (++depth > maximumPropertyListDepth || ++containers > maximumContainers) {
        return std::nullopt;
      }
    } else if (rest.starts_with("</array") || rest.starts_with("</dict")) {
      depth -= depth > 0 ? 1 : 0;
    } else if (rest.starts_with("<integer")) {
      const std::size_t afterName = position + 8;
      if (afterName < xml.size() && isNameChar(xml[afterName])) {
        position = afterName;
        continue;
      }
      // Attributes, an empty <integer/>, or markup inside the digits.
      const std::size_t contentEnd = xml.find('<', afterName);
      if (afterName >= xml.size() || xml[afterName] != '>' ||
          contentEnd == std::string_view::npos ||
          !xml.substr(contentEnd).starts_with("</integer>")) {
        return std::nullopt;
      }
      const std::size_t contentStart = afterName + 1;
      const auto canonical = canonicalInteger(xml.substr(contentStart, contentEnd - contentStart));
      if (!canonical) {
        return std::nullopt;
      }
      out.append(xml.substr(copied, contentStart - copied)).append(*canonical);
      copied = contentEnd;
      position = contentEnd;
      continue;
    }
    ++position;
  }
  out.append(xml.substr(copied));
  return out;
}

} // namespace velmora::platform
