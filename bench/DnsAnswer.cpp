/*
 * Builds by hand the framed reply for one query: it walks the first question's labels to find
 * where it ends, then copies the id and that question. It adds one fixed A record that points back
 * at the question's name, or else writes a bare FORMERR header.
 */
#include "bench/DnsAnswer.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace velmora::bench {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint32_t answerTtl = 3600;
constexpr std::array<std::uint8_t, 4> answerAddress{192, 0, 2, 1};

// Offset just past the first question, or 0 when there is none that fits.
std::size_t questionEnd(std::span<const std::uint8_t> query) {
  if (query.size() < headerSize || (query[4] == 0 && query[5] == 0)) {
    return 0;
  }
  std::size_t offset = headerSize;
  while (offset < query.size()) {
    const std::uint8_t length = query[offset];
    if (length == 0) {
      const std::size_t end = offset + 1 + 4;
      return end <= query.size() ? end : 0;
    }
    // Compression pointers are not followed, so a question using one counts as missing.
    if (length >= 0xC0) {
      return 0;
    }
    offset += std::size_t{length} + 1;
  }
  return 0;
}

void putU16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

void appendAnswer(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out) {
  const std::size_t lengthAt = out.size();
  putU16(out, 0);
  const auto id = query.first(std::min<std::size_t>(2, query.size()));
  out.insert(out.end(), id.begin(), id.end());
  // Pads the id to two bytes when the query is shorter, so the flags always start at lengthAt + 4.
  out.resize(lengthAt + 4, 0);
  const std::size_t end = questionEnd(query);
  const unsigned recursionDesired = query.size() > 2 ? (query[2] & 0x01U) : 0;
  if (end == 0) {
    putU16(out, 0x8001U | recursionDesired << 8); // FORMERR
    out.resize(out.size() + 8, 0);
  } else {
    putU16(out, 0x8180U | recursionDesired << 8);
    putU16(out, 1); // QDCOUNT
    putU16(out, 1); // ANCOUNT
    putU16(out, 0);
    putU16(out, 0);
    const auto question = query.subspan(headerSize, end - headerSize);
    out.insert(out.end(), question.begin(), question.end());
    putU16(out, 0xC00C); // owner: pointer to the question's name
    putU16(out, 1);      // TYPE A
    putU16(out, 1);      // CLASS IN
    putU16(out, answerTtl >> 16);
    putU16(out, answerTtl & 0xFFFFU);
    putU16(out, answerAddress.size());
    out.insert(out.end(), answerAddress.begin(), answerAddress.end());
  }
  // Patched last, once the size is known: the 33-byte query above gives 12 + 21 + 16 = 49 bytes,
  // and a FORMERR gives 12.
  const std::size_t length = out.size() - lengthAt - 2;
  out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
  out[lengthAt + 1] = static_cast<std::uint8_t>(length);
}

} // namespace velmora::bench
