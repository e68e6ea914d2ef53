#pragma once

#include "dnsProxy/dns/Result.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dns {

// A cursor over one whole message. Positions are absolute offsets from the message's first
// byte, which is what compression pointers count from. Every read checks the bytes left
// first; a read that does not fit moves the position to the end and fails.
class ByteReader {
public:
  explicit ByteReader(std::span<const std::uint8_t> message, std::size_t position = 0) noexcept;

  // Big-endian fixed-width fields; invalidIntegerSize when too few bytes remain.
  [[nodiscard]] Result<std::uint8_t> readU8() noexcept;
  [[nodiscard]] Result<std::uint16_t> readU16() noexcept;
  [[nodiscard]] Result<std::uint32_t> readU32() noexcept;
  [[nodiscard]] Result<std::int32_t> readI32() noexcept;

  // The next n bytes, viewed in place; `shortage` when fewer remain.
  [[nodiscard]] Result<std::span<const std::uint8_t>> readBytes(std::size_t n,
                                                                DecodeError shortage) noexcept;

  // Moves to an absolute offset within the message (clamped to its end).
  void seek(std::size_t position) noexcept;
  void moveToEnd() noexcept { position_ = message_.size(); }

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return message_.size() - position_; }
  [[nodiscard]] bool atEnd() const noexcept { return position_ == message_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> message() const noexcept { return message_; }

private:
  std::span<const std::uint8_t> message_;
  std::size_t position_;
};

} // namespace velmora::dns
