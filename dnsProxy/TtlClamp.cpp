#include "dnsProxy/TtlClamp.h"

namespace velmora::proxy {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint16_t optType = 41;

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void writeU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

} // namespace

std::size_t skipDNSName(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  while (offset < bytes.size()) {
    const std::uint8_t length = bytes[offset];
    if (length == 0) {
      return offset + 1;
    }
    if (length >= 0xC0) {
      return offset + 2;
    }
    offset += std::size_t{length} + 1;
  }
  return offset;
}

void clampTTL(std::span<std::uint8_t> in, std::uint32_t maxTTL) noexcept {
  const std::size_t size = in.size();
  if (size <= headerSize) {
    return;
  }
  const std::size_t records =
      std::size_t{readU16(in, 6)} + std::size_t{readU16(in, 8)} + std::size_t{readU16(in, 10)};
  if (records == 0) {
    return;
  }
  std::size_t position = headerSize;
  for (std::uint16_t question = readU16(in, 4); question > 0; --question) {
    position = skipDNSName(in, position) + 4; // QTYPE, QCLASS
    if (position > size) {
      return;
    }
  }
  for (std::size_t record = 0; record < records; ++record) {
    const std::size_t fields = skipDNSName(in, position); // TYPE CLASS TTL RDLENGTH
    if (fields > size || size - fields < 10) {
      return;
    }
    // RFC 6891: an OPT record's TTL field holds the extended rcode, version and DO bit.
    if (readU16(in, fields) != optType && readU32(in, fields + 4) > maxTTL) {
      writeU32(in, fields + 4, maxTTL);
    }
    position = fields + 10 + readU16(in, fields + 8);
  }
}

} // namespace velmora::proxy
