#include "dnsProxy/QueryTagging.h"

#include "dnsProxy/dns/Wire.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace velmora::proxy {
namespace {

using dns::headerSize;
using dns::readU16At;

constexpr std::uint16_t optType = 41;
// Z, AD and CD: the codec's model holds none of them, so re-encoding writes them as 0.
constexpr std::uint8_t unheldFlagBits = 0x70; // in the flags' low byte
constexpr std::uint8_t maxPlainLabelSize = 63;
// The most a 2-byte length prefix can announce.
constexpr std::size_t maxFramedSize = 0xFFFF;

// Letters, digits, '-' and '_': a label the codec decodes to text and writes back unchanged
// (no dot to split it, nothing that is not UTF-8), which cannot match the token record's
// "<Root>" when names are compressed.
bool isPlainLabelByte(std::uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
}

// The end of a question name of plain labels starting at `at`, past its root byte; absent
// for a pointer, an unusual label or a name that runs off the end.
std::optional<std::size_t> plainNameEnd(std::span<const std::uint8_t> bytes, std::size_t at) {
  const dns::NameWalk walk = dns::walkName(bytes, at, [](std::span<const std::uint8_t> label) {
    return label.size() <= maxPlainLabelSize &&
           std::all_of(label.begin(), label.end(),
                       [](std::uint8_t byte) { return isPlainLabelByte(byte); });
  });
  if (walk.ending != dns::NameEnding::root) {
    return std::nullopt;
  }
  return walk.next;
}

// True when an OPT record at the root, RDATA included, starts at `at` and fits.
bool isCompleteRootOpt(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Name (1), type (2), class (2), TTL (4), RDLENGTH (2).
  constexpr std::size_t fixedSize = 11;
  if (bytes.size() - at < fixedSize || bytes[at] != 0 || readU16At(bytes, at + 1) != optType) {
    return false;
  }
  const std::size_t dataLength = readU16At(bytes, at + 9);
  return bytes.size() - at - fixedSize >= dataLength;
}

// Owner "<Root>" as one label, type 65517, class IN, TTL 0, RDLENGTH 4, then the token.
std::array<std::uint8_t, 22> tokenRecordBytes(std::uint32_t token) {
  std::array<std::uint8_t, 22> record{6,    '<', 'R', 'o', 'o', 't', '>', 0, 0xFF,
                                      0xED, 0,   1,   0,   0,   0,   0,   0, 4};
  dns::writeU32At(record, 18, token);
  return record;
}

} // namespace

std::optional<std::vector<std::uint8_t>> tagCommonQueryFrame(std::span<const std::uint8_t> query,
                                                             std::uint32_t token) {
  if (query.size() < headerSize || readU16At(query, 4) != 1 || readU16At(query, 6) != 0 ||
      readU16At(query, 8) != 0) {
    return std::nullopt;
  }
  const std::uint16_t additionalCount = readU16At(query, 10);
  const auto nameEnd = plainNameEnd(query, headerSize);
  // QTYPE and QCLASS follow the name.
  if (!nameEnd || query.size() - *nameEnd < 4) {
    return std::nullopt;
  }
  const std::size_t questionEnd = *nameEnd + 4;
  if (additionalCount > 1 || (additionalCount == 1 && !isCompleteRootOpt(query, questionEnd))) {
    return std::nullopt;
  }

  const auto record = tokenRecordBytes(token);
  const std::size_t length = questionEnd + record.size();
  if (length > maxFramedSize) {
    return std::nullopt; // the codec path reports what cannot be framed
  }
  // The length prefix, the query up to its question, then the token record.
  std::vector<std::uint8_t> frame(2 + length);
  dns::writeU16At(frame, 0, static_cast<std::uint16_t>(length));
  const auto message = std::span(frame).subspan(2);
  std::copy_n(query.begin(), questionEnd, message.begin());
  std::copy(record.begin(), record.end(),
            message.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  message[3] = static_cast<std::uint8_t>(message[3] & ~unheldFlagBits);
  // The additional count becomes 1: the token record replaces whatever was there.
  dns::writeU16At(message, 10, 1);
  return frame;
}

} // namespace velmora::proxy
