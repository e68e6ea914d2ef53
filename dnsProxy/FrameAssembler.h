#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::proxy {

// Splits a DNS-over-TCP byte stream (RFC 1035 section 4.2.2: a 2-byte big-endian length,
// then that many bytes) into messages, one step at a time. It holds only the phase; the
// caller keeps the bytes and drops what each step reports as consumed. There is no bad
// input: every length, 0 included, frames a message.
class FrameAssembler {
public:
  enum class Status : std::uint8_t {
    awaitingPrefix, // fewer than 2 prefix bytes; nothing consumed
    prefixReceived, // the prefix was consumed; step again for the body
    awaitingBody,   // the body is not complete yet; nothing consumed
    frameComplete,  // `frame` is one whole message, consumed
  };

  struct Step {
    Status status;
    std::size_t consumed;                // bytes to drop from the front of `readable`
    std::span<const std::uint8_t> frame; // the message, for frameComplete; points into `readable`
  };

  // One step over the bytes not consumed yet.
  [[nodiscard]] Step step(std::span<const std::uint8_t> readable) noexcept;

  // The body length of the message under way, once its prefix has been consumed.
  [[nodiscard]] std::optional<std::uint16_t> expectedLength() const noexcept {
    return expectedLength_;
  }

private:
  std::optional<std::uint16_t> expectedLength_;
};

} // namespace velmora::proxy
