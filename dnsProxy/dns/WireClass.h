#pragma once

#include "dnsProxy/dns/Result.h"

#include <cstdint>

namespace velmora::dns {

// The 16-bit CLASS of questions and records: bit 15 is `unique`, bits 0-14 `internetClass`.
inline constexpr std::uint16_t uniqueBit = 0x8000;
inline constexpr std::uint16_t classMask = 0x7FFF;

[[nodiscard]] inline bool uniqueOf(std::uint16_t wireClass) noexcept {
  return (wireClass & uniqueBit) != 0;
}

[[nodiscard]] inline std::uint16_t internetClassOf(std::uint16_t wireClass) noexcept {
  return static_cast<std::uint16_t>(wireClass & classMask);
}

// The wire CLASS; invalidIntegerSize for a class using bit 15, which would read back as
// `unique`.
[[nodiscard]] inline Result<std::uint16_t> wireClass(bool unique,
                                                     std::uint16_t internetClass) noexcept {
  if (internetClass > classMask) {
    return DecodeError::invalidIntegerSize;
  }
  return static_cast<std::uint16_t>(internetClass | (unique ? uniqueBit : 0));
}

} // namespace velmora::dns
