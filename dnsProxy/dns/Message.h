#pragma once

#include "dnsProxy/dns/Records.h"
#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The DNS message codec. It holds no shared state: concurrent calls on separate values need no
// locking. Nothing in it throws; decoding and encoding fail by returning a DecodeError.
namespace velmora::dns {

// The most entries a section can hold, and the longest message a TCP frame can carry.
inline constexpr std::size_t maxSectionCount = 0xFFFF;
inline constexpr std::size_t maxTCPMessageSize = 0xFFFF;

// One entry of the question section. `unique` is bit 15 of QCLASS, `internetClass` bits 0-14;
// encoding puts `unique` back into bit 15.
struct Question {
  std::string name;
  std::uint16_t type = 0;
  bool unique = false;
  std::uint16_t internetClass = 0;
};

// A DNS message. The header bits Z, AD and CD are not held: decoding drops them, encoding
// writes 0.
struct Message {
  std::uint16_t id = 0;
  MessageType type = MessageType::query;
  std::uint8_t operationCode = 0; // 0-15
  bool authoritativeAnswer = false;
  bool truncation = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  std::uint8_t returnCode = 0; // 0-15
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additional;
};

// Decodes one message (no TCP prefix). Bytes after the last counted record are ignored.
// Fails with the first DecodeError met (invalidMessageSize under 12 bytes); never returns a
// partial message.
[[nodiscard]] Result<Message> deserialize(std::span<const std::uint8_t> bytes);

// Decodes the message of a TCP frame: a 2-byte big-endian length L, then L bytes; bytes after
// them are ignored. A frame under 2 bytes fails with invalidIntegerSize, one whose payload is
// shorter than L with invalidMessageSize; otherwise as deserialize.
[[nodiscard]] Result<Message> deserializeTCP(std::span<const std::uint8_t> frame);

// Encodes a message with fresh compression (offsets from its first byte). Never writes a field
// that disagrees with what follows it, so it refuses, rather than writes, a message the wire
// cannot hold: operationCode or returnCode over 15, a section over maxSectionCount entries, or
// a question's internetClass over 0x7FFF (invalidIntegerSize); a record or name that
// serialize / serializeName refuses (their errors). A decoded message always encodes, unless
// names it held compressed grow, written out again, past 65,535 bytes of a record's data
// (invalidDataSize; only crafted messages do that).
[[nodiscard]] Result<Bytes> serialize(const Message& message);

// The 2-byte big-endian length, then serialize's bytes. Also refuses a message over
// maxTCPMessageSize bytes (invalidMessageSize).
[[nodiscard]] Result<Bytes> serializeTCP(const Message& message);

// "DNS Request(id: 7, authoritativeAnswer: false, ..., additional: [])", or
// "DNS Response(id: 7, returnCode: 3, ...)" for a response; for people, not for parsing.
[[nodiscard]] std::string debugDescription(const Message& message);
[[nodiscard]] std::string debugDescription(const Question& question);
[[nodiscard]] std::string debugDescription(const ResourceRecord& record);

} // namespace velmora::dns
