#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::platform {

// Growable bytes with a reader and a writer index: bytes in [readerIndex, writerIndex)
// are readable; writing appends at writerIndex. Reads report a shortage by their
// result and never move an index past the readable bytes.
class ByteBuffer {
public:
  ByteBuffer() = default;
  // An empty buffer with room for `capacity` bytes before it grows.
  explicit ByteBuffer(std::size_t capacity);

  [[nodiscard]] std::size_t readerIndex() const noexcept { return reader_; }
  [[nodiscard]] std::size_t writerIndex() const noexcept { return writer_; }
  [[nodiscard]] std::size_t readableBytes() const noexcept { return writer_ - reader_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return storage_.size(); }

  // The readable bytes; valid until the next write or compaction.
  [[nodiscard]] std::span<const std::uint8_t> readableSpan() const noexcept;

  // Appends `bytes` (which must not point into this buffer).
  void writeBytes(std::span<const std::uint8_t> bytes);
  void writeBytes(const ByteBuffer& other) { writeBytes(other.readableSpan()); }
  // Appends `value` big-endian.
  void writeUInt16(std::uint16_t value);

  // Room for at least `size` more bytes at the writer index, for a reader such as a
  // socket to fill; commitWrite(n) then makes n of them readable.
  [[nodiscard]] std::span<std::uint8_t> prepareWrite(std::size_t size);
  void commitWrite(std::size_t size);

  // Reads a big-endian 16-bit integer; nothing when fewer than 2 bytes are readable.
  [[nodiscard]] std::optional<std::uint16_t> readUInt16();
  // Reads `size` bytes; nothing when fewer are readable.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> readBytes(std::size_t size);
  // Skips `size` readable bytes; false (and nothing skipped) when fewer are readable.
  bool skipBytes(std::size_t size) noexcept;

  // Moves the readable bytes to the front and frees the consumed ones for reuse.
  void discardReadBytes() noexcept;
  // Drops every byte; the capacity stays.
  void clear() noexcept { reader_ = writer_ = 0; }

  // The readable bytes as a vector, leaving this buffer empty; no copy when nothing
  // was consumed.
  [[nodiscard]] std::vector<std::uint8_t> takeReadableBytes();

private:
  std::vector<std::uint8_t> storage_;
  std::size_t reader_ = 0;
  std::size_t writer_ = 0;
};

} // namespace velmora::platform
