#pragma once

#include "dnsProxy/dns/Types.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// Appenders for output buffers: integers most significant byte first. They never fail.
void appendU8(Bytes& onto, std::uint8_t value);
void appendU16(Bytes& onto, std::uint16_t value);
void appendU32(Bytes& onto, std::uint32_t value);
void appendBytes(Bytes& onto, std::span<const std::uint8_t> bytes);

// Overwrites the two bytes at `offset` (which must already be written) with `value`.
void writeU16At(Bytes& onto, std::size_t offset, std::uint16_t value) noexcept;

} // namespace velmora::dns
