#include "platform/linux/RefusedAnswer.h"

#include <cstddef>

namespace velmora::platform {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint8_t rcodeRefused = 5;

// End of the one question that starts at offset 12: a name of plain labels (no pointer,
// RFC 1035 limits) then QTYPE and QCLASS; absent when it does not fit the datagram.
std::optional<std::size_t> endOfQuestion(std::span<const std::uint8_t> query) {
  std::size_t offset = headerSize;
  std::size_t nameLength = 0;
  for (;;) {
    if (offset >= query.size()) {
      return std::nullopt;
    }
    const std::uint8_t length = query[offset];
    if (length == 0) {
      break;
    }
    if (length > 63) {
      return std::nullopt;
    }
    nameLength += length + 1u;
    if (nameLength > 255) {
      return std::nullopt;
    }
    offset += length + 1u;
  }
  const std::size_t end = offset + 1 + 4;
  if (end > query.size()) {
    return std::nullopt;
  }
  return end;
}

} // namespace

std::optional<std::vector<std::uint8_t>> makeRefusedAnswer(std::span<const std::uint8_t> query) {
  if (query.size() < headerSize || (query[2] & 0x80) != 0) {
    return std::nullopt;
  }
  const bool oneQuestion = query[4] == 0 && query[5] == 1;
  const std::optional<std::size_t> questionEnd = oneQuestion ? endOfQuestion(query) : std::nullopt;
  std::vector<std::uint8_t> answer(
      query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd.value_or(headerSize)));
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)); // QR; opcode and RD kept
  answer[3] = rcodeRefused;
  answer[4] = 0;
  answer[5] = questionEnd ? 1 : 0;
  for (std::size_t i = 6; i < headerSize; ++i) {
    answer[i] = 0;
  }
  return answer;
}

} // namespace velmora::platform
