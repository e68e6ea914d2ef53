/*
 * Checks bytes as strict UTF-8. An all-ASCII input is settled by one pass. Otherwise each lead
 * byte fixes the sequence length and the allowed range of its second byte, and the remaining bytes
 * need only the continuation pattern.
 */
#include "dnsProxy/dns/Utf8.h"

#include <cstddef>

namespace velmora::dns {

bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  // Names are nearly always ASCII: one branch-free pass settles those.
  std::uint8_t highBits = 0;
  for (const std::uint8_t byte : bytes) {
    highBits |= byte;
  }
  if (highBits < 0x80) {
    return true;
  }
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Leads C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF,
    // so they reach the final else like stray continuation bytes 80 to BF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a truncated sequence such as a lone E2 at
    // the end fails without reading past the span.
    if (length > size - i) {
      return false;
    }
    // For example E0 80 80, an overlong form, fails here because E0 demands a second byte of at
    // least A0.
    if (bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool isValidUtf8(std::string_view text) noexcept {
  // Views the characters as unsigned bytes without copying.
  return isValidUtf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace velmora::dns
