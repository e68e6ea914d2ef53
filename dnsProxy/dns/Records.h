#pragma once

#include "dnsProxy/dns/Bytes.h"
#include "dnsProxy/dns/IP.h"
#include "dnsProxy/dns/NameCodec.h"
#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::dns {

// Record kinds. In each, `unique` is bit 15 of the wire CLASS and `internetClass` bits 0-14.

// Any type without a kind of its own (NS, MX, OPT, ...): RDATA kept as raw bytes.
struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t internetClass = 0;
  bool unique = false;
  std::uint32_t ttl = 0;
  Bytes data;
};

// A (type 1) for an IPv4, AAAA (type 28) for an IPv6. Equal when the names are.
template <IP Address> struct HostRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  Address ip;

  friend bool operator==(const HostRecord& a, const HostRecord& b) { return a.name == b.name; }
};

// SRV (type 33). Equal when the names are.
struct ServiceRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string server;

  friend bool operator==(const ServiceRecord& a, const ServiceRecord& b) {
    return a.name == b.name;
  }
};

// TXT (type 16): strings "key=value" (split at the first "=") go to `attributes`, others
// (empty ones included) to `values`. Encoding writes the attributes, then the values.
struct TextRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> values;
};

// PTR (type 12). Equal when names and destinations are.
struct PointerRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  std::string destination;

  friend bool operator==(const PointerRecord& a, const PointerRecord& b) {
    return a.name == b.name && a.destination == b.destination;
  }
};

// CNAME (type 5).
struct AliasRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  std::string canonicalName;
};

// SOA (type 6).
struct StartOfAuthorityRecord {
  std::string name;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
  std::string mname;
  std::string rname;
  std::uint32_t serial = 0;
  std::int32_t refresh = 0;
  std::int32_t retry = 0;
  std::int32_t expire = 0;
  std::uint32_t minimum = 0;
};

// A record of any kind, held by value (no allocation per record beyond its own fields).
using ResourceRecord = std::variant<Record, HostRecord<IPv4>, HostRecord<IPv6>, ServiceRecord,
                                    TextRecord, PointerRecord, AliasRecord, StartOfAuthorityRecord>;

// The operations every kind shares, read and write.
[[nodiscard]] std::string& name(ResourceRecord& record);
[[nodiscard]] const std::string& name(const ResourceRecord& record);
[[nodiscard]] bool& unique(ResourceRecord& record);
[[nodiscard]] bool unique(const ResourceRecord& record);
[[nodiscard]] std::uint16_t& internetClass(ResourceRecord& record);
[[nodiscard]] std::uint16_t internetClass(const ResourceRecord& record);
[[nodiscard]] std::uint32_t& ttl(ResourceRecord& record);
[[nodiscard]] std::uint32_t ttl(const ResourceRecord& record);

// The TYPE a record is written with: the kind's own, or a raw Record's `type`.
[[nodiscard]] std::uint16_t wireType(const ResourceRecord& record);

// Appends one record: NAME, TYPE, CLASS (bit 15 from `unique`), TTL, RDLENGTH, RDATA. Names
// (the owner, and those inside SRV, PTR, CNAME, SOA data) compress against `labels`; a raw
// Record's data is copied unchanged. Refuses, leaving `onto` partly written, what the wire
// cannot hold: a name serializeName refuses; an internetClass over 0x7FFF, whose bit 15 would
// read back as `unique` (invalidIntegerSize); a TXT string (key "=" value, or a value) that
// is empty or over 255 bytes (invalidLabelSize), or not UTF-8 (unicodeDecodingError); RDATA
// over 65,535 bytes (invalidDataSize).
[[nodiscard]] Result<void> serialize(const ResourceRecord& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const Record& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const HostRecord<IPv4>& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const HostRecord<IPv6>& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const ServiceRecord& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const TextRecord& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const PointerRecord& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const AliasRecord& record, Bytes& onto, Labels& labels);
[[nodiscard]] Result<void> serialize(const StartOfAuthorityRecord& record, Bytes& onto,
                                     Labels& labels);

// Decodes the record at the reader's position (kind chosen by TYPE) and moves past it. Fails
// with the DecodeError of the first field that does not decode, and with invalidDataSize when
// the fields do not end exactly RDLENGTH bytes after it.
[[nodiscard]] Result<ResourceRecord> deserializeRecord(ByteReader& reader);
// As above, appending the record to `section`; nothing is appended on failure.
[[nodiscard]] Result<void> deserializeRecord(ByteReader& reader,
                                             std::vector<ResourceRecord>& section);

} // namespace velmora::dns

template <velmora::dns::IP Address> struct std::hash<velmora::dns::HostRecord<Address>> {
  std::size_t operator()(const velmora::dns::HostRecord<Address>& record) const noexcept {
    return std::hash<std::string>{}(record.name);
  }
};

template <> struct std::hash<velmora::dns::ServiceRecord> {
  std::size_t operator()(const velmora::dns::ServiceRecord& record) const noexcept {
    return std::hash<std::string>{}(record.name);
  }
};

template <> struct std::hash<velmora::dns::PointerRecord> {
  std::size_t operator()(const velmora::dns::PointerRecord& record) const noexcept {
    return std::hash<std::string>{}(record.destination);
  }
};
