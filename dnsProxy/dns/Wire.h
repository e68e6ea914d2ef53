#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Raw wire steps for code that reads or patches messages in place without decoding them
// (screening, TTL clamping, query tagging, framing) and for the codec's own cursor. They
// never allocate. Inline: every query and answer passes through them.
namespace velmora::dns {

// Id, flags and the four section counts.
inline constexpr std::size_t headerSize = 12;

// A label length byte with both top bits set starts a two-byte compression pointer.
inline constexpr std::uint8_t pointerMark = 0xC0;

// Big-endian fields at `at`. The caller has checked that the field fits.
[[nodiscard]] constexpr std::uint16_t readU16At(std::span<const std::uint8_t> bytes,
                                                std::size_t at) noexcept {
  assert(at <= bytes.size() && bytes.size() - at >= 2);
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

[[nodiscard]] constexpr std::uint32_t readU32At(std::span<const std::uint8_t> bytes,
                                                std::size_t at) noexcept {
  assert(at <= bytes.size() && bytes.size() - at >= 4);
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

constexpr void writeU16At(std::span<std::uint8_t> bytes, std::size_t at,
                          std::uint16_t value) noexcept {
  assert(at <= bytes.size() && bytes.size() - at >= 2);
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

constexpr void writeU32At(std::span<std::uint8_t> bytes, std::size_t at,
                          std::uint32_t value) noexcept {
  writeU16At(bytes, at, static_cast<std::uint16_t>(value >> 16));
  writeU16At(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// How the walk over one encoded name ended.
enum class NameEnding : std::uint8_t {
  root,    // its zero byte
  pointer, // a compression pointer, not followed
  cut,     // the bytes ended between labels or inside the pointer: every label seen was whole
  overrun, // a label runs past the end
  refused, // the label handler said stop
};

struct NameWalk {
  NameEnding ending;
  // Just past the zero byte or the pointer; the end of the bytes when cut or overrun; the
  // refused label's length byte when refused.
  std::size_t next;
};

// Walks the name at `offset` label by label without following pointers or decoding text,
// calling `onLabel(std::span<const std::uint8_t>)` for each whole label; it returns false to
// stop. Lengths 64 to 191 are taken as label lengths (callers that care refuse them). Never
// reads past the end: every step moves forward, so the walk ends within the bytes.
template <typename OnLabel>
[[nodiscard]] constexpr NameWalk walkName(std::span<const std::uint8_t> bytes, std::size_t offset,
                                          OnLabel&& onLabel) noexcept(noexcept(onLabel(bytes))) {
  const std::size_t size = bytes.size();
  while (offset < size) {
    const std::size_t length = bytes[offset];
    if (length == 0) {
      return {NameEnding::root, offset + 1};
    }
    if (length >= pointerMark) {
      return size - offset >= 2 ? NameWalk{NameEnding::pointer, offset + 2}
                                : NameWalk{NameEnding::cut, size};
    }
    if (length > size - offset - 1) {
      return {NameEnding::overrun, size};
    }
    if (!onLabel(bytes.subspan(offset + 1, length))) {
      return {NameEnding::refused, offset};
    }
    offset += 1 + length;
  }
  return {NameEnding::cut, size};
}

// The offset just past the name at `offset` (past its zero byte or its pointer); absent when
// the name does not end within the bytes.
[[nodiscard]] constexpr std::optional<std::size_t> skipName(std::span<const std::uint8_t> bytes,
                                                            std::size_t offset) noexcept {
  const NameWalk walk = walkName(bytes, offset, [](std::span<const std::uint8_t>) { return true; });
  if (walk.ending != NameEnding::root && walk.ending != NameEnding::pointer) {
    return std::nullopt;
  }
  return walk.next;
}

} // namespace velmora::dns
