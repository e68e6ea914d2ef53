#pragma once

#include "dnsProxy/dns/Types.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// Appenders for output buffers: integers most significant byte first. They never fail.
// Inline: the encoder calls them for every field.

inline void appendU8(Bytes& onto, std::uint8_t value) {
  onto.push_back(value);
}

inline void appendU16(Bytes& onto, std::uint16_t value) {
  onto.push_back(static_cast<std::uint8_t>(value >> 8));
  onto.push_back(static_cast<std::uint8_t>(value));
}

inline void appendU32(Bytes& onto, std::uint32_t value) {
  appendU16(onto, static_cast<std::uint16_t>(value >> 16));
  appendU16(onto, static_cast<std::uint16_t>(value));
}

inline void appendBytes(Bytes& onto, std::span<const std::uint8_t> bytes) {
  onto.insert(onto.end(), bytes.begin(), bytes.end());
}

// Overwrites the two bytes at `offset` (which must already be written) with `value`.
inline void writeU16At(Bytes& onto, std::size_t offset, std::uint16_t value) noexcept {
  assert(offset + 2 <= onto.size());
  onto[offset] = static_cast<std::uint8_t>(value >> 8);
  onto[offset + 1] = static_cast<std::uint8_t>(value);
}

} // namespace velmora::dns
