#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::dns {

// Bytes of one message, or of an output buffer being written.
using Bytes = std::vector<std::uint8_t>;

// The QR bit: query (0) or response (1).
enum class MessageType : std::uint8_t { query, response };

// The decoder's error. Encoding reuses the same cases for values that do not fit the wire
// (see serialize in Message.h), so a caller has a single error type to report.
enum class DecodeError : std::uint8_t {
  invalidMessageSize,   // shorter than the 12-byte header; a TCP frame shorter than its prefix says
  invalidLabelSize,     // a label or TXT string promises more bytes than remain
  invalidLabelOffset,   // a pointer not strictly back; a name without its terminating zero byte
  unicodeDecodingError, // label or TXT string bytes that are not UTF-8
  invalidIntegerSize,   // fewer bytes remain than a 1-, 2- or 4-byte field needs
  invalidIPAddress,     // A RDATA not 4 bytes, AAAA RDATA not 16
  invalidDataSize,      // RDLENGTH beyond the buffer; SRV/SOA fields not ending at RDLENGTH
};

// The case name, e.g. "invalidLabelOffset".
[[nodiscard]] std::string_view toString(DecodeError error) noexcept;

// The mnemonic of a record type ("A", "AAAA", "*", ...), "Unknown" for other values. It looks
// at the number only, so a class of 1 renders as "A" as well.
[[nodiscard]] std::string_view debugDescription(std::uint16_t value) noexcept;

namespace opcode {
inline constexpr std::uint8_t query = 0;
inline constexpr std::uint8_t inverseQuery = 1;
inline constexpr std::uint8_t statusRequest = 2;
inline constexpr std::uint8_t notify = 4;
inline constexpr std::uint8_t update = 5;
} // namespace opcode

namespace rcode {
inline constexpr std::uint8_t noError = 0;
inline constexpr std::uint8_t formatError = 1;
inline constexpr std::uint8_t serverFailure = 2;
inline constexpr std::uint8_t nonExistentDomain = 3;
inline constexpr std::uint8_t notImplemented = 4;
inline constexpr std::uint8_t queryRefused = 5;
inline constexpr std::uint8_t nameExistsWhenItShouldNot = 6;
inline constexpr std::uint8_t rrSetExistsWhenItShouldNot = 7;
inline constexpr std::uint8_t rrSetThatShouldExistDoestNot = 8;
inline constexpr std::uint8_t serverNotAuthoritativeForZone = 9;
inline constexpr std::uint8_t nameNotContainedInZone = 10;
} // namespace rcode

namespace recordClass {
inline constexpr std::uint16_t internet = 1;
inline constexpr std::uint16_t chaos = 3;
inline constexpr std::uint16_t hesiod = 4;
inline constexpr std::uint16_t none = 254;
inline constexpr std::uint16_t any = 255;
} // namespace recordClass

namespace recordType {
inline constexpr std::uint16_t host = 1;
inline constexpr std::uint16_t nameServer = 2;
inline constexpr std::uint16_t alias = 5;
inline constexpr std::uint16_t startOfAuthority = 6;
inline constexpr std::uint16_t pointer = 12;
inline constexpr std::uint16_t mailExchange = 15;
inline constexpr std::uint16_t text = 16;
inline constexpr std::uint16_t host6 = 28;
inline constexpr std::uint16_t service = 33;
inline constexpr std::uint16_t incrementalZoneTransfer = 251;
inline constexpr std::uint16_t standardZoneTransfer = 252;
inline constexpr std::uint16_t all = 255;
} // namespace recordType

} // namespace velmora::dns
