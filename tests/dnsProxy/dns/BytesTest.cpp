/*
 * Tests for the byte reader and writer helpers. They check that big-endian reads advance in order
 * and that any failed read returns an error and leaves the reader at its end. They also check that
 * `readBytes` reports the error its caller passes in, and that the append helpers and `writeU16At`
 * patch bytes in place.
 */
#include "dnsProxy/dns/Bytes.h"

#include "dnsProxy/dns/DataExtensions.h"

#include <gtest/gtest.h>

namespace velmora::dns {
namespace {

// The last four bytes show a signed read of two's complement: 0xFFFFFFFE read as `readI32` is -2,
// while `readU32` would give 0xFFFFFFFE.
TEST(ByteReader, ReadsBigEndianFieldsAndAdvances) {
  const Bytes buffer = {0xAB,                    // u8
                        0x12, 0x34,              // u16
                        0xDE, 0xAD, 0xBE, 0xEF,  // u32
                        0xFF, 0xFF, 0xFF, 0xFE}; // i32 -2
  ByteReader reader(buffer);
  EXPECT_EQ(*reader.readU8(), 0xAB);
  EXPECT_EQ(*reader.readU16(), 0x1234);
  EXPECT_EQ(*reader.readU32(), 0xDEADBEEFU);
  EXPECT_EQ(*reader.readI32(), -2);
  EXPECT_TRUE(reader.atEnd());
}

// Each case starts the reader at an offset that leaves too few bytes for the read. For example,
// start 1 on the 4-byte buffer leaves 3 bytes for a 4-byte u32, and start 4 leaves nothing for a
// u8.
TEST(ByteReader, ShortReadFailsAndMovesToTheEnd) {
  const Bytes buffer = {0x01, 0x02, 0x03, 0x04};
  const struct {
    const char* what;
    std::size_t start;
    // This is a plain function pointer, so the captureless lambdas in the table convert to it and
    // each case can name its own read.
    DecodeError (*read)(ByteReader&);
  } cases[] = {
      {"u8 at the end", 4, [](ByteReader& r) { return r.readU8().error(); }},
      {"u16 with one byte left", 3, [](ByteReader& r) { return r.readU16().error(); }},
      {"u32 with three bytes left", 1, [](ByteReader& r) { return r.readU32().error(); }},
      {"i32 with two bytes left", 2, [](ByteReader& r) { return r.readI32().error(); }},
  };
  for (const auto& c : cases) {
    ByteReader reader(buffer, c.start);
    EXPECT_EQ(c.read(reader), DecodeError::invalidIntegerSize) << c.what;
    EXPECT_TRUE(reader.atEnd()) << c.what;
  }
}

// `readBytes` takes the error to report from its caller, so a short run of bytes fails with that
// error (here `invalidDataSize`) and not with `invalidIntegerSize`.
TEST(ByteReader, ReadBytesReportsTheCallersShortage) {
  const Bytes buffer = {1, 2, 3};
  ByteReader reader(buffer, 1);
  const auto two = reader.readBytes(2, DecodeError::invalidDataSize);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2U);
  EXPECT_EQ((*two)[0], 2);
  // After reading two bytes from offset 1, the reader sits at offset 3, the end; a zero-length
  // read there still succeeds.
  EXPECT_TRUE(reader.readBytes(0, DecodeError::invalidDataSize).ok()) << "zero bytes at the end";

  ByteReader shortReader(buffer, 1);
  const auto tooMany = shortReader.readBytes(3, DecodeError::invalidDataSize);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error(), DecodeError::invalidDataSize);
  EXPECT_TRUE(shortReader.atEnd());

  // `SIZE_MAX` checks that the bounds test cannot overflow: a test written as position plus size
  // would wrap to a small number and pass.
  ByteReader huge(buffer);
  EXPECT_FALSE(huge.readBytes(SIZE_MAX, DecodeError::invalidLabelSize).ok())
      << "a size near the top of the range must not wrap the bounds check";
}

TEST(ByteWriter, AppendsBigEndianAndPatches) {
  Bytes out;
  appendU8(out, 0x01);
  appendU16(out, 0x0203);
  appendU32(out, 0x04050607);
  appendBytes(out, Bytes{0x08});
  // `writeU16At` overwrites offsets 1 and 2 (the 0x02, 0x03 from `appendU16`) with 0xAA, 0xBB and
  // keeps the length at 8.
  writeU16At(out, 1, 0xAABB);
  EXPECT_EQ(out, (Bytes{0x01, 0xAA, 0xBB, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

} // namespace
} // namespace velmora::dns
