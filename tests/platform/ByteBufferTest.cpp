/*
 * Exercises ByteBuffer, a growable buffer with separate reader and writer indices, through its
 * typed reads and writes, its compaction and its prepare and commit pair for writing in place.
 * readable copies the unread span, so tests compare contents as byte vectors. The tests require
 * that a short read fails without consuming and that consumed space is reused before the buffer
 * grows.
 */
#include "platform/ByteBuffer.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace velmora::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readable(const ByteBuffer& buffer) {
  const auto span = buffer.readableSpan();
  return {span.begin(), span.end()};
}

TEST(ByteBuffer, ReadsWhatWasWrittenAndReportsShortage) {
  ByteBuffer buffer;
  buffer.writeUInt16(0x1234);
  buffer.writeBytes(Bytes{0xAA, 0xBB, 0xCC});

  EXPECT_EQ(buffer.readUInt16(), 0x1234);
  EXPECT_EQ(buffer.readBytes(4), std::nullopt) << "a short read must not consume";
  EXPECT_EQ(buffer.readableBytes(), 3U);
  EXPECT_EQ(buffer.readBytes(2), (Bytes{0xAA, 0xBB}));
  // Only 0xCC is left, so the 16-bit read fails and leaves it unread.
  EXPECT_EQ(buffer.readUInt16(), std::nullopt);
  // skipBytes keeps the same rule: asking for more than is readable consumes nothing.
  EXPECT_FALSE(buffer.skipBytes(2));
  EXPECT_TRUE(buffer.skipBytes(1));
  EXPECT_EQ(buffer.readableBytes(), 0U);
}

TEST(ByteBuffer, DiscardReadBytesKeepsUnreadBytesAndFreesConsumedSpace) {
  ByteBuffer buffer;
  buffer.writeBytes(Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(buffer.skipBytes(3));

  // Moves the two unread bytes to the front, so both indices drop by the 3 consumed bytes.
  buffer.discardReadBytes();

  EXPECT_EQ(buffer.readerIndex(), 0U);
  EXPECT_EQ(buffer.writerIndex(), 2U);
  EXPECT_EQ(readable(buffer), (Bytes{4, 5}));
  buffer.writeBytes(Bytes{6});
  EXPECT_EQ(readable(buffer), (Bytes{4, 5, 6}));
}

// An accumulator fed and drained in turn, always keeping a partial answer unread,
// must stay as large as what is unread at one time, not grow with the traffic.
TEST(ByteBuffer, FeedAndDrainWithCompactionStaysBounded) {
  ByteBuffer buffer;
  const Bytes chunk(100, 0x5A);
  // Each round adds 100 bytes and keeps 10 unread, so a million bytes pass through; the capacity
  // bound shows the freed front space is reused.
  for (int round = 0; round < 10'000; ++round) {
    buffer.writeBytes(chunk);
    ASSERT_TRUE(buffer.skipBytes(buffer.readableBytes() - 10));
    buffer.discardReadBytes();
  }
  EXPECT_EQ(buffer.readableBytes(), 10U);
  EXPECT_LT(buffer.capacity(), 1024U);
}

TEST(ByteBuffer, FullyConsumedBufferRestartsAtTheFront) {
  // With a capacity of 8 and 6 bytes consumed, only 2 are free at the back; 6 more fit without
  // growing only if writing restarts at the front.
  ByteBuffer buffer(8);
  buffer.writeBytes(Bytes{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(buffer.skipBytes(6));
  buffer.writeBytes(Bytes{7, 8, 9, 10, 11, 12});
  EXPECT_EQ(buffer.capacity(), 8U) << "consumed space is reused before growing";
  EXPECT_EQ(readable(buffer), (Bytes{7, 8, 9, 10, 11, 12}));
}

TEST(ByteBuffer, PrepareAndCommitAppendInPlace) {
  ByteBuffer buffer;
  buffer.writeBytes(Bytes{1});
  // room may be larger than asked; only the two committed bytes become readable.
  auto room = buffer.prepareWrite(4);
  ASSERT_GE(room.size(), 4U);
  room[0] = 2;
  room[1] = 3;
  buffer.commitWrite(2);
  EXPECT_EQ(readable(buffer), (Bytes{1, 2, 3}));
}

TEST(ByteBuffer, TakeReadableBytesReturnsOnlyUnreadBytesAndEmpties) {
  ByteBuffer whole;
  whole.writeBytes(Bytes{1, 2, 3});
  EXPECT_EQ(whole.takeReadableBytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(whole.readableBytes(), 0U);

  ByteBuffer partlyRead;
  partlyRead.writeBytes(Bytes{1, 2, 3});
  ASSERT_TRUE(partlyRead.skipBytes(1));
  EXPECT_EQ(partlyRead.takeReadableBytes(), (Bytes{2, 3}));
}

} // namespace
} // namespace velmora::platform
