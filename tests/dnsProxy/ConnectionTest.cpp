/*
 * Tests how a DNS query connection tags a client datagram with a token record and frames it for a
 * stream channel. It also covers how the connection reports queries it cannot tag, timeouts and
 * oversized queries. Each connection is built with a failure callback that records its id in the
 * fixture. The tests inspect what that callback received, the frames written to a fake channel,
 * and the log lines captured by a sink. Expected frames are assembled byte by byte from the token
 * record's wire form and a fixed question.
 */
#include "dnsProxy/Connection.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeChannel.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmora::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::CapturingLogSink;
using platform::testing::FakeChannel;
using platform::testing::ManualEventLoop;

// Joins the parts in order into one buffer; used to assemble expected frames and test datagrams.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// The token record as the wire carries it, for `rdata`.
Bytes tokenRecordWire(Bytes rdata) {
  // The owner is written as a single label; the whole record is 22 bytes: 8 for the owner, 10 for
  // the fixed fields and 4 for the rdata.
  return concat({{0x06, '<', 'R', 'o', 'o', 't', '>', 0x00, // owner: one label, then zero
                  0xFF, 0xED,                               // TYPE 65517
                  0x00, 0x01,                               // CLASS IN
                  0x00, 0x00, 0x00, 0x00,                   // TTL 0
                  0x00, 0x04},                              // RDLENGTH
                 rdata});
}

// example.com A IN.
const Bytes question{0x07, 'e', 'x', 'a',  'm',  'p',  'l',  'e', 0x03,
                     'c',  'o', 'm', 0x00, 0x00, 0x01, 0x00, 0x01};

// The sink is never cleared between cases in a loop; log checks stay per-case because each
// connection's prefix carries its own id.
struct ConnectionFixture : ::testing::Test {
  std::shared_ptr<ManualEventLoop> loop = ManualEventLoop::create();
  std::shared_ptr<FakeChannel> channel = FakeChannel::create(loop);
  CapturingLogSink sink;
  std::vector<std::int64_t> failed;

  std::shared_ptr<Connection> make(Bytes packet, std::uint32_t token = 0x0A0B0C0D) {
    return Connection::create(std::move(packet), token,
                              [this](const std::shared_ptr<Connection>& connection) {
                                // Only the error exit adds to `failed`, so a non-empty list means
                                // the connection failed through that path.
                                failed.push_back(connection->id());
                              });
  }
};

TEST_F(ConnectionFixture, TagsAndFramesTheQuery) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::uint32_t token;
    Bytes frame;
  };
  // Worked lengths: the 12-byte header plus the 22-byte token record gives 34; the second case
  // drops the client's 11-byte OPT and gives 12 + 17 + 22 = 51.
  const Case cases[] = {
      {"12 zero bytes: an empty query gains the record", Bytes(12, 0), 0,
       concat({{0x00, 0x22},                                 // length 34
               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01},   // ARCOUNT 1
               tokenRecordWire({0x00, 0x00, 0x00, 0x00})})}, // no token
      {"a client OPT record is replaced by the token record",
       concat({{0xBE, 0xEF, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
               question,
               {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}}), // OPT, DO
       0xDEADBEEF,
       concat({{0x00, 0x33},                                                             // 51
               {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, // AD gone
               question,
               tokenRecordWire({0xDE, 0xAD, 0xBE, 0xEF})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh channel per case, so writes() holds only this case's frame.
    channel = FakeChannel::create(loop);
    const auto connection = make(c.datagram, c.token);
    connection->sendPacket(*channel);
    ASSERT_EQ(channel->writes().size(), 1u);
    const Bytes frame = channel->writes().front();
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(frame.capacity(), frame.size()) << "one buffer of exactly n + 2 bytes";
    EXPECT_TRUE(sink.contains("✅" + connection->logPrefix() + " addToken OK✅"));
    EXPECT_TRUE(sink.contains("✅" + connection->logPrefix() + ": TCP write " +
                              std::to_string(frame.size() - 2) +
                              " bytes + 2 byte length prefix ✅"));
  }
}

TEST_F(ConnectionFixture, AQueryTheCodecCannotTagNeverLeavesAndIsAnsweredFormerr) {
  struct Case {
    const char* what;
    Bytes datagram;
    const char* error;
  };
  // The first datagram ends right after a label length of 5, and the second carries a record whose
  // one-byte owner label is 0xFF.
  const Case cases[] = {
      {"its name's first label promises 5 bytes that never come",
       {0x00, 0x07, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05},
       "invalidLabelSize"},
      {"its own token record, owned by a name that is not UTF-8",
       concat({{0x00, 0x08, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
               question,
               {0x01, 0xFF, 0x00, 0xFF, 0xED, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xDE,
                0xAD, 0xBE, 0xEF}}),
       "unicodeDecodingError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel = FakeChannel::create(loop);
    const auto connection = make(c.datagram);
    EXPECT_EQ(connection->sendPacket(*channel), Connection::SendOutcome::untaggable);
    EXPECT_TRUE(channel->writes().empty()) << "neither raw nor with the client's record";
    EXPECT_TRUE(sink.contains("🆘" + connection->logPrefix() + ": addToken failed: " + c.error +
                              ", answering FORMERR🆘"));
    // An untaggable query is answered locally, not failed through the error exit.
    EXPECT_TRUE(failed.empty());
    const auto answer = connection->formErrAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[3] & 0x0F, 1) << "FORMERR";
    // Only the low byte of the id is compared; the high byte is zero in both datagrams.
    EXPECT_EQ((*answer)[1], c.datagram[1]) << "the query's id";
  }
}

TEST_F(ConnectionFixture, TimingOutFailsThroughTheErrorExit) {
  const auto connection = make(Bytes(12, 0));
  ASSERT_EQ(connection->sendPacket(*channel), Connection::SendOutcome::awaitingAnswer);
  // Cleared after sending, so messages() holds only what the timeout logs.
  sink.clear();

  connection->timeOut();
  EXPECT_EQ(failed, std::vector{connection->id()});
  const auto& prefix = connection->logPrefix();
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{"🆘" + prefix + ": no answer from upstream (timeout) 🆘",
                                      "🆘" + prefix + ": errorCase🆘"}));
}

TEST_F(ConnectionFixture, RefusesAQueryTooLongForTheLengthPrefix) {
  // A decodable 65,530-byte query: one unknown-type record of 65,507 bytes. The token
  // record takes it past 65,535.
  Bytes tagged = concat({{0, 1, 0x01, 0x00, 0, 0, 0, 1, 0, 0, 0, 0},
                         {0x00, 0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0xFF, 0xE3}});
  // Worked size: 12 + 11 + 65,507 = 65,530 bytes; adding the 22-byte token record gives 65,552,
  // which a two-byte length prefix cannot carry.
  tagged.resize(65'530, 0xAA);
  const auto connection = make(tagged);
  EXPECT_EQ(connection->sendPacket(*channel), Connection::SendOutcome::failed);
  EXPECT_TRUE(channel->writes().empty());
  EXPECT_EQ(failed, std::vector{connection->id()});
  EXPECT_TRUE(sink.contains("🆘" + connection->logPrefix() + ": errorCase🆘"));
}

TEST(Connection, IdsRiseByOneAndNameTheLogPrefix) {
  // A null failure callback is accepted when the connection is never sent.
  const auto first = Connection::create({}, 0, nullptr);
  const auto second = Connection::create({}, 0, nullptr);
  // Ids come from a counter shared by all connections, so earlier tests may already have raised it
  // above 1.
  EXPECT_GE(first->id(), 1);
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(second->logPrefix(), "Connection@" + std::to_string(second->id()));
}

TEST(Connection, CarriesTheQueryMessageId) {
  // The id is read big-endian from the first two bytes (0xAB, 0xCD gives 0xABCD); with fewer than
  // two bytes there is no id.
  EXPECT_EQ(Connection::create({0xAB, 0xCD, 0x01}, 0, nullptr)->messageId(), 0xABCD);
  EXPECT_EQ(Connection::create({0xAB}, 0, nullptr)->messageId(), std::nullopt);
}

} // namespace
} // namespace velmora::proxy
