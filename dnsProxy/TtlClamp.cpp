/*
 * Caps the TTLs of a DNS message in place by skipping the header and questions, then stepping over
 * each answer, authority and additional record by its name and RDLENGTH.
 */
#include "dnsProxy/TtlClamp.h"

#include "dnsProxy/dns/Wire.h"

namespace velmora::proxy {
namespace {

constexpr std::uint16_t optType = 41;

} // namespace

void clampTTL(std::span<std::uint8_t> in, std::uint32_t maxTTL) noexcept {
  using dns::readU16At;
  const std::size_t size = in.size();
  if (size <= dns::headerSize) {
    return;
  }
  // Summed as size_t, so three counts of 65535 give 196605 without wrapping.
  const std::size_t records = std::size_t{readU16At(in, 6)} + std::size_t{readU16At(in, 8)} +
                              std::size_t{readU16At(in, 10)};
  if (records == 0) {
    return;
  }
  std::size_t position = dns::headerSize;
  for (std::uint16_t question = readU16At(in, 4); question > 0; --question) {
    const auto nameEnd = dns::skipName(in, position);
    if (!nameEnd || size - *nameEnd < 4) { // QTYPE, QCLASS
      return;
    }
    position = *nameEnd + 4;
  }
  for (std::size_t record = 0; record < records; ++record) {
    const auto fields = dns::skipName(in, position); // TYPE CLASS TTL RDLENGTH
    // `fields` is the offset just past the owner name; TYPE, CLASS, TTL and RDLENGTH take 10
    // bytes.
    if (!fields || size - *fields < 10) {
      return;
    }
    // RFC 6891: an OPT record's TTL field holds the extended rcode, version and DO bit.
    if (readU16At(in, *fields) != optType && dns::readU32At(in, *fields + 4) > maxTTL) {
      dns::writeU32At(in, *fields + 4, maxTTL);
    }
    // The RDLENGTH at bytes 8 and 9 past the name skips the record data to the next record.
    position = *fields + 10 + readU16At(in, *fields + 8);
  }
}

} // namespace velmora::proxy
