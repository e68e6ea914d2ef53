#pragma once

#include "dnsProxy/dns/Types.h"
#include "dnsProxy/dns/Wire.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// Appenders for output buffers: integers most significant byte first. They never fail.
// Fields already written are patched with writeU16At (Wire.h).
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

} // namespace velmora::dns
