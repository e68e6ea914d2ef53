#pragma once

#include "dnsProxy/dns/Result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// A cursor over one whole message. Positions are absolute offsets from the message's first
// byte, which is what compression pointers count from. Every read checks the bytes left
// first; a read that does not fit moves the position to the end and fails. Inline: the
// decoder reads every field through it.
class ByteReader {
public:
  explicit ByteReader(std::span<const std::uint8_t> message, std::size_t position = 0) noexcept
      : message_(message), position_(std::min(position, message.size())) {}

  // Big-endian fixed-width fields; invalidIntegerSize when too few bytes remain.
  [[nodiscard]] Result<std::uint8_t> readU8() noexcept {
    if (1 > remaining()) {
      return shortage(DecodeError::invalidIntegerSize);
    }
    return message_[position_++];
  }

  [[nodiscard]] Result<std::uint16_t> readU16() noexcept {
    if (2 > remaining()) {
      return shortage(DecodeError::invalidIntegerSize);
    }
    const auto value =
        static_cast<std::uint16_t>((message_[position_] << 8) | message_[position_ + 1]);
    position_ += 2;
    return value;
  }

  [[nodiscard]] Result<std::uint32_t> readU32() noexcept {
    if (4 > remaining()) {
      return shortage(DecodeError::invalidIntegerSize);
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | message_[position_ + i];
    }
    position_ += 4;
    return value;
  }

  // The same 4 bytes as readU32, as two's complement.
  [[nodiscard]] Result<std::int32_t> readI32() noexcept {
    const auto value = readU32();
    if (!value) {
      return value.error();
    }
    return static_cast<std::int32_t>(*value);
  }

  // The next n bytes, viewed in place; `error` when fewer remain.
  [[nodiscard]] Result<std::span<const std::uint8_t>> readBytes(std::size_t n,
                                                                DecodeError error) noexcept {
    if (n > remaining()) {
      return shortage(error);
    }
    const auto bytes = message_.subspan(position_, n);
    position_ += n;
    return bytes;
  }

  // Moves to an absolute offset within the message (clamped to its end).
  void seek(std::size_t position) noexcept { position_ = std::min(position, message_.size()); }
  void moveToEnd() noexcept { position_ = message_.size(); }

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return message_.size() - position_; }
  [[nodiscard]] bool atEnd() const noexcept { return position_ == message_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> message() const noexcept { return message_; }

private:
  DecodeError shortage(DecodeError error) noexcept {
    moveToEnd();
    return error;
  }

  std::span<const std::uint8_t> message_;
  std::size_t position_;
};

} // namespace velmora::dns
