/*
 * Encodes and decodes the resource records of a message. Every kind is written as a shared header
 * (name, type, class, TTL) from serializeHeader, followed by its data. Kinds whose data holds
 * names or strings go through serializePatchedData, which writes a zero RDLENGTH and fills it in
 * once the data length is known. Decoding reads the header and RDLENGTH and picks a reader by
 * type; unknown types keep their bytes as a raw Record. The result reaches a sink only when
 * reading ended exactly at RDLENGTH, so one readRecord serves both the single-record and the
 * section-appending deserializeRecord. The free accessors reach the fields all kinds share through
 * std::visit.
 */
#include "dnsProxy/dns/Records.h"

#include "dnsProxy/dns/DataExtensions.h"
#include "dnsProxy/dns/Utf8.h"
#include "dnsProxy/dns/WireClass.h"

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::dns {
namespace {

// RDLENGTH is 16 bits wide, so no record's data can exceed 65,535 bytes.
constexpr std::size_t maxDataSize = std::numeric_limits<std::uint16_t>::max();
// A character-string's length is a single byte.
constexpr std::size_t maxCharacterStringSize = 255;

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// NAME, TYPE, CLASS and TTL, common to every kind. A class that needs bit 15 would read back
// as `unique`, so it is refused.
template <typename Kind>
Result<void> serializeHeader(const Kind& record, std::uint16_t type, Bytes& onto, Labels& labels) {
  // The class is checked first, so this refusal leaves onto untouched; a name failure after it may
  // leave part of the name written.
  const auto cls = wireClass(record.unique, record.internetClass);
  if (!cls) {
    return cls.error();
  }
  if (auto written = serializeName(record.name, onto, labels); !written) {
    return written;
  }
  // TYPE, CLASS and TTL are written big-endian: a TTL of 3600 (0x00000E10) becomes 00 00 0E 10.
  const std::uint8_t fixed[] = {
      static_cast<std::uint8_t>(type >> 8),        static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(*cls >> 8),        static_cast<std::uint8_t>(*cls),
      static_cast<std::uint8_t>(record.ttl >> 24), static_cast<std::uint8_t>(record.ttl >> 16),
      static_cast<std::uint8_t>(record.ttl >> 8),  static_cast<std::uint8_t>(record.ttl)};
  appendBytes(onto, fixed);
  return {};
}

// RDLENGTH placeholder, then the fields written by `writeData`, then RDLENGTH patched to
// what they took.
template <typename WriteData> Result<void> serializePatchedData(Bytes& onto, WriteData writeData) {
  // An offset rather than a pointer, since writeData may grow onto and move its storage.
  const std::size_t lengthAt = onto.size();
  appendU16(onto, 0);
  if (auto written = writeData(); !written) {
    return written;
  }
  // The 2 skips the placeholder itself. Example: a service record whose three 16-bit fields take 6
  // bytes and whose server name takes 12 gives length 18, written as 0x0012.
  const std::size_t length = onto.size() - lengthAt - 2;
  // Checked only after writing, since compression decides the size; the bytes already appended
  // stay in onto.
  if (length > maxDataSize) {
    return DecodeError::invalidDataSize;
  }
  writeU16At(onto, lengthAt, static_cast<std::uint16_t>(length));
  return {};
}

// One TXT character-string: a length byte, so at most 255 bytes (none is fine).
Result<void> appendCharacterString(Bytes& onto, std::initializer_list<std::string_view> parts) {
  // Every part is checked before any byte is written, so a refused string adds nothing to onto.
  std::size_t size = 0;
  for (const std::string_view part : parts) {
    if (!isValidUtf8(part)) {
      return DecodeError::unicodeDecodingError;
    }
    size += part.size();
  }
  // The limit applies to all parts together: key "a", "=" and a 254-byte value make 256 bytes and
  // are refused.
  if (size > maxCharacterStringSize) {
    return DecodeError::invalidLabelSize;
  }
  appendU8(onto, static_cast<std::uint8_t>(size));
  for (const std::string_view part : parts) {
    appendBytes(onto, asBytes(part));
  }
  return {};
}

struct RecordHeader {
  std::string name;
  std::uint16_t type = 0;
  bool unique = false;
  std::uint16_t internetClass = 0;
  std::uint32_t ttl = 0;
};

// header is assigned only once all four fields have been read; on failure it keeps its earlier
// values.
Result<void> readHeader(ByteReader& reader, RecordHeader& header) {
  auto name = deserializeName(reader);
  if (!name) {
    return name.error();
  }
  const auto type = reader.readU16();
  if (!type) {
    return type.error();
  }
  const auto cls = reader.readU16();
  if (!cls) {
    return cls.error();
  }
  const auto ttl = reader.readU32();
  if (!ttl) {
    return ttl.error();
  }
  header = RecordHeader{std::move(*name), *type, uniqueOf(*cls), internetClassOf(*cls), *ttl};
  return {};
}

template <typename Address>
Result<HostRecord<Address>> readHost(ByteReader& reader, RecordHeader& header,
                                     std::uint16_t length) {
  // All RDLENGTH bytes are taken; whether they form an address is left to
  // Address::fromNetworkBytes, and an empty result becomes invalidIPAddress.
  const auto data = reader.readBytes(length, DecodeError::invalidDataSize);
  if (!data) {
    return data.error();
  }
  const auto ip = Address::fromNetworkBytes(*data);
  if (!ip) {
    return DecodeError::invalidIPAddress;
  }
  // header.name is moved out; the caller reads no more of header after this.
  return HostRecord<Address>{std::move(header.name), header.unique, header.internetClass,
                             header.ttl, *ip};
}

// CNAME and PTR.
template <typename Kind> Result<Kind> readNameTarget(ByteReader& reader, RecordHeader& header) {
  // RDLENGTH is not passed here: the name ends where deserializeName stops, and deliver then
  // checks that this is dataEnd.
  auto target = deserializeName(reader);
  if (!target) {
    return target.error();
  }
  return Kind{std::move(header.name), header.unique, header.internetClass, header.ttl,
              std::move(*target)};
}

Result<ServiceRecord> readService(ByteReader& reader, RecordHeader& header) {
  // Priority, weight and port, 16 bits each, precede the server name, so the name starts 6 bytes
  // into the data.
  const auto priority = reader.readU16();
  if (!priority) {
    return priority.error();
  }
  const auto weight = reader.readU16();
  if (!weight) {
    return weight.error();
  }
  const auto port = reader.readU16();
  if (!port) {
    return port.error();
  }
  auto server = deserializeName(reader);
  if (!server) {
    return server.error();
  }
  return ServiceRecord{std::move(header.name),
                       header.unique,
                       header.internetClass,
                       header.ttl,
                       *priority,
                       *weight,
                       *port,
                       std::move(*server)};
}

Result<StartOfAuthorityRecord> readStartOfAuthority(ByteReader& reader, RecordHeader& header) {
  auto mname = deserializeName(reader);
  if (!mname) {
    return mname.error();
  }
  auto rname = deserializeName(reader);
  if (!rname) {
    return rname.error();
  }
  const auto serial = reader.readU32();
  if (!serial) {
    return serial.error();
  }
  // Refresh, retry and expire are read as signed 32-bit values; serialize converts them back to
  // the same bit pattern.
  const auto refresh = reader.readI32();
  if (!refresh) {
    return refresh.error();
  }
  const auto retry = reader.readI32();
  if (!retry) {
    return retry.error();
  }
  const auto expire = reader.readI32();
  if (!expire) {
    return expire.error();
  }
  const auto minimum = reader.readU32();
  if (!minimum) {
    return minimum.error();
  }
  return StartOfAuthorityRecord{std::move(header.name),
                                header.unique,
                                header.internetClass,
                                header.ttl,
                                std::move(*mname),
                                std::move(*rname),
                                *serial,
                                *refresh,
                                *retry,
                                *expire,
                                *minimum};
}

// Character-strings up to `dataEnd`. An empty string is a value like any other.
Result<TextRecord> readText(ByteReader& reader, RecordHeader& header, std::size_t dataEnd) {
  // The two empty braces start values and attributes empty; a record with RDLENGTH 0 skips the
  // loop and decodes to exactly that.
  TextRecord record{
      std::move(header.name), header.unique, header.internetClass, header.ttl, {}, {}};
  // A string may run past dataEnd; the loop then stops and deliver refuses the record. Example:
  // RDLENGTH 5 holding 02 "ab" then 03 "xyz" reads the second string up to position 7 of the data,
  // not 5.
  while (reader.position() < dataEnd) {
    const auto size = reader.readU8();
    if (!size) {
      return size.error();
    }
    const auto bytes = reader.readBytes(*size, DecodeError::invalidLabelSize);
    if (!bytes) {
      return bytes.error();
    }
    if (!isValidUtf8(*bytes)) {
      return DecodeError::unicodeDecodingError;
    }
    const std::string_view text = asText(*bytes);
    // The text splits at its first '=': "a=b=c" becomes key "a" with value "b=c", and text without
    // '=' becomes a plain value. A repeated key keeps the later value.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      record.values.emplace_back(text);
    } else {
      record.attributes.insert_or_assign(std::string(text.substr(0, equals)),
                                         std::string(text.substr(equals + 1)));
    }
  }
  return record;
}

Result<Record> readRaw(ByteReader& reader, RecordHeader& header, std::uint16_t length) {
  // Unknown types keep their data bytes unchanged, copied into the record.
  const auto data = reader.readBytes(length, DecodeError::invalidDataSize);
  if (!data) {
    return data.error();
  }
  return Record{std::move(header.name), header.type, header.internetClass,
                header.unique,          header.ttl,  Bytes(data->begin(), data->end())};
}

// Reads one record and hands the decoded kind to `sink`, only on success. Whatever the kind,
// its fields must end exactly where RDLENGTH says: a record that reads less or more would
// leave the next one to be read from the middle of this one (invalidDataSize).
template <typename Sink> Result<void> readRecord(ByteReader& reader, Sink& sink) {
  RecordHeader header;
  if (auto read = readHeader(reader, header); !read) {
    return read;
  }
  const auto length = reader.readU16();
  if (!length) {
    return length.error();
  }
  // Where the data must end, known before any of it is read.
  const std::size_t dataEnd = reader.position() + *length;
  const auto deliver = [&](auto kind) -> Result<void> {
    if (!kind) {
      return kind.error();
    }
    // The reader is moved to its end so nothing further is read from the misaligned position.
    if (reader.position() != dataEnd) {
      reader.moveToEnd();
      return DecodeError::invalidDataSize;
    }
    // Reached only on success, so the sink never sees a partial record.
    sink(std::move(*kind));
    return {};
  };
  // Each case reads the data its type defines; the raw reader takes exactly RDLENGTH bytes, so
  // unknown types always end at dataEnd.
  switch (header.type) {
  case recordType::host:
    return deliver(readHost<IPv4>(reader, header, *length));
  case recordType::host6:
    return deliver(readHost<IPv6>(reader, header, *length));
  case recordType::alias:
    return deliver(readNameTarget<AliasRecord>(reader, header));
  case recordType::pointer:
    return deliver(readNameTarget<PointerRecord>(reader, header));
  case recordType::service:
    return deliver(readService(reader, header));
  case recordType::startOfAuthority:
    return deliver(readStartOfAuthority(reader, header));
  case recordType::text:
    return deliver(readText(reader, header, dataEnd));
  default:
    return deliver(readRaw(reader, header, *length));
  }
}

} // namespace

// These accessors rely on every alternative of ResourceRecord having name, unique, internetClass
// and ttl; the non-const forms return references that write into the held record.
std::string& name(ResourceRecord& record) {
  return std::visit([](auto& kind) -> std::string& { return kind.name; }, record);
}
const std::string& name(const ResourceRecord& record) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.name; }, record);
}
bool& unique(ResourceRecord& record) {
  return std::visit([](auto& kind) -> bool& { return kind.unique; }, record);
}
bool unique(const ResourceRecord& record) {
  return std::visit([](const auto& kind) { return kind.unique; }, record);
}
std::uint16_t& internetClass(ResourceRecord& record) {
  return std::visit([](auto& kind) -> std::uint16_t& { return kind.internetClass; }, record);
}
std::uint16_t internetClass(const ResourceRecord& record) {
  return std::visit([](const auto& kind) { return kind.internetClass; }, record);
}
std::uint32_t& ttl(ResourceRecord& record) {
  return std::visit([](auto& kind) -> std::uint32_t& { return kind.ttl; }, record);
}
std::uint32_t ttl(const ResourceRecord& record) {
  return std::visit([](const auto& kind) { return kind.ttl; }, record);
}

// A raw record reports the type it was read or built with; every other kind has a fixed type.
std::uint16_t wireType(const ResourceRecord& record) {
  struct TypeOf {
    std::uint16_t operator()(const Record& raw) const { return raw.type; }
    std::uint16_t operator()(const HostRecord<IPv4>&) const { return recordType::host; }
    std::uint16_t operator()(const HostRecord<IPv6>&) const { return recordType::host6; }
    std::uint16_t operator()(const ServiceRecord&) const { return recordType::service; }
    std::uint16_t operator()(const TextRecord&) const { return recordType::text; }
    std::uint16_t operator()(const PointerRecord&) const { return recordType::pointer; }
    std::uint16_t operator()(const AliasRecord&) const { return recordType::alias; }
    std::uint16_t operator()(const StartOfAuthorityRecord&) const {
      return recordType::startOfAuthority;
    }
  };
  return std::visit(TypeOf{}, record);
}

Result<void> serialize(const ResourceRecord& record, Bytes& onto, Labels& labels) {
  // std::visit calls the serialize overload for the held kind.
  return std::visit([&](const auto& kind) { return serialize(kind, onto, labels); }, record);
}

Result<void> serialize(const Record& record, Bytes& onto, Labels& labels) {
  // Checked before the header is written, so this refusal leaves onto untouched.
  if (record.data.size() > maxDataSize) {
    return DecodeError::invalidDataSize;
  }
  if (auto written = serializeHeader(record, record.type, onto, labels); !written) {
    return written;
  }
  // Copied as is: names inside are neither compressed nor recorded, pointers stay unaltered.
  appendU16(onto, static_cast<std::uint16_t>(record.data.size()));
  appendBytes(onto, record.data);
  return {};
}

Result<void> serialize(const HostRecord<IPv4>& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::host, onto, labels); !written) {
    return written;
  }
  // Address records have fixed-size data, so RDLENGTH is written directly without patching.
  appendU16(onto, IPv4::size);
  appendBytes(onto, record.ip.bytes());
  return {};
}

Result<void> serialize(const HostRecord<IPv6>& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::host6, onto, labels); !written) {
    return written;
  }
  appendU16(onto, IPv6::size);
  appendBytes(onto, record.ip.bytes());
  return {};
}

Result<void> serialize(const ServiceRecord& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::service, onto, labels); !written) {
    return written;
  }
  // The server name's encoded size depends on compression, so RDLENGTH is patched afterwards.
  return serializePatchedData(onto, [&]() -> Result<void> {
    appendU16(onto, record.priority);
    appendU16(onto, record.weight);
    appendU16(onto, record.port);
    return serializeName(record.server, onto, labels);
  });
}

Result<void> serialize(const TextRecord& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::text, onto, labels); !written) {
    return written;
  }
  // The plain values follow the attributes, so a decode and encode keeps both.
  return serializePatchedData(onto, [&]() -> Result<void> {
    // Each attribute is one character-string made of key, "=" and value, in the map's iteration
    // order.
    for (const auto& [key, value] : record.attributes) {
      if (auto written = appendCharacterString(onto, {key, "=", value}); !written) {
        return written;
      }
    }
    for (const std::string& value : record.values) {
      if (auto written = appendCharacterString(onto, {value}); !written) {
        return written;
      }
    }
    return {};
  });
}

Result<void> serialize(const PointerRecord& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::pointer, onto, labels); !written) {
    return written;
  }
  // The destination may compress against earlier names, so its size is known only after writing.
  return serializePatchedData(onto,
                              [&] { return serializeName(record.destination, onto, labels); });
}

Result<void> serialize(const AliasRecord& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::alias, onto, labels); !written) {
    return written;
  }
  return serializePatchedData(onto,
                              [&] { return serializeName(record.canonicalName, onto, labels); });
}

Result<void> serialize(const StartOfAuthorityRecord& record, Bytes& onto, Labels& labels) {
  if (auto written = serializeHeader(record, recordType::startOfAuthority, onto, labels);
      !written) {
    return written;
  }
  return serializePatchedData(onto, [&]() -> Result<void> {
    // mname and rname are written in that order, and each may end in a pointer to earlier names.
    if (auto written = serializeName(record.mname, onto, labels); !written) {
      return written;
    }
    if (auto written = serializeName(record.rname, onto, labels); !written) {
      return written;
    }
    appendU32(onto, record.serial);
    // The signed fields are converted to unsigned, which keeps their bits: -1 is written as FF FF
    // FF FF.
    appendU32(onto, static_cast<std::uint32_t>(record.refresh));
    appendU32(onto, static_cast<std::uint32_t>(record.retry));
    appendU32(onto, static_cast<std::uint32_t>(record.expire));
    appendU32(onto, record.minimum);
    return {};
  });
}

Result<ResourceRecord> deserializeRecord(ByteReader& reader) {
  // Set only by the sink, which readRecord calls only on success, so *record below always holds a
  // value.
  std::optional<ResourceRecord> record;
  auto sink = [&](auto&& kind) { record.emplace(std::forward<decltype(kind)>(kind)); };
  if (auto read = readRecord(reader, sink); !read) {
    return read.error();
  }
  return std::move(*record);
}

Result<void> deserializeRecord(ByteReader& reader, std::vector<ResourceRecord>& section) {
  // Built straight into the section: the hot path moves each record once.
  auto sink = [&](auto&& kind) { section.emplace_back(std::forward<decltype(kind)>(kind)); };
  // Each decoded kind goes straight into the section through the sink; on failure nothing is
  // appended.
  return readRecord(reader, sink);
}

} // namespace velmora::dns
