/*
 * Checks tagCommonQueryFrame, a fast path that turns a plain query into a length-prefixed frame
 * carrying the token record. It is compared with throughCodec, which does the same work by full
 * decode, replacement of the additional section and TCP encoding. For shapes the fast path
 * handles, the two outputs must be equal byte for byte, including flags passed through and
 * trailing bytes dropped. For every other shape it must return nothing so the caller can fall back
 * to the codec. Queries are built from header(), which writes the counts, and raw byte pieces
 * joined by concat().
 */
#include "dnsProxy/QueryTagging.h"

#include "dnsProxy/Connection.h"
#include "dnsProxy/dns/Message.h"

#include <gtest/gtest.h>
#include <vector>

namespace velmora::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Any 32-bit token works; both paths get the same value so their frames can be compared.
constexpr std::uint32_t token = 0x01020304;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// Header with id 0xBEEF and the given flags and counts.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
             std::uint16_t ar) {
  // The id is fixed; the flags and the four counts follow, each big-endian, for 12 bytes in all.
  Bytes bytes{0xBE, 0xEF};
  for (const std::uint16_t value : {flags, qd, an, ns, ar}) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// example.com as length-prefixed labels ending in the root's zero byte, followed by a two-byte
// type and a two-byte class.
const Bytes exampleA{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
// dig's OPT: UDP size 1232, DO clear, one 8-byte client cookie.
const Bytes digOpt{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
// RD and AD set, as dig sends by default.
constexpr std::uint16_t digFlags = 0x0120;

// What the codec gives: decode, replace the additional section, encode behind a length.
std::optional<Bytes> throughCodec(const Bytes& query) {
  auto message = dns::deserialize(query);
  if (!message) {
    return std::nullopt;
  }
  // assign(1, ...) drops whatever additional records the query had, its OPT included, and leaves
  // only the token record.
  message->additional.assign(1, Connection::makeTokenRecord(token));
  auto frame = dns::serializeTCP(*message);
  // Either failure gives nullopt, which cannot match a fast path that produced a frame.
  return frame ? std::optional<Bytes>(std::move(*frame)) : std::nullopt;
}

TEST(QueryTagging, CommonQueriesAreTaggedExactlyAsTheCodecWouldTagThem) {
  struct Case {
    const char* what;
    Bytes query;
  };
  const Case cases[] = {
      {"dig's A query: OPT with a cookie, AD set",
       concat({header(digFlags, 1, 0, 0, 1), exampleA, digOpt})},
      {"no additional record", concat({header(0x0100, 1, 0, 0, 0), exampleA})},
      {"Z, AD and CD all set", concat({header(0x0170, 1, 0, 0, 0), exampleA})},
      {"a response, opcode 2, rcode 5", concat({header(0x9005 | 0x1000, 1, 0, 0, 0), exampleA})},
      {"root NS query", concat({header(0x0100, 1, 0, 0, 1), {0, 0, 2, 0, 1}, digOpt})},
      {"upper case, digits, '-' and '_'",
       concat({header(0x0100, 1, 0, 0, 0),
               {4, '_', 'T', 'c', 'P', 5, 'a', '-', '9', 'Z', 'z', 0, 0, 33, 0x80, 1}})},
      {"bytes after the OPT record are dropped",
       concat({header(digFlags, 1, 0, 0, 1), exampleA, digOpt, {0xAA, 0xBB}})},
      {"bytes after the question are dropped",
       concat({header(0x0100, 1, 0, 0, 0), exampleA, {0xAA}})},
      {"a 63-byte label", concat({header(0, 1, 0, 0, 0), {63}, Bytes(63, 'a'), {0, 0, 1, 0, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fast = tagCommonQueryFrame(c.query, token);
    ASSERT_TRUE(fast.has_value());
    // Compares optionals, so a codec failure on any of these cases would also fail the check.
    EXPECT_EQ(*fast, throughCodec(c.query));
  }
}

TEST(QueryTagging, TheLongestTaggedQueryStillFitsTheLengthPrefix) {
  // Trailing bytes are dropped, so the question itself has to be this long.
  Bytes query = header(0x0100, 1, 0, 0, 0);
  // Adds full 63-byte labels while another one still fits under 0xFFFF - 22 - 5: the 5 bytes are
  // the root byte plus the type and class appended last, and 22 is how much tagging grows the
  // query, as the assertion below pins down. Starting from the 12-byte header, this stops after
  // 1023 labels at 65484 bytes.
  while (query.size() + 64 < 0xFFFF - 22 - 5) {
    query.push_back(63);
    query.insert(query.end(), 63, 'a');
  }
  // Fills the rest with one label of 65508 - 65484 - 1 = 23 bytes, so the query is 65513 bytes and
  // its tagged form is exactly 0xFFFF bytes, the most the two-byte length prefix can hold.
  const std::size_t lastLabel = 0xFFFF - 22 - 5 - query.size() - 1;
  query.push_back(static_cast<std::uint8_t>(lastLabel));
  query.insert(query.end(), lastLabel, 'b');
  query.insert(query.end(), {0, 0, 1, 0, 1});
  ASSERT_EQ(query.size() + 22, 0xFFFFu);
  const auto fits = tagCommonQueryFrame(query, token);
  ASSERT_TRUE(fits.has_value());
  // The frame is the 0xFFFF-byte message plus its 2-byte prefix.
  EXPECT_EQ(fits->size(), 0xFFFFu + 2);
  EXPECT_EQ(*fits, throughCodec(query));

  // Inserting before the 5 trailing bytes lengthens the last label to 24 bytes, so the tagged
  // message would need 0x10000 bytes.
  query.insert(query.end() - 5, 'c'); // one byte more in the last label
  // The label's length byte now sits 5 + 24 + 1 bytes from the end, and it must match the new
  // length or the name would be malformed.
  query[query.size() - 5 - lastLabel - 2] = static_cast<std::uint8_t>(lastLabel + 1);
  EXPECT_FALSE(tagCommonQueryFrame(query, token).has_value());
}

TEST(QueryTagging, OtherShapesAreLeftToTheCodec) {
  struct Case {
    const char* what;
    Bytes query;
  };
  const Case cases[] = {
      {"shorter than a header", Bytes(11, 0)},
      {"no question", header(0x0100, 0, 0, 0, 0)},
      {"two questions", concat({header(0x0100, 2, 0, 0, 0), exampleA, exampleA})},
      {"an answer record", concat({header(0x0100, 1, 1, 0, 0), exampleA})},
      {"an authority record", concat({header(0x0100, 1, 0, 1, 0), exampleA})},
      {"two additional records", concat({header(0x0100, 1, 0, 0, 2), exampleA, digOpt, digOpt})},
      {"an additional record that is not OPT",
       concat(
           {header(0x0100, 1, 0, 0, 1), exampleA, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}})},
      {"OPT not at the root", concat({header(0x0100, 1, 0, 0, 1), exampleA, {1, 'a'}, digOpt})},
      {"OPT data past the end",
       concat({header(0x0100, 1, 0, 0, 1), exampleA, {0, 0, 41, 4, 0xD0, 0, 0, 0, 0, 0, 9, 1}})},
      {"OPT cut short", concat({header(0x0100, 1, 0, 0, 1), exampleA, {0, 0, 41, 4}})},
      {"a compressed name", concat({header(0x0100, 1, 0, 0, 0), {0xC0, 12, 0, 1, 0, 1}})},
      {"a label holding a dot",
       concat({header(0x0100, 1, 0, 0, 0), {3, 'a', '.', 'b', 0, 0, 1, 0, 1}})},
      {"a label holding a non-ASCII byte",
       concat({header(0x0100, 1, 0, 0, 0), {2, 0xC3, 0xA9, 0, 0, 1, 0, 1}})},
      {"a label over 63 bytes",
       concat({header(0, 1, 0, 0, 0), {64}, Bytes(64, 'a'), {0, 0, 1, 0, 1}})},
      {"a name that runs off the end", concat({header(0x0100, 1, 0, 0, 0), {7, 'e', 'x'}})},
      {"type and class cut short", concat({header(0x0100, 1, 0, 0, 0), {1, 'a', 0, 0, 1, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every one of these shapes must come back empty, which leaves the query to the codec path.
    EXPECT_FALSE(tagCommonQueryFrame(c.query, token).has_value());
  }
}

} // namespace
} // namespace velmora::proxy
