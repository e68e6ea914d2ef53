/*
 * Out-of-line reads of the message cursor. Each read checks the bytes left before touching the
 * span. On a shortfall it moves the position to the end, so every later read fails too, and it
 * returns an error instead of a partial value.
 */
#include "dnsProxy/dns/Bytes.h"

#include <algorithm>

namespace velmora::dns {

// A start position past the message is clamped to its size, so remaining() can never wrap around
// below zero.
ByteReader::ByteReader(std::span<const std::uint8_t> message, std::size_t position) noexcept
    : message_(message), position_(std::min(position, message.size())) {}

Result<std::uint8_t> ByteReader::readU8() noexcept {
  if (1 > remaining()) {
    moveToEnd();
    return DecodeError::invalidIntegerSize;
  }
  // The post-increment returns the byte at the old position and steps past it in one expression.
  return message_[position_++];
}

Result<std::uint16_t> ByteReader::readU16() noexcept {
  if (2 > remaining()) {
    moveToEnd();
    return DecodeError::invalidIntegerSize;
  }
  // Most significant byte first: the bytes 0x12 0x34 give 0x1234.
  const auto value =
      static_cast<std::uint16_t>((message_[position_] << 8) | message_[position_ + 1]);
  position_ += 2;
  return value;
}

Result<std::uint32_t> ByteReader::readU32() noexcept {
  if (4 > remaining()) {
    moveToEnd();
    return DecodeError::invalidIntegerSize;
  }
  std::uint32_t value = 0;
  // Shifts in one byte at a time: 0x00 0x00 0x01 0x00 give 256.
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | message_[position_ + i];
  }
  position_ += 4;
  return value;
}

Result<std::int32_t> ByteReader::readI32() noexcept {
  const auto value = readU32();
  if (!value) {
    return value.error();
  }
  // Two's complement of the same bytes (well defined since C++20).
  return static_cast<std::int32_t>(*value);
}

// The shortage error is the caller's, so each field can name its own kind of truncation. The
// returned span views the message in place and is only valid while the message is.
Result<std::span<const std::uint8_t>> ByteReader::readBytes(std::size_t n,
                                                            DecodeError shortage) noexcept {
  if (n > remaining()) {
    moveToEnd();
    return shortage;
  }
  const auto bytes = message_.subspan(position_, n);
  position_ += n;
  return bytes;
}

// Clamping keeps position_ at most the message size, which remaining() and atEnd() rely on.
void ByteReader::seek(std::size_t position) noexcept {
  position_ = std::min(position, message_.size());
}

} // namespace velmora::dns
