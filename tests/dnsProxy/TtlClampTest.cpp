/*
 * Verifies clampTTL, which rewrites in place every resource-record TTL above maxAnswerTTL down to
 * it and leaves every other byte alone. It walks the questions QDCOUNT announces, then ANCOUNT
 * plus NSCOUNT plus ARCOUNT records. Owner names are skipped whether compressed or written label
 * by label, and the walk stops quietly where the counts promise more than the message holds. Each
 * case is clamped twice to show a second pass changes nothing.
 */
#include "dnsProxy/TtlClamp.h"

#include <gtest/gtest.h>
#include <vector>

namespace velmora::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte runs so a message can be written as header, question and records in order.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

Bytes header(std::uint8_t qd, std::uint8_t an, std::uint8_t ns, std::uint8_t ar) {
  // ID 12 34, response flags 81 80, then the four section counts, each given as the low byte of
  // its 16-bit field.
  return {0x12, 0x34, 0x81, 0x80, 0x00, qd, 0x00, an, 0x00, ns, 0x00, ar};
}

// example.com, type A, class IN.
const Bytes question{0x07, 'e', 'x', 'a',  'm',  'p',  'l',  'e', 0x03,
                     'c',  'o', 'm', 0x00, 0x00, 0x01, 0x00, 0x01};

// An A record owned by a pointer to the question name, with `ttl`.
Bytes aRecord(Bytes ttl) {
  // Owner pointer C0 0C to offset 12, type and class 1, the four TTL bytes, then RDLENGTH 4 and
  // four data bytes.
  return concat({{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}, ttl, {0x00, 0x04, 192, 0, 2, 1}});
}

// An OPT record (root owner, type 41, UDP size 1232) whose TTL field holds `flags`.
Bytes optRecord(Bytes flags) {
  // An OPT record's TTL field holds extended RCODE, version and flags, so it must not be clamped;
  // 00 00 80 00 has the DO bit set.
  return concat({{0x00, 0x00, 0x29, 0x04, 0xD0}, flags, {0x00, 0x00}});
}

TEST(ClampTTL, CapsRecordTtlsAndLeavesEverythingElse) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  // The first case's 11 becoming 10 shows maxAnswerTTL is 10.
  const Bytes ten{0x00, 0x00, 0x00, 0x0A};
  // TTLs of 11, FFFFFFFF, 256, 65536 and 16777216 all drop to 10, while 10 and 0 stay. Cut-off
  // TTLs, overrunning labels and counts larger than the data leave the bytes as they were. A
  // record whose TTL is whole is capped even when its RDLENGTH of FFFF runs past the end.
  const Case cases[] = {
      {"11 becomes 10", concat({header(1, 1, 0, 0), question, aRecord({0, 0, 0, 11})}),
       concat({header(1, 1, 0, 0), question, aRecord(ten)})},
      {"the largest TTL becomes 10",
       concat({header(1, 1, 0, 0), question, aRecord({0xFF, 0xFF, 0xFF, 0xFF})}),
       concat({header(1, 1, 0, 0), question, aRecord(ten)})},
      {"10 and less stay",
       concat({header(1, 2, 0, 0), question, aRecord(ten), aRecord({0, 0, 0, 0})}),
       concat({header(1, 2, 0, 0), question, aRecord(ten), aRecord({0, 0, 0, 0})})},
      {"answer, authority and additional alike",
       concat({header(1, 1, 1, 1), question, aRecord({0, 0, 1, 0}), aRecord({0, 1, 0, 0}),
               aRecord({1, 0, 0, 0})}),
       concat({header(1, 1, 1, 1), question, aRecord(ten), aRecord(ten), aRecord(ten)})},
      {"an OPT record keeps DO and version; the record after it is still capped",
       concat({header(1, 0, 0, 2), question, optRecord({0x00, 0x00, 0x80, 0x00}),
               aRecord({0, 0, 1, 0})}),
       concat({header(1, 0, 0, 2), question, optRecord({0x00, 0x00, 0x80, 0x00}), aRecord(ten)})},
      {"an uncompressed owner name is skipped label by label",
       concat({header(0, 1, 0, 0),
               {0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}),
       concat({header(0, 1, 0, 0),
               {0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}})},
      {"a bare header", header(1, 1, 0, 0), header(1, 1, 0, 0)},
      {"no records announced: bytes after the question untouched",
       concat({header(1, 0, 0, 0), question, aRecord({0, 0, 1, 0})}),
       concat({header(1, 0, 0, 0), question, aRecord({0, 0, 1, 0})})},
      {"a record whose RDLENGTH overruns is capped, the walk stops after it",
       concat({header(1, 2, 0, 0),
               question,
               {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 1}}),
       concat({header(1, 2, 0, 0),
               question,
               {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 1}})},
      {"a record cut inside its TTL is left alone",
       concat({header(1, 1, 0, 0), question, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}}),
       concat({header(1, 1, 0, 0), question, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}})},
      {"more questions announced than present: nothing read past the end",
       concat({header(200, 1, 0, 0), question}), concat({header(200, 1, 0, 0), question})},
      {"counts of 65535 each over a short message",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"a label length running past the end", concat({header(0, 1, 0, 0), {0x3F, 'a'}}),
       concat({header(0, 1, 0, 0), {0x3F, 'a'}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = c.in;
    // Clamping a copy keeps the case's input intact for the trace.
    clampTTL(bytes, maxAnswerTTL);
    EXPECT_EQ(bytes, c.out);
    // Running again must find the capped values at the same offsets and leave them alone.
    clampTTL(bytes, maxAnswerTTL);
    EXPECT_EQ(bytes, c.out) << "a second pass changes nothing";
  }
}

} // namespace
} // namespace velmora::proxy
