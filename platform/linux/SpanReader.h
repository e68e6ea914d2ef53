#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::platform {

// A cursor over bytes from outside. Every read checks the bytes left first; a read that
// does not fit moves the position to the end and returns nullopt, so nothing is ever read
// past the span.
class SpanReader {
public:
  // Starts at `position`, or at the end when the span is shorter.
  explicit SpanReader(std::span<const std::uint8_t> bytes, std::uint64_t position = 0) noexcept
      : bytes_(bytes),
        position_(static_cast<std::size_t>(std::min<std::uint64_t>(position, bytes.size()))) {}

  [[nodiscard]] std::optional<std::uint8_t> readByte() noexcept {
    if (remaining() < 1) {
      return shortage();
    }
    return bytes_[position_++];
  }

  // A big-endian unsigned integer `width` bytes wide; nullopt also for a width above 8.
  [[nodiscard]] std::optional<std::uint64_t> readUnsigned(std::size_t width) noexcept {
    if (width > sizeof(std::uint64_t) || width > remaining()) {
      return shortage();
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8U) | bytes_[position_ + i];
    }
    position_ += width;
    return value;
  }

  // The next `count` bytes, in place.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>>
  readBytes(std::uint64_t count) noexcept {
    if (count > remaining()) {
      return shortage();
    }
    const auto bytes = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += bytes.size();
    return bytes;
  }

  // Moves past `count` bytes; false (and at the end) when fewer remain.
  bool skip(std::uint64_t count) noexcept { return readBytes(count).has_value(); }

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }

private:
  std::nullopt_t shortage() noexcept {
    position_ = bytes_.size();
    return std::nullopt;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_;
};

} // namespace velmora::platform
