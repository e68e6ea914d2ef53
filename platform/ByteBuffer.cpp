/*
 * Holds a byte vector with reader and writer indexes. Writes go through prepareWrite/commitWrite,
 * and reads advance the reader. Consumed space is reclaimed by resetting, compacting or taking the
 * bytes out.
 */
#include "platform/ByteBuffer.h"

#include <algorithm>
#include <cstring>

namespace velmora::platform {

ByteBuffer::ByteBuffer(std::size_t capacity) : storage_(capacity) {}

std::span<const std::uint8_t> ByteBuffer::readableSpan() const noexcept {
  return std::span<const std::uint8_t>(storage_).subspan(reader_, writer_ - reader_);
}

void ByteBuffer::writeBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  // prepareWrite may reallocate storage, which is why the source must not point into this buffer.
  auto room = prepareWrite(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commitWrite(bytes.size());
}

void ByteBuffer::writeUInt16(std::uint16_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value & 0xFF)};
  writeBytes(bytes);
}

std::span<std::uint8_t> ByteBuffer::prepareWrite(std::size_t size) {
  if (reader_ == writer_) {
    // Everything was consumed: start over at the front instead of growing.
    reader_ = writer_ = 0;
  }
  if (storage_.size() - writer_ < size) {
    // For example, with capacity 8, writer at 6 and 5 bytes needed, this grows to max(11, 16) =
    // 16.
    storage_.resize(std::max(writer_ + size, storage_.size() * 2));
  }
  return std::span<std::uint8_t>(storage_).subspan(writer_, size);
}

void ByteBuffer::commitWrite(std::size_t size) {
  // Clamped so a commit larger than what was prepared cannot move the writer past the storage.
  writer_ = std::min(writer_ + size, storage_.size());
}

std::optional<std::uint16_t> ByteBuffer::readUInt16() {
  if (readableBytes() < 2) {
    return std::nullopt;
  }
  // Big-endian: the bytes 0x01 0x02 give 258.
  const auto value = static_cast<std::uint16_t>((storage_[reader_] << 8) | storage_[reader_ + 1]);
  reader_ += 2;
  return value;
}

std::optional<std::vector<std::uint8_t>> ByteBuffer::readBytes(std::size_t size) {
  if (readableBytes() < size) {
    return std::nullopt;
  }
  const auto first = storage_.begin() + static_cast<std::ptrdiff_t>(reader_);
  std::vector<std::uint8_t> bytes(first, first + static_cast<std::ptrdiff_t>(size));
  reader_ += size;
  return bytes;
}

bool ByteBuffer::skipBytes(std::size_t size) noexcept {
  if (readableBytes() < size) {
    return false;
  }
  reader_ += size;
  return true;
}

void ByteBuffer::discardReadBytes() noexcept {
  if (reader_ == 0) {
    return;
  }
  const auto readable = readableBytes();
  if (readable > 0) {
    // memmove, because the source and destination ranges may overlap.
    std::memmove(storage_.data(), storage_.data() + reader_, readable);
  }
  reader_ = 0;
  writer_ = readable;
}

std::vector<std::uint8_t> ByteBuffer::takeReadableBytes() {
  std::vector<std::uint8_t> bytes;
  if (reader_ == 0) {
    // With nothing consumed, the storage itself is handed over without a copy; the buffer keeps no
    // capacity afterwards.
    storage_.resize(writer_);
    bytes.swap(storage_);
  } else {
    bytes.assign(storage_.begin() + static_cast<std::ptrdiff_t>(reader_),
                 storage_.begin() + static_cast<std::ptrdiff_t>(writer_));
  }
  reader_ = writer_ = 0;
  return bytes;
}

} // namespace velmora::platform
