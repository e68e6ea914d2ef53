#pragma once

#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// The most name text the names of one message may decode to, all together. Pointers let two
// bytes stand for a whole name again, so without a cap a few kilobytes expand to megabytes.
inline constexpr std::size_t maxNameTextPerMessage = 4 * 0xFFFF;

// A cursor over one whole message. Positions are absolute offsets from the message's first
// byte, which is what compression pointers count from. Every read checks the bytes left
// first; a read that does not fit moves the position to the end and fails. It also holds
// what is left of the message's name text allowance. Inline: the decoder reads every field
// through it.
class ByteReader {
public:
  explicit ByteReader(std::span<const std::uint8_t> message, std::size_t position = 0) noexcept
      : message_(message), position_(std::min(position, message.size())) {}

  // Big-endian fixed-width fields; invalidIntegerSize when too few bytes remain.
  [[nodiscard]] Result<std::uint8_t> readU8() noexcept { return readField<std::uint8_t>(); }
  [[nodiscard]] Result<std::uint16_t> readU16() noexcept { return readField<std::uint16_t>(); }
  [[nodiscard]] Result<std::uint32_t> readU32() noexcept { return readField<std::uint32_t>(); }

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

  // Takes `size` bytes of decoded name text from the allowance; false, taking nothing, when
  // less is left.
  [[nodiscard]] bool takeNameText(std::size_t size) noexcept {
    if (size > nameTextLeft_) {
      return false;
    }
    nameTextLeft_ -= size;
    return true;
  }

  // Moves to an absolute offset within the message (clamped to its end).
  void seek(std::size_t position) noexcept { position_ = std::min(position, message_.size()); }
  void moveToEnd() noexcept { position_ = message_.size(); }

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return message_.size() - position_; }
  [[nodiscard]] bool atEnd() const noexcept { return position_ == message_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> message() const noexcept { return message_; }

private:
  template <typename Field> Result<Field> readField() noexcept {
    if (sizeof(Field) > remaining()) {
      return shortage(DecodeError::invalidIntegerSize);
    }
    Field value = message_[position_];
    if constexpr (sizeof(Field) == 2) {
      value = readU16At(message_, position_);
    } else if constexpr (sizeof(Field) == 4) {
      value = readU32At(message_, position_);
    }
    position_ += sizeof(Field);
    return value;
  }

  DecodeError shortage(DecodeError error) noexcept {
    moveToEnd();
    return error;
  }

  std::span<const std::uint8_t> message_;
  std::size_t position_;
  std::size_t nameTextLeft_ = maxNameTextPerMessage;
};

} // namespace velmora::dns
