/*
 * Writes integers onto a growing output buffer, most significant byte first, and patches a 16-bit
 * field already written, such as a length or count that is known only after its content.
 */
#include "dnsProxy/dns/DataExtensions.h"

#include <cassert>

namespace velmora::dns {

void appendU8(Bytes& onto, std::uint8_t value) {
  onto.push_back(value);
}

void appendU16(Bytes& onto, std::uint16_t value) {
  // 0x1234 appends 0x12 and then 0x34.
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value)};
  onto.insert(onto.end(), bytes, bytes + 2);
}

void appendU32(Bytes& onto, std::uint32_t value) {
  // 0x01020304 appends 0x01, 0x02, 0x03, 0x04 in that order.
  const std::uint8_t bytes[] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  onto.insert(onto.end(), bytes, bytes + 4);
}

void appendBytes(Bytes& onto, std::span<const std::uint8_t> bytes) {
  onto.insert(onto.end(), bytes.begin(), bytes.end());
}

// The two bytes must already exist. The assert checks this only in debug builds, and the buffer is
// never resized here.
void writeU16At(Bytes& onto, std::size_t offset, std::uint16_t value) noexcept {
  assert(offset + 2 <= onto.size());
  onto[offset] = static_cast<std::uint8_t>(value >> 8);
  onto[offset + 1] = static_cast<std::uint8_t>(value);
}

} // namespace velmora::dns
