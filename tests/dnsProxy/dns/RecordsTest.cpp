/*
 * Tests the resource-record layer. deserializeRecord turns wire bytes into the ResourceRecord
 * alternative chosen by TYPE (host, pointer, alias, service, SOA, text), or into a raw Record for
 * any other type, and serialize writes a record back. Most inputs are built by rootRecord, which
 * fixes the owner, class and TTL so that each case spells out only RDLENGTH and RDATA. Decode
 * tests check that decoding stops exactly at the end of RDLENGTH, where a following record would
 * be read. The reject tables pin one DecodeError to each malformed or truncated input, and the
 * encode tables do the same for records the wire format cannot hold.
 */
#include "dnsProxy/dns/Records.h"

#include <gtest/gtest.h>
#include <initializer_list>

namespace velmora::dns {
namespace {

// A record owned by the root name, class IN, TTL 60, of `type`, followed by `rest`
// (RDLENGTH and RDATA as each case writes them).
Bytes rootRecord(std::uint16_t type, std::initializer_list<std::uint8_t> rest) {
  // The fixed part is 9 bytes: 1 for the root name, 2 for TYPE, 2 for CLASS and 4 for TTL (0x3C is
  // 60).
  Bytes bytes;
  bytes.reserve(9 + rest.size());
  for (const std::uint8_t byte : {std::uint8_t{0x00},                     // NAME: root
                                  static_cast<std::uint8_t>(type >> 8),   // TYPE
                                  static_cast<std::uint8_t>(type & 0xFF), //
                                  std::uint8_t{0x00}, std::uint8_t{0x01}, // CLASS: IN
                                  std::uint8_t{0x00}, std::uint8_t{0x00}, // TTL: 60
                                  std::uint8_t{0x00}, std::uint8_t{0x3C}}) {
    bytes.push_back(byte);
  }
  bytes.insert(bytes.end(), rest);
  return bytes;
}

// EXPECT_TRUE records a failure without stopping, so whatever was written is still returned. A
// fresh Labels means nothing compresses against earlier records.
Bytes encode(const ResourceRecord& record) {
  Bytes out;
  Labels labels;
  EXPECT_TRUE(serialize(record, out, labels).ok());
  return out;
}

TEST(RecordDecode, HostRecordsDecodeAndEncodeBack) {
  // The whole record is 9 + 2 + 4 = 15 bytes, so the reader must end exactly at the buffer's end.
  const Bytes a = rootRecord(recordType::host, {0x00, 0x04,     // RDLENGTH 4
                                                192, 0, 2, 1}); // 192.0.2.1
  ByteReader reader(a);
  const auto record = deserializeRecord(reader);
  ASSERT_TRUE(record.ok()) << toString(record.error());
  // std::get throws if decoding chose another alternative, which fails the test with an exception.
  const auto& host = std::get<HostRecord<IPv4>>(*record);
  EXPECT_EQ(host.name, ".");
  EXPECT_EQ(host.ip.presentation(), "192.0.2.1");
  EXPECT_EQ(host.ttl, 60U);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(encode(*record), a);

  const Bytes aaaa = rootRecord(recordType::host6,
                                {0x00, 0x10, // RDLENGTH 16
                                 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
  ByteReader reader6(aaaa);
  const auto record6 = deserializeRecord(reader6);
  ASSERT_TRUE(record6.ok());
  EXPECT_EQ(std::get<HostRecord<IPv6>>(*record6).ip.presentation(), "2001:db8::53");
  EXPECT_EQ(encode(*record6), aaaa);
}

TEST(RecordDecode, ClassBitFifteenIsUnique) {
  // wire[3] is the high byte of CLASS. Setting it to 0x80 gives 0x8001: bit 15 becomes the unique
  // flag and the lower bits give class 1. Encoding puts bit 15 back.
  Bytes wire = rootRecord(recordType::host, {0x00, 0x04, 10, 0, 0, 1});
  wire[3] = 0x80; // CLASS 0x8001
  ByteReader reader(wire);
  const auto record = deserializeRecord(reader);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(unique(*record));
  EXPECT_EQ(internetClass(*record), 1);
  EXPECT_EQ(encode(*record), wire) << "CLASS written back as 0x8001";
}

TEST(RecordDecode, NameTargetsEndAtRdlength) {
  // RDLENGTH 3 covers exactly "a.", so the trailing 0xEE is left unread and the position is one
  // short of the buffer size.
  const Bytes ptr = rootRecord(recordType::pointer, {0x00, 0x03,      // RDLENGTH 3
                                                     0x01, 'a', 0x00, // a.
                                                     0xEE});          // next record's bytes
  ByteReader reader(ptr);
  const auto record = deserializeRecord(reader);
  ASSERT_TRUE(record.ok()) << toString(record.error());
  EXPECT_EQ(std::get<PointerRecord>(*record).destination, "a.");
  EXPECT_EQ(reader.position(), ptr.size() - 1);
  EXPECT_EQ(encode(*record), Bytes(ptr.begin(), ptr.end() - 1));
}

TEST(RecordDecode, ServiceAndStartOfAuthority) {
  // RDLENGTH 9 = 2 + 2 + 2 for the three fixed fields plus 3 for "s.". In the SOA below, 26 = 3 +
  // 3 for the two names plus 5 × 4 for the integers.
  const Bytes srv = rootRecord(recordType::service, {0x00, 0x09,        // RDLENGTH 9
                                                     0x00, 0x0A,        // priority 10
                                                     0x00, 0x05,        // weight 5
                                                     0x14, 0xE9,        // port 5353
                                                     0x01, 's', 0x00}); // server s.
  ByteReader srvReader(srv);
  const auto service = deserializeRecord(srvReader);
  ASSERT_TRUE(service.ok()) << toString(service.error());
  const auto& s = std::get<ServiceRecord>(*service);
  EXPECT_EQ(s.priority, 10);
  EXPECT_EQ(s.weight, 5);
  EXPECT_EQ(s.port, 5353);
  EXPECT_EQ(s.server, "s.");
  EXPECT_EQ(encode(*service), srv);

  const Bytes soa =
      rootRecord(recordType::startOfAuthority, {0x00, 0x1A,               // RDLENGTH 26
                                                0x01, 'm',  0x00,         // mname m.
                                                0x01, 'r',  0x00,         // rname r.
                                                0x00, 0x00, 0x00, 0x01,   // serial 1
                                                0xFF, 0xFF, 0xFF, 0xFF,   // refresh -1
                                                0x00, 0x00, 0x00, 0x02,   // retry 2
                                                0x80, 0x00, 0x00, 0x00,   // expire INT32_MIN
                                                0xFF, 0xFF, 0xFF, 0xFF}); // minimum 4294967295
  ByteReader soaReader(soa);
  const auto authority = deserializeRecord(soaReader);
  ASSERT_TRUE(authority.ok()) << toString(authority.error());
  // The expectations show refresh, retry and expire as signed 32-bit values, and serial and
  // minimum as unsigned.
  const auto& o = std::get<StartOfAuthorityRecord>(*authority);
  EXPECT_EQ(o.mname, "m.");
  EXPECT_EQ(o.rname, "r.");
  EXPECT_EQ(o.serial, 1U);
  EXPECT_EQ(o.refresh, -1);
  EXPECT_EQ(o.retry, 2);
  EXPECT_EQ(o.expire, INT32_MIN);
  EXPECT_EQ(o.minimum, 4294967295U);
  EXPECT_EQ(encode(*authority), soa);
}

TEST(RecordDecode, TextStringsSplitIntoAttributesAndValues) {
  // Each string is split at its first '=': "a=b=c" gives attribute a with value "b=c". A string
  // with no '=' becomes a plain value. RDLENGTH 15 = 4 + 5 + 6.
  const Bytes txt = rootRecord(recordType::text, {0x00, 0x0F,                      // RDLENGTH 15
                                                  0x03, 'k', '=', 'v',             // k=v
                                                  0x04, 'f', 'l', 'a', 'g',        // flag
                                                  0x05, 'a', '=', 'b', '=', 'c'}); // a=b=c
  ByteReader reader(txt);
  const auto record = deserializeRecord(reader);
  ASSERT_TRUE(record.ok()) << toString(record.error());
  const auto& text = std::get<TextRecord>(*record);
  EXPECT_EQ(text.attributes, (std::map<std::string, std::string>{{"k", "v"}, {"a", "b=c"}}));
  EXPECT_EQ(text.values, std::vector<std::string>{"flag"});
  EXPECT_TRUE(reader.atEnd());

  // Attributes (map order: a, k) come first, then the values; nothing is lost.
  const Bytes expected =
      rootRecord(recordType::text, {0x00, 0x0F, 0x05, 'a', '=', 'b', '=', 'c', 0x03, 'k', '=', 'v',
                                    0x04, 'f', 'l', 'a', 'g'});
  // Encoding writes attributes in map key order and then values, so the bytes are reordered but
  // the length stays 15.
  EXPECT_EQ(encode(*record), expected);
}

// Empty strings are values like any other: they neither end the record nor vanish.
TEST(RecordDecode, TextRecordReadsEveryStringUpToRdlength) {
  const struct {
    const char* what;
    Bytes wire;
    std::vector<std::string> values;
  } cases[] = {
      {"single zero byte: one empty string",
       rootRecord(recordType::text, {0x00, 0x01, 0x00}),
       {""}},
      {"an empty string between two others",
       rootRecord(recordType::text, {0x00, 0x05, 0x01, 'x', 0x00, 0x01, 'y'}),
       {"x", "", "y"}},
      {"RDLENGTH 0: no strings", rootRecord(recordType::text, {0x00, 0x00}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = c.wire;
    // The extra byte checks that decoding stops at RDLENGTH. The position must equal the case's
    // unpadded length, and 0xEE must not be taken as a string.
    wire.push_back(0xEE); // the next record's first byte
    ByteReader reader(wire);
    const auto record = deserializeRecord(reader);
    ASSERT_TRUE(record.ok()) << toString(record.error());
    EXPECT_EQ(std::get<TextRecord>(*record).values, c.values);
    EXPECT_TRUE(std::get<TextRecord>(*record).attributes.empty());
    EXPECT_EQ(reader.position(), c.wire.size());
    EXPECT_EQ(encode(*record), c.wire);
  }
}

TEST(RecordDecode, OtherTypesStayRaw) {
  // Type 41 has no typed kind, so the record stays raw. CLASS and TTL are kept as plain numbers
  // (1232 and 0x8000), and the RDATA is kept as bytes.
  const Bytes opt = {0x00,                    // NAME root
                     0x00, 0x29,              // TYPE 41 (OPT)
                     0x04, 0xD0,              // CLASS: payload size 1232
                     0x00, 0x00, 0x80, 0x00,  // TTL: DO bit
                     0x00, 0x04,              // RDLENGTH 4
                     0x00, 0x0A, 0x00, 0x00}; // option 10, empty
  ByteReader reader(opt);
  const auto record = deserializeRecord(reader);
  ASSERT_TRUE(record.ok());
  const auto& raw = std::get<Record>(*record);
  EXPECT_EQ(raw.type, 41);
  EXPECT_EQ(raw.internetClass, 1232);
  EXPECT_EQ(raw.ttl, 0x8000U);
  EXPECT_EQ(raw.data, (Bytes{0x00, 0x0A, 0x00, 0x00}));
  EXPECT_EQ(encode(*record), opt);
}

TEST(RecordEncode, RawDataIsCopiedEvenWhenItHoldsAPointer) {
  // An NS record whose RDATA points at offset 12 of its original message.
  const Record ns{"a.", recordType::nameServer, 1, false, 300, {0x01, 'x', 0xC0, 0x0C}};
  Bytes out;
  Labels labels;
  ASSERT_TRUE(serialize(ns, out, labels).ok());
  const Bytes expected = {0x01, 'a',  0x00,        // NAME a.
                          0x00, 0x02, 0x00, 0x01,  // TYPE NS, CLASS IN
                          0x00, 0x00, 0x01, 0x2C,  // TTL 300
                          0x00, 0x04,              // RDLENGTH 4
                          0x01, 'x',  0xC0, 0x0C}; // unchanged
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(labels.find("x")) << "names inside raw data are not recorded";
}

TEST(RecordEncode, NamesInsideDataCompressAndRdlengthCountsThePointer) {
  Bytes out;
  Labels labels;
  // This first record writes "a.b." at offset 0. The alias target then compresses to 0xC0 0x00, so
  // RDLENGTH counts the 2 pointer bytes, not the 5 bytes of the full name.
  ASSERT_TRUE(serialize(HostRecord<IPv4>{"a.b.", false, 1, 0, IPv4(1U)}, out, labels).ok());
  ASSERT_TRUE(serialize(AliasRecord{"c.", false, 1, 0, "a.b."}, out, labels).ok());
  const Bytes cname = {0x01, 'c',  0x00,       // NAME c.
                       0x00, 0x05, 0x00, 0x01, // TYPE CNAME, CLASS IN
                       0x00, 0x00, 0x00, 0x00, // TTL 0
                       0x00, 0x02,             // RDLENGTH 2
                       0xC0, 0x00};            // a.b. at offset 0
  ASSERT_GE(out.size(), cname.size());
  // Only the last 15 bytes, the whole alias record, are compared.
  EXPECT_TRUE(std::equal(cname.begin(), cname.end(), out.end() - static_cast<long>(cname.size())));
}

// One malformed record and the error deserializeRecord must return for it.
struct RejectCase {
  const char* what; // the hostile input
  Bytes wire;
  DecodeError expected;
};

TEST(RecordDecode, RejectsHostileRecords) {
  // A field read past the buffer gives invalidIntegerSize. An RDLENGTH that overruns the buffer,
  // or that disagrees with the bytes the fields consume, gives invalidDataSize. Examples: SRV
  // fields take 2 + 2 + 2 + 3 = 9 bytes against RDLENGTH 10 or 6. SOA with two root names takes 1
  // + 1 + 20 = 22 against 23. An A record of the wrong length inside the buffer gives
  // invalidIPAddress.
  const RejectCase cases[] = {
      {"A with RDLENGTH 0", rootRecord(recordType::host, {0x00, 0x00}),
       DecodeError::invalidIPAddress},
      {"A with 5 address bytes", rootRecord(recordType::host, {0x00, 0x05, 1, 2, 3, 4, 5}),
       DecodeError::invalidIPAddress},
      {"AAAA with 4 address bytes", rootRecord(recordType::host6, {0x00, 0x04, 1, 2, 3, 4}),
       DecodeError::invalidIPAddress},
      {"A whose RDLENGTH 4 overruns the 3 bytes left",
       rootRecord(recordType::host, {0x00, 0x04, 1, 2, 3}), DecodeError::invalidDataSize},
      {"raw record whose RDLENGTH overruns the buffer", rootRecord(41, {0xFF, 0xFF, 0x00}),
       DecodeError::invalidDataSize},
      {"SRV whose RDLENGTH is one more than its fields",
       rootRecord(recordType::service, {0x00, 0x0A, 0, 1, 0, 2, 0, 3, 0x00, 0xEE}),
       DecodeError::invalidDataSize},
      {"SRV whose RDLENGTH is one less than its fields",
       rootRecord(recordType::service, {0x00, 0x06, 0, 1, 0, 2, 0, 3, 0x00}),
       DecodeError::invalidDataSize},
      {"SRV cut inside its fixed fields", rootRecord(recordType::service, {0x00, 0x07, 0, 1, 0}),
       DecodeError::invalidIntegerSize},
      {"SOA whose RDLENGTH disagrees with its fields",
       rootRecord(recordType::startOfAuthority, {0x00, 0x17, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 2,
                                                 0,    0,    0,    3,    0, 0, 0, 4, 0, 0, 0, 5}),
       DecodeError::invalidDataSize},
      {"SOA cut before minimum",
       rootRecord(recordType::startOfAuthority,
                  {0x00, 0x16, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}),
       DecodeError::invalidIntegerSize},
      {"CNAME cut inside RDLENGTH", rootRecord(recordType::alias, {0x00}),
       DecodeError::invalidIntegerSize},
      // Records whose data does not end at RDLENGTH: the next record would be read from the
      // middle of this one, and the message re-encoded into another.
      {"PTR whose RDLENGTH hides a record behind its name",
       rootRecord(recordType::pointer,
                  {0x00, 0x09, 0x01, 'a', 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}),
       DecodeError::invalidDataSize},
      {"CNAME with RDLENGTH 0 whose name would be read anyway",
       rootRecord(recordType::alias, {0x00, 0x00, 0x01, 'c', 0x00}), DecodeError::invalidDataSize},
      {"CNAME whose name runs past RDLENGTH",
       rootRecord(recordType::alias, {0x00, 0x02, 0x01, 'c', 0x00}), DecodeError::invalidDataSize},
      {"TXT string running past RDLENGTH into the next record",
       rootRecord(recordType::text, {0x00, 0x01, 0x02, 'a', 'b'}), DecodeError::invalidDataSize},
      {"PTR ending exactly after RDLENGTH", rootRecord(recordType::pointer, {0x00, 0x03}),
       DecodeError::invalidLabelOffset},
      {"PTR target pointing forwards", rootRecord(recordType::pointer, {0x00, 0x02, 0xC0, 0x20}),
       DecodeError::invalidLabelOffset},
      {"TXT string longer than the buffer",
       rootRecord(recordType::text, {0x00, 0x05, 0x09, 'a', 'b'}), DecodeError::invalidLabelSize},
      {"TXT string not UTF-8", rootRecord(recordType::text, {0x00, 0x02, 0x01, 0xFE}),
       DecodeError::unicodeDecodingError},
      {"TXT RDLENGTH beyond the buffer, strings run out",
       rootRecord(recordType::text, {0x00, 0x09, 0x01, 'a'}), DecodeError::invalidIntegerSize},
      {"record cut inside TYPE", {0x00, 0x00}, DecodeError::invalidIntegerSize},
      {"record cut inside CLASS", {0x00, 0x00, 0x01, 0x00}, DecodeError::invalidIntegerSize},
      {"record cut inside TTL",
       {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},
       DecodeError::invalidIntegerSize},
      {"A cut inside RDLENGTH", rootRecord(recordType::host, {0x00}),
       DecodeError::invalidIntegerSize},
      {"owner name with a bad label", {0x01, 0x80, 0x00}, DecodeError::unicodeDecodingError},
  };
  // Each case starts from offset 0. Only the error is checked, not the reader position.
  for (const RejectCase& c : cases) {
    ByteReader reader(c.wire);
    const auto record = deserializeRecord(reader);
    ASSERT_FALSE(record.ok()) << c.what;
    EXPECT_EQ(record.error(), c.expected) << c.what << ": got " << toString(record.error());
  }
}

// Encoding refuses records whose fields cannot be written within the wire limits: RDATA over
// 65,535 bytes, TXT strings over 255 bytes, owner labels over 191 bytes, class values that set bit
// 15, and text that is not UTF-8.
TEST(RecordEncode, RefusesWhatTheWireCannotHold) {
  std::string longName;
  // This builds 33,000 labels, 66,000 characters that encode to 66,001 bytes, so the SOA RDATA
  // passes the 65,535 limit.
  for (int i = 0; i < 33000; ++i) {
    longName += "a.";
  }
  const struct {
    const char* what;
    ResourceRecord record;
    DecodeError expected;
  } cases[] = {
      {"raw data over 65,535 bytes", Record{".", 99, 1, false, 0, Bytes(65536, 0)},
       DecodeError::invalidDataSize},
      {"SOA whose names make RDATA over 65,535 bytes",
       StartOfAuthorityRecord{".", false, 1, 0, longName, "r.", 0, 0, 0, 0, 0},
       DecodeError::invalidDataSize},
      {"TXT attribute over 255 bytes",
       TextRecord{".", false, 1, 0, {{"k", std::string(254, 'v')}}, {}},
       DecodeError::invalidLabelSize},
      {"TXT value over 255 bytes", TextRecord{".", false, 1, 0, {}, {std::string(256, 'v')}},
       DecodeError::invalidLabelSize},
      {"TXT value not UTF-8", TextRecord{".", false, 1, 0, {}, {"\xC3"}},
       DecodeError::unicodeDecodingError},
      {"class using bit 15 would read back as unique",
       HostRecord<IPv4>{".", false, 0x8001, 0, IPv4(1U)}, DecodeError::invalidIntegerSize},
      {"owner label over 191 bytes", PointerRecord{std::string(200, 'p'), false, 1, 0, "d."},
       DecodeError::invalidLabelSize},
      {"SRV server not UTF-8", ServiceRecord{".", false, 1, 0, 0, 0, 0, "\xFF."},
       DecodeError::unicodeDecodingError},
  };
  for (const auto& c : cases) {
    Bytes out;
    Labels labels;
    const auto written = serialize(c.record, out, labels);
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error(), c.expected) << c.what << ": got " << toString(written.error());
  }

  Bytes out;
  Labels labels;
  // 1 + 1 + 253 = 255 bytes, the largest string a single length byte allows.
  EXPECT_TRUE(
      serialize(TextRecord{".", false, 1, 0, {{"k", std::string(253, 'v')}}, {}}, out, labels).ok())
      << "exactly 255 bytes fit";
}

} // namespace
} // namespace velmora::dns
