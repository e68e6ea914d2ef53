#include "VelmoraMacProxy/DeviceName.h"

#include <cstdint>
#include <optional>

namespace velmora::host {
namespace {

struct Character {
  char32_t codePoint;
  std::size_t size; // in bytes
};

// The UTF-8 character at the start of `text`; nullopt when its first byte does not start
// a well-formed one (a stray continuation byte, a cut or overlong sequence, a surrogate,
// a value beyond U+10FFFF).
std::optional<Character> decodeCharacter(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  if (lead < 0x80) {
    return Character{lead, 1};
  }
  // Per sequence size: the lead byte's marker bits and the smallest value it may encode.
  struct Form {
    std::uint8_t mask;
    std::uint8_t marker;
    std::size_t size;
    char32_t lowest;
  };
  constexpr Form forms[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& candidate : forms) {
    if ((lead & candidate.mask) == candidate.marker) {
      form = &candidate;
    }
  }
  if (form == nullptr) {
    return std::nullopt;
  }
  const std::size_t size = form->size;
  char32_t codePoint = lead & static_cast<std::uint8_t>(~form->mask);
  if (text.size() < size) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<std::uint8_t>(text[i]);
    if ((next & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6U) | (next & 0x3FU);
  }
  if (codePoint < form->lowest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return Character{codePoint, size};
}

bool isControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

} // namespace

std::string cleanDeviceName(std::string_view name) {
  std::string clean;
  while (!name.empty()) {
    const auto character = decodeCharacter(name);
    const std::size_t size = character ? character->size : 1;
    if (character && !isControl(character->codePoint)) {
      if (clean.size() + size > maximumDeviceNameSize) {
        break;
      }
      clean.append(name.substr(0, size));
    }
    name.remove_prefix(size);
  }
  return clean;
}

std::string deviceName(const platform::CurrentHost& host) {
  if (const auto name = host.localizedName()) {
    if (std::string clean = cleanDeviceName(*name); !clean.empty()) {
      return clean;
    }
  }
  if (const auto name = host.hostName()) {
    if (std::string clean = cleanDeviceName(*name); !clean.empty()) {
      return clean;
    }
  }
  return "Unknown";
}

} // namespace velmora::host
