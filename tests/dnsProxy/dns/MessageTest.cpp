/*
 * Tests for the message codec's `deserialize` and `serialize` and their TCP forms, driven by
 * hand-built wire bytes. They cover golden encodings, header flag handling, name compression and
 * round trips. Hostile inputs must each fail with one exact `DecodeError`, and the total name text
 * a message may decode to is capped. Questions start at offset 12, right after the header, so a
 * pointer to the first name reads 0xC0 0x0C.
 */
#include "dnsProxy/dns/Message.h"

#include "dnsProxy/dns/Wire.h"

#include <gtest/gtest.h>

namespace velmora::dns {
namespace {

// id 0x1234, RD, one question a.b. A IN: the 21 bytes the encoder must produce.
const Bytes queryAB = {0x12, 0x34,                  // id
                       0x01, 0x00,                  // flags: RD
                       0x00, 0x01,                  // QDCOUNT 1
                       0x00, 0x00,                  // ANCOUNT
                       0x00, 0x00,                  // NSCOUNT
                       0x00, 0x00,                  // ARCOUNT
                       0x01, 'a',  0x01, 'b', 0x00, // QNAME a.b.
                       0x00, 0x01,                  // QTYPE A
                       0x00, 0x01};                 // QCLASS IN

// This is the `Message` that must encode byte for byte to `queryAB`.
Message makeQueryAB() {
  Message message;
  message.id = 0x1234;
  message.recursionDesired = true;
  message.questions.push_back({"a.b.", recordType::host, false, recordClass::internet});
  return message;
}

// `bytes` is taken by value, so a const buffer or a temporary can be extended without changing the
// caller's copy.
Bytes withTail(Bytes bytes, std::initializer_list<std::uint8_t> tail) {
  bytes.insert(bytes.end(), tail);
  return bytes;
}

TEST(MessageEncode, GoldenQueryAndItsTCPFrame) {
  const auto encoded = serialize(makeQueryAB());
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, queryAB);

  // A TCP frame is a 2-byte big-endian length followed by the message: 21 bytes gives the prefix
  // 0x00 0x15.
  const auto frame = serializeTCP(makeQueryAB());
  ASSERT_TRUE(frame.ok());
  Bytes expected = {0x00, 0x15};
  expected.insert(expected.end(), queryAB.begin(), queryAB.end());
  EXPECT_EQ(*frame, expected);
}

// The repeated name "a.b." is written as a 2-byte pointer to offset 12 instead of its 5 label
// bytes. Pointer plus QTYPE and QCLASS add 6 bytes, and the pointer sits at offsets 21 and 22,
// right after the first question.
TEST(MessageEncode, SecondQuestionForTheSameNameIsAPointer) {
  Message message = makeQueryAB();
  message.questions.push_back(message.questions.front());
  const auto encoded = serialize(message);
  ASSERT_TRUE(encoded.ok());
  ASSERT_EQ(encoded->size(), queryAB.size() + 6);
  EXPECT_EQ((*encoded)[5], 2) << "QDCOUNT";
  EXPECT_EQ((*encoded)[21], 0xC0);
  EXPECT_EQ((*encoded)[22], 0x0C);
}

// Each case sets only flag bytes 2 and 3 of an otherwise zero header, then checks the decoded
// fields and the re-encoded flags. Bits with no `Message` field are lost, so 0xFFFF re-encodes as
// 0xFF8F: 0x0070 (Z, AD, CD) is gone.
TEST(MessageDecode, HeaderFields) {
  const struct {
    const char* what;
    std::uint16_t flags;
    MessageType type;
    std::uint8_t opcode;
    bool aa, tc, rd, ra;
    std::uint8_t rcode;
    std::uint16_t encodedFlags;
  } cases[] = {
      {"plain query", 0x0000, MessageType::query, 0, false, false, false, false, 0, 0x0000},
      {"response with RD and RA", 0x8180, MessageType::response, 0, false, false, true, true, 0,
       0x8180},
      {"AD bit dropped", 0x81A0, MessageType::response, 0, false, false, true, true, 0, 0x8180},
      {"Z and CD bits dropped", 0x0150, MessageType::query, 0, false, false, true, false, 0,
       0x0100},
      {"AA and TC", 0x8600, MessageType::response, 0, true, true, false, false, 0, 0x8600},
      {"return code 10", 0x800A, MessageType::response, 0, false, false, false, false,
       rcode::nameNotContainedInZone, 0x800A},
      {"opcode update", 0x2800, MessageType::query, opcode::update, false, false, false, false, 0,
       0x2800},
      {"every bit", 0xFFFF, MessageType::response, 15, true, true, true, true, 15, 0xFF8F},
  };
  for (const auto& c : cases) {
    Bytes wire(12, 0);
    wire[2] = static_cast<std::uint8_t>(c.flags >> 8);
    wire[3] = static_cast<std::uint8_t>(c.flags & 0xFF);
    const auto message = deserialize(wire);
    ASSERT_TRUE(message.ok()) << c.what;
    EXPECT_EQ(message->type, c.type) << c.what;
    EXPECT_EQ(message->operationCode, c.opcode) << c.what;
    EXPECT_EQ(message->authoritativeAnswer, c.aa) << c.what;
    EXPECT_EQ(message->truncation, c.tc) << c.what;
    EXPECT_EQ(message->recursionDesired, c.rd) << c.what;
    EXPECT_EQ(message->recursionAvailable, c.ra) << c.what;
    EXPECT_EQ(message->returnCode, c.rcode) << c.what;
    const auto encoded = serialize(*message);
    ASSERT_TRUE(encoded.ok()) << c.what;
    // Joins bytes 2 and 3, high byte first, into the 16-bit flags word for comparison.
    EXPECT_EQ(((*encoded)[2] << 8) | (*encoded)[3], c.encodedFlags) << c.what;
  }
}

TEST(MessageDecode, TwelveZeroBytesAreAnEmptyQuery) {
  const auto message = deserialize(Bytes(12, 0));
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->id, 0);
  EXPECT_EQ(message->type, MessageType::query);
  EXPECT_TRUE(message->questions.empty());
  EXPECT_TRUE(message->answers.empty());
  EXPECT_TRUE(message->authorities.empty());
  EXPECT_TRUE(message->additional.empty());
}

// Answer 2's owner pointer 0xC023 is offset 35. It points into answer 1's CNAME data: 23 plus 2
// bytes of name, 8 of type, class and TTL, and 2 of RDLENGTH. The decoder must therefore follow
// pointers into earlier record data, not only into owner names.
TEST(MessageDecode, ResponseWithEverySectionRoundTrips) {
  const Bytes wire = {0xBE, 0xEF, 0x81, 0x80,                         // id, flags: response RD RA
                      0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, // counts 1 2 1 1
                      0x03, 'w',  'w',  'w',  0x01, 'x',  0x00,       // 12: QNAME www.x.
                      0x00, 0x01, 0x00, 0x01,                         // QTYPE A, QCLASS IN
                      0xC0, 0x0C,                                     // 23: answer 1 NAME -> www.x.
                      0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, // CNAME IN 60
                      0x00, 0x04, 0x01, 'y',  0xC0, 0x10, // RDLENGTH 4: y + -> x. (offset 16)
                      0xC0, 0x23,                         // 39: answer 2 NAME -> y.x. (35)
                      0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, // A IN 60
                      0x00, 0x04, 192,  0,    2,    7,                // 192.0.2.7
                      0xC0, 0x10,                                     // authority NAME -> x.
                      0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, // SOA IN 3600
                      0x00, 0x16, 0x00, 0x00, // RDLENGTH 22, mname . rname .
                      0,    0,    0,    1,    0,    0,    0,    2,    0,   0,    0,
                      3,    0,    0,    0,    4,    0,    0,    0,    5,   0x00, 0x00,
                      0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // OPT
  const auto message = deserialize(wire);
  ASSERT_TRUE(message.ok()) << toString(message.error());
  ASSERT_EQ(message->answers.size(), 2U);
  EXPECT_EQ(std::get<AliasRecord>(message->answers[0]).canonicalName, "y.x.");
  EXPECT_EQ(name(message->answers[1]), "y.x.");
  EXPECT_EQ(std::get<HostRecord<IPv4>>(message->answers[1]).ip.presentation(), "192.0.2.7");
  EXPECT_EQ(std::get<StartOfAuthorityRecord>(message->authorities[0]).minimum, 5U);
  // Type 41 has no dedicated alternative, so the OPT record decodes as a raw `Record`.
  EXPECT_EQ(std::get<Record>(message->additional[0]).type, 41);

  const auto encoded = serialize(*message);
  ASSERT_TRUE(encoded.ok());
  const auto again = deserialize(*encoded);
  ASSERT_TRUE(again.ok());
  // Decoding the re-encoded bytes gives the same message, and encoding that again gives identical
  // bytes, so one pass reaches a stable encoding.
  EXPECT_EQ(debugDescription(*again), debugDescription(*message));
  EXPECT_EQ(serialize(*again).value(), *encoded) << "encoding is stable";
}

// Decoding stops after the records the header counts; the three extra bytes change nothing.
TEST(MessageDecode, IgnoresBytesAfterTheLastRecord) {
  const auto plain = deserialize(queryAB);
  const auto padded = deserialize(withTail(queryAB, {0xDE, 0xAD, 0xBE}));
  ASSERT_TRUE(plain.ok() && padded.ok());
  EXPECT_EQ(debugDescription(*padded), debugDescription(*plain));
}

// Byte 19 is the high byte of QCLASS: QNAME fills 12 to 16 and QTYPE 17 to 18. Bit 15 decodes into
// `unique` with class 1, and encoding puts it back, giving the original bytes.
TEST(MessageDecode, QuestionUniqueBitGoesBackIntoQclass) {
  Bytes wire = queryAB;
  wire[19] = 0x80; // QCLASS 0x8001
  const auto message = deserialize(wire);
  ASSERT_TRUE(message.ok());
  EXPECT_TRUE(message->questions[0].unique);
  EXPECT_EQ(message->questions[0].internetClass, 1);
  EXPECT_EQ(serialize(*message).value(), wire);
}

// A count that promises a name beyond the data fails with `invalidLabelOffset`, as does a pointer
// at offset 12 that points to itself. A truncated type or class field fails with
// `invalidIntegerSize`, and an A record with 3 data bytes fails with `invalidIPAddress` even after
// a good OPT record.
TEST(MessageDecode, RejectsHostileMessages) {
  const struct {
    const char* what; // the hostile input
    Bytes wire;
    DecodeError expected;
  } cases[] = {
      {"11 bytes, shorter than a header", Bytes(11, 0), DecodeError::invalidMessageSize},
      {"empty datagram", {}, DecodeError::invalidMessageSize},
      {"ends right after QTYPE", Bytes(queryAB.begin(), queryAB.end() - 2),
       DecodeError::invalidIntegerSize},
      {"ends inside QCLASS", Bytes(queryAB.begin(), queryAB.end() - 1),
       DecodeError::invalidIntegerSize},
      {"QDCOUNT 2 with one question present",
       [] {
         // The lambda builds a modified copy of `queryAB` inside the aggregate initializer.
         Bytes b = queryAB;
         b[5] = 2;
         return b;
       }(),
       DecodeError::invalidLabelOffset},
      {"QDCOUNT 65535 on a header alone",
       {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
       DecodeError::invalidLabelOffset},
      {"ARCOUNT 65535 on a header alone",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
       DecodeError::invalidLabelOffset},
      {"one question whose label length 5 has no bytes",
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x05},
       DecodeError::invalidLabelSize},
      {"answer count with a truncated record",
       withTail({0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0}, {0x00, 0x00, 0x01, 0x00}),
       DecodeError::invalidIntegerSize},
      {"authority with a pointer into itself",
       withTail({0, 0, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0}, {0xC0, 0x0C}),
       DecodeError::invalidLabelOffset},
      {"bad record in the additional section after good ones",
       withTail({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                {0x00, 0x00, 0x29, 0x10, 0x00, 0, 0, 0, 0, 0x00, 0x00,            // OPT, empty
                 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x03, 1, 2, 3}), // A, 3 bytes
       DecodeError::invalidIPAddress},
  };
  for (const auto& c : cases) {
    const auto message = deserialize(c.wire);
    ASSERT_FALSE(message.ok()) << c.what;
    EXPECT_EQ(message.error(), c.expected) << c.what << ": got " << toString(message.error());
  }
}

// A response whose first question names one 1,984-byte name (31 labels of 63 letters); the
// other questions and every answer's owner repeat it as a 2-byte pointer, 12 bytes a record.
Bytes pointerFlood(std::uint16_t questions, std::uint16_t answers) {
  // The header starts zeroed; flags and the two counts are patched in afterwards, with
  // `writeU16At` writing each high byte first.
  Bytes wire(headerSize, 0);
  writeU16At(wire, 2, 0x8180); // response, RD, RA
  writeU16At(wire, 4, questions);
  writeU16At(wire, 6, answers);
  // Each label is a length byte plus 63 letters, so 31 labels make 1,984 bytes of name.
  for (int label = 0; label < 31; ++label) {
    wire.push_back(63);
    wire.insert(wire.end(), 63, 'a');
  }
  // These five bytes are the root terminator, QTYPE 1 and QCLASS 1.
  wire.insert(wire.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  for (int question = 1; question < questions; ++question) {
    wire.insert(wire.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01});
  }
  for (int answer = 0; answer < answers; ++answer) {
    // Each answer is a pointer owner, 2 bytes of type, class IN, TTL 0 and RDLENGTH 0, for 12
    // bytes in all.
    wire.insert(wire.end(), {0xC0, 0x0C, 0x00, 0x63, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x00});
  }
  return wire;
}

// Each name costs its whole text again, so a few kilobytes could decode to megabytes.
TEST(MessageDecode, CapsTheNameTextOfOneMessage) {
  // 132 copies make 261,888 bytes and 133 make 263,872. The assertion keeps
  // `maxNameTextPerMessage` between them, so `pointerFlood(1, 131)`, one question and 131 answers,
  // is the largest message that passes.
  constexpr std::size_t nameText = 31 * 64;
  static_assert(132 * nameText <= maxNameTextPerMessage && 133 * nameText > maxNameTextPerMessage);
  const struct {
    const char* what;
    Bytes wire;
    bool decodes;
  } cases[] = {
      {"132 copies of the name: within the allowance", pointerFlood(1, 131), true},
      {"133 copies: one over", pointerFlood(1, 132), false},
      {"200 questions pointing at one long name (3 KB)", pointerFlood(200, 0), false},
      {"2,000 answers pointing at one long name (26 KB for 4 MB of text)", pointerFlood(1, 2000),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = deserialize(c.wire);
    ASSERT_EQ(message.ok(), c.decodes);
    if (!c.decodes) {
      // Going over the allowance reports `invalidLabelOffset`, the same error as a bad pointer.
      EXPECT_EQ(message.error(), DecodeError::invalidLabelOffset) << toString(message.error());
    }
  }
}

TEST(MessageTCP, DecodesOneFrameAndRejectsShortOnes) {
  Bytes frame = {0x00, 0x15};
  frame.insert(frame.end(), queryAB.begin(), queryAB.end());
  // `deserializeTCP` reads only as many bytes as the prefix says; the three bytes after the frame
  // are ignored.
  const auto message = deserializeTCP(withTail(frame, {0x01, 0x02, 0x03}));
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->questions.at(0).name, "a.b.");

  // A missing or one-byte prefix fails as a short integer. A prefix longer than the payload, or
  // shorter than a 12-byte header (5 here), fails with `invalidMessageSize`.
  const struct {
    const char* what; // the hostile input
    Bytes frame;
    DecodeError expected;
  } cases[] = {
      {"empty frame", {}, DecodeError::invalidIntegerSize},
      {"one byte of prefix", {0x00}, DecodeError::invalidIntegerSize},
      {"payload shorter than the prefix says", Bytes(frame.begin(), frame.end() - 1),
       DecodeError::invalidMessageSize},
      {"prefix 0xFFFF over a short payload", withTail({0xFF, 0xFF}, {1, 2, 3}),
       DecodeError::invalidMessageSize},
      {"prefix shorter than a header", withTail({0x00, 0x05}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       DecodeError::invalidMessageSize},
  };
  for (const auto& c : cases) {
    const auto decoded = deserializeTCP(c.frame);
    ASSERT_FALSE(decoded.ok()) << c.what;
    EXPECT_EQ(decoded.error(), c.expected) << c.what << ": got " << toString(decoded.error());
  }
}

// The 2-byte prefix moves the message's bytes 21 and 22 to frame offsets 23 and 24, but the
// pointer value stays 12, relative to the message.
TEST(MessageTCP, PointersCountFromTheMessageNotTheFrame) {
  Message message = makeQueryAB();
  message.questions.push_back(message.questions.front());
  const auto frame = serializeTCP(message);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ((*frame)[23], 0xC0);
  EXPECT_EQ((*frame)[24], 0x0C) << "offset 12 of the message, not 14 of the frame";
  const auto decoded = deserializeTCP(*frame);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->questions.at(1).name, "a.b.");
}

// Each case breaks one field of a valid query, and every one must be refused with
// `invalidIntegerSize`. Opcode and return code get 4 bits each, each count gets 16 bits, and bit
// 15 of QCLASS belongs to the `unique` flag.
TEST(MessageEncode, RefusesValuesTheHeaderCannotHold) {
  const struct {
    const char* what;
    void (*change)(Message&);
  } cases[] = {
      {"opcode 16 would spill into QR", [](Message& m) { m.operationCode = 16; }},
      {"return code 16 would spill into the Z bits", [](Message& m) { m.returnCode = 16; }},
      {"65,536 questions would wrap QDCOUNT",
       [](Message& m) { m.questions.resize(maxSectionCount + 1); }},
      {"65,536 additional records would wrap ARCOUNT",
       [](Message& m) { m.additional.resize(maxSectionCount + 1); }},
      {"question class using bit 15", [](Message& m) { m.questions[0].internetClass = 0x8001; }},
  };
  for (const auto& c : cases) {
    Message message = makeQueryAB();
    c.change(message);
    const auto encoded = serialize(message);
    ASSERT_FALSE(encoded.ok()) << c.what;
    EXPECT_EQ(encoded.error(), DecodeError::invalidIntegerSize) << c.what;
  }
}

TEST(MessageEncode, TCPRefusesMessagesOverTheLengthPrefix) {
  Message message = makeQueryAB();
  // The encoded message is at least 21 + 10 + 65,520 = 65,551 bytes, more than a 2-byte length
  // prefix can hold (65,535).
  message.answers.emplace_back(Record{"a.b.", 99, 1, false, 0, Bytes(65520, 0)});
  ASSERT_TRUE(serialize(message).ok()) << "fine without a frame";
  const auto frame = serializeTCP(message);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), DecodeError::invalidMessageSize);
}

// The proxy's use: a client query is decoded, its additional section replaced by the
// 22-byte token record, and encoded again.
TEST(MessageTokenTagging, ReplacesTheAdditionalSectionWithTheTokenRecord) {
  const Bytes digQuery = {0xAB, 0xCD, 0x01, 0x20,                         // id, flags: RD, AD
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // QD 1, AR 1
                          0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',
                          'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01, // A IN
                          0x00, 0x00, 0x29, 0x04, 0xD0, 0,    0,    0,    0, // OPT, payload 1232
                          0x00, 0x0C, 0x00, 0x0A, 0x00, 0x08, // RDLENGTH 12: COOKIE, 8 bytes
                          1,    2,    3,    4,    5,    6,    7,    8};
  auto message = deserialize(digQuery);
  ASSERT_TRUE(message.ok());
  // The expected tail shows the owner "<Root>" written as one 6-byte label followed by 0x00, not
  // as the empty root name.
  const Record tokenRecord{"<Root>", 65517, recordClass::internet,
                           false,    0,     {0x12, 0x34, 0x56, 0x78}};
  // `assign(1, ...)` drops the client's OPT record and leaves the token record as the only
  // additional record.
  message->additional.assign(1, tokenRecord);
  const auto tagged = serialize(*message);
  ASSERT_TRUE(tagged.ok());

  const Bytes expectedTail = {0x06, '<',  'R',  'o',  'o', 't', '>', 0x00, // owner "<Root>"
                              0xFF, 0xED,                                  // TYPE 65517
                              0x00, 0x01,                                  // CLASS IN
                              0x00, 0x00, 0x00, 0x00,                      // TTL 0
                              0x00, 0x04,                                  // RDLENGTH 4
                              0x12, 0x34, 0x56, 0x78};                     // token
  // The header is 12 bytes, QNAME is 17 (1+3, 1+7, 1+3 and the root byte), and QTYPE with QCLASS
  // is 4, making 33. The tagged message is that plus the 22-byte tail, so nothing of the OPT
  // record remains.
  const std::size_t questionEnd = 12 + 17 + 4;
  ASSERT_EQ(tagged->size(), questionEnd + expectedTail.size());
  // Bytes 4 to 9 hold QDCOUNT, ANCOUNT and NSCOUNT.
  EXPECT_TRUE(std::equal(digQuery.begin() + 4, digQuery.begin() + 10, tagged->begin() + 4))
      << "QD, AN, NS counts kept";
  // The client's flag byte 3 was 0x20 (AD); decoding drops it, as HeaderFields shows, while byte 2
  // keeps 0x01 (RD).
  EXPECT_EQ((*tagged)[3], 0x00) << "AD dropped, RD kept";
  EXPECT_EQ((*tagged)[11], 1) << "ARCOUNT 1";
  EXPECT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), tagged->begin() + questionEnd));

  // A 12-byte empty header plus the 22-byte tail makes 34 bytes, 0x22 in the prefix, and the 2
  // prefix bytes bring the frame to 36.
  auto empty = deserialize(Bytes(12, 0));
  ASSERT_TRUE(empty.ok());
  empty->additional.assign(1, tokenRecord);
  const auto frame = serializeTCP(*empty);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->size(), 36U);
  EXPECT_EQ((*frame)[0], 0x00);
  EXPECT_EQ((*frame)[1], 0x22) << "34-byte message";
}

} // namespace
} // namespace velmora::dns
