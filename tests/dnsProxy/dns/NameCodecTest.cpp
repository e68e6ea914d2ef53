/*
 * Tests the DNS name codec in both directions. deserializeName reads labels and compression
 * pointers from a ByteReader, and serializeName writes dotted text into a byte buffer while
 * recording offsets in a Labels dictionary that later names compress against. The decode tests
 * check both the returned text and where the reader stops. The reject tests also require the
 * reader to be at its end after every failure. The encode tests write one or more names into a
 * shared buffer and dictionary, which are fresh for each case so that cases cannot compress
 * against each other.
 */
#include "dnsProxy/dns/NameCodec.h"

#include <gtest/gtest.h>
#include <string>

namespace velmora::dns {
namespace {

// One decode case: the buffer, the offset where the name begins, the text expected, and the reader
// position expected once the name has been read.
struct DecodeCase {
  const char* what;
  Bytes buffer;
  std::size_t start;
  std::string expected;
  std::size_t endPosition;
};

// Decoded text always ends with a dot, and the root alone is ".". Once a pointer is followed, the
// reader resumes just after the pointer's two bytes, never after the target's terminating zero.
TEST(NameDecode, ReadsLabelsAndFollowsBackwardPointers) {
  const DecodeCase cases[] = {
      {"root", {0x00}, 0, ".", 1},
      {"one label", {0x01, 'a', 0x00}, 0, "a.", 3},
      {"two labels", {0x01, 'a', 0x01, 'b', 0x00}, 0, "a.b.", 5},
      {"starts mid-buffer", {0xFF, 0x01, 'x', 0x00}, 1, "x.", 4},
      {"pointer ends the name; position after the two pointer bytes",
       {0x01, 'b', 0x00,        // offset 0: b.
        0x01, 'a', 0xC0, 0x00}, // offset 3: a + pointer to 0
       3,
       "a.b.",
       7},
      {"bare pointer",
       {0x01, 'b', 0x00, // offset 0
        0xC0, 0x00},     // offset 3
       3,
       "b.",
       5},
      {"chain of pointers, each strictly back from the previous target",
       {0x01, 'c', 0x00,        // 0: c.
        0x01, 'b', 0xC0, 0x00,  // 3: b -> 0
        0x01, 'a', 0xC0, 0x03}, // 7: a -> 3
       7,
       "a.b.c.",
       11},
      {"length bytes 64 to 191 are plain lengths",
       [] {
         // Length byte 64 has top bits 01 and is read as a plain length. The buffer is 1 length
         // byte + 64 'x' + 1 terminating zero = 66 bytes, which is the expected end position.
         Bytes b{64};
         b.insert(b.end(), 64, 'x');
         b.push_back(0);
         return b;
       }(),
       0, std::string(64, 'x') + ".", 66},
      {"UTF-8 label kept as is, case kept", {0x03, 'A', 0xC3, 0xA9, 0x00}, 0, "A\xC3\xA9.", 5},
      {"a dot inside a label read directly stays in the text",
       {0x03, 'a', '.', 'b', 0x00},
       0,
       "a.b.",
       5},
      {"text reached through a pointer is split at dots, empty pieces dropped",
       {0x03, '.', 'b', '.', 0x00, // 0: one label ".b."
        0x01, 'a', 0xC0, 0x00},    // 5: a -> 0
       5,
       "a.b.",
       9},
  };
  // Each case gets its own reader placed at its start offset. An ASSERT failure returns from the
  // whole test, so later cases are skipped once one fails.
  for (const DecodeCase& c : cases) {
    ByteReader reader(c.buffer, c.start);
    const auto name = deserializeName(reader);
    // The ASSERT returns before the dereference on the next line whenever decoding failed, so
    // *name is only read when a value is present.
    ASSERT_TRUE(name.ok()) << c.what << ": " << toString(name.error());
    EXPECT_EQ(*name, c.expected) << c.what;
    EXPECT_EQ(reader.position(), c.endPosition) << c.what;
  }
}

TEST(NameDecode, PointerAtOffsetTwentyResumesAfterItselfNotAfterTarget) {
  Bytes buffer(12, 0);
  // The 12 zero bytes put "b." at offset 12 (0x0C). The pointer 0xC0 0x0C sits at 12 + 3 + 5 = 20,
  // so the expected end is 20 + 2 = 22 rather than 15, the byte after the target.
  const Bytes rest = {0x01, 'b',  0x00,             // 12: b.
                      0x00, 0x00, 0x00, 0x00, 0x00, // 15: filler
                      0xC0, 0x0C};                  // 20: pointer to 12
  buffer.insert(buffer.end(), rest.begin(), rest.end());
  ByteReader reader(buffer, 20);
  const auto name = deserializeName(reader);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "b.");
  EXPECT_EQ(reader.position(), 22U);
}

// One hostile input, where decoding from start must fail with exactly the expected error.
struct RejectCase {
  const char* what; // the hostile input
  Bytes buffer;
  std::size_t start;
  DecodeError expected;
};

// A pointer must land strictly before the point it is followed from. Pointing at the name's own
// start, forwards, or past the end fails with invalidLabelOffset, as does running off the buffer.
// A length byte that overruns gives invalidLabelSize. A pointer missing its second byte is a short
// 16-bit read, giving invalidIntegerSize. Bad UTF-8 fails even when it is reached through a
// pointer.
TEST(NameDecode, RejectsHostileNames) {
  const RejectCase cases[] = {
      {"pointer to the name's own start (a one-hop loop)",
       {0x01, 'a', 0xC0, 0x00},
       0,
       DecodeError::invalidLabelOffset},
      {"bare pointer to itself", {0xC0, 0x00}, 0, DecodeError::invalidLabelOffset},
      {"pointer forwards", {0xC0, 0x02, 0x00}, 0, DecodeError::invalidLabelOffset},
      {"pointer past the end of the buffer",
       {0x00, 0x00, 0xFF, 0xFF},
       2,
       DecodeError::invalidLabelOffset},
      {"pointer back into the middle of the name being followed (a loop through a target)",
       {0x01, 'a',   // 0
        0xC0, 0x00,  // 2: -> 0 (loops back to here)
        0xC0, 0x02}, // 4: start, -> 2
       4,
       DecodeError::invalidLabelOffset},
      {"labels run to the end with no terminating zero",
       {0x01, 'a', 0x01, 'b'},
       0,
       DecodeError::invalidLabelOffset},
      {"name starts at the end of the buffer", {0x00}, 1, DecodeError::invalidLabelOffset},
      {"empty buffer", {}, 0, DecodeError::invalidLabelOffset},
      {"length byte promises more than remains",
       {0x05, 'a', 'b'},
       0,
       DecodeError::invalidLabelSize},
      {"length byte 191 with nothing behind it", {0xBF}, 0, DecodeError::invalidLabelSize},
      {"pointer cut after its first byte", {0x01, 'a', 0xC0}, 0, DecodeError::invalidIntegerSize},
      {"label byte 0xFF is not UTF-8", {0x01, 0xFF, 0x00}, 0, DecodeError::unicodeDecodingError},
      {"overlong UTF-8 for '/'", {0x02, 0xC0, 0xAF, 0x00}, 0, DecodeError::unicodeDecodingError},
      {"UTF-8 surrogate", {0x03, 0xED, 0xA0, 0x80, 0x00}, 0, DecodeError::unicodeDecodingError},
      {"truncated UTF-8 sequence", {0x02, 'a', 0xC3, 0x00}, 0, DecodeError::unicodeDecodingError},
      {"bad label reached through a pointer",
       {0x01, 0xFF, 0x00, 0xC0, 0x00},
       3,
       DecodeError::unicodeDecodingError},
  };
  for (const RejectCase& c : cases) {
    ByteReader reader(c.buffer, c.start);
    const auto name = deserializeName(reader);
    // The streamed message is only evaluated when the assertion fails, that is, when a value was
    // unexpectedly decoded, so *name is valid there.
    ASSERT_FALSE(name.ok()) << c.what << " decoded as " << *name;
    EXPECT_EQ(name.error(), c.expected) << c.what << ": got " << toString(name.error());
    // Whatever offset the failure happens at, the reader is left at its end.
    EXPECT_TRUE(reader.atEnd()) << c.what;
  }
}

// A chain of backward pointers as long as the buffer allows: each hop is two bytes, pointing
// at the hop before it. Decoding must neither recurse (stack) nor loop forever.
TEST(NameDecode, FollowsAMaximalPointerChainWithoutRecursion) {
  Bytes buffer = {0x01, 'z', 0x00};
  std::size_t previous = 0;
  // 0x3FFF is the largest offset a 14-bit pointer can hold. Hops are added while the next two
  // bytes still end at or below it. The first hop sits at 3 and points to 0, and the next sits at
  // 5 and points to 3.
  while (buffer.size() + 2 <= 0x3FFF) {
    const std::size_t here = buffer.size();
    // The first byte carries the pointer tag 0xC0 together with the top six bits of the 14-bit
    // target offset. The second byte carries the low eight bits.
    buffer.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    buffer.push_back(static_cast<std::uint8_t>(previous & 0xFF));
    previous = here;
  }
  // Starting at the last hop walks back through every hop to "z." at offset 0. The reader then
  // ends two bytes past the starting hop.
  ByteReader reader(buffer, previous);
  const auto name = deserializeName(reader);
  ASSERT_TRUE(name.ok()) << toString(name.error());
  EXPECT_EQ(*name, "z.");
  EXPECT_EQ(reader.position(), previous + 2);
}

// A name of 30,000 one-byte labels decodes, and encodes back the same.
TEST(NameCodec, HandlesNamesWithVeryManyLabels) {
  Bytes buffer;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    // This loop builds 60,001 bytes with no pointers, so the decode walks 30,000 plain labels.
    buffer.insert(buffer.end(), {0x01, 'a'});
    expected += "a.";
  }
  buffer.push_back(0);
  ByteReader reader(buffer);
  const auto name = deserializeName(reader);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, expected);

  Bytes out;
  Labels labels;
  // With a fresh dictionary the output equals the pointer-free input, so no label of this name is
  // compressed against the same name's earlier labels.
  ASSERT_TRUE(serializeName(*name, out, labels).ok());
  EXPECT_EQ(out, buffer);
}

// The names are written in order into one buffer with one shared Labels, and expected is the whole
// buffer afterwards.
struct EncodeCase {
  const char* what;
  std::vector<std::string> names; // written in order into one buffer
  Bytes expected;
};

// The dictionary matches exact text only. "a.b.c." records its own dotted text at 0 plus the
// undotted suffixes "b.c" at 2 and "c" at 4. For "x.a.b.c." the lookup misses "x.a.b.c." and the
// undotted "a.b.c", then hits "b.c", which gives 0xC0 0x02 after the labels x and a.
TEST(NameEncode, CompressesAgainstExactTexts) {
  const EncodeCase cases[] = {
      {"a.b. into an empty buffer", {"a.b."}, {0x01, 'a', 0x01, 'b', 0x00}},
      {"without the trailing dot, same bytes", {"a.b"}, {0x01, 'a', 0x01, 'b', 0x00}},
      {"root twice: a zero byte, then a pointer to it", {".", "."}, {0x00, 0xC0, 0x00}},
      {"the empty text is the root too", {""}, {0x00}},
      {"the same dotted name twice becomes one pointer",
       {"a.b.c.", "a.b.c."},
       {0x01, 'a', 0x01, 'b', 0x01, 'c', 0x00, // 0
        0xC0, 0x00}},
      {"x.a.b.c. after a.b.c.: the undotted a.b.c was never recorded, b.c was",
       {"a.b.c.", "x.a.b.c."},
       {0x01, 'a', 0x01, 'b', 0x01, 'c', 0x00, // 0: a.b.c. ; b.c at 2
        0x01, 'x', 0x01, 'a', 0xC0, 0x02}},
      {"dotted and undotted forms are different keys",
       {"a.b.", "a.b"},
       {0x01, 'a', 0x01, 'b', 0x00, // 0
        0x01, 'a', 0xC0, 0x02}},    // "a.b" is new; suffix "b" at 2
      {"letter case matters",
       {"a.b.", "A.B."},
       {0x01, 'a', 0x01, 'b', 0x00, 0x01, 'A', 0x01, 'B', 0x00}},
      {"empty components are dropped", {"..a..b.."}, {0x01, 'a', 0x01, 'b', 0x00}},
      {"a name made only of dots is the root", {"..."}, {0x00}},
      {"a root after a name with a trailing dot is written as a zero byte",
       {"a.", "."},
       {0x01, 'a', 0x00, 0x00}},
      {"UTF-8 label length counts bytes", {"\xC3\xA9."}, {0x02, 0xC3, 0xA9, 0x00}},
      {"token owner text <Root> is one ordinary label",
       {"<Root>"},
       {0x06, '<', 'R', 'o', 'o', 't', '>', 0x00}},
  };
  // Names within one case share out and labels, so later names can point at earlier ones.
  for (const EncodeCase& c : cases) {
    Bytes out;
    Labels labels;
    for (const std::string& name : c.names) {
      ASSERT_TRUE(serializeName(name, out, labels).ok()) << c.what;
    }
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

// "a.b." leaves exactly two keys: the outer text with its dot at 0, and the undotted suffix "b" at
// 2 (after the 2-byte label "a"). The dotted "b." is never a key.
TEST(NameEncode, RecordsTheOuterNameWithItsDotAndUndottedSuffixes) {
  Bytes out;
  Labels labels;
  ASSERT_TRUE(serializeName("a.b.", out, labels).ok());
  EXPECT_EQ(labels.size(), 2U);
  EXPECT_EQ(labels.find("a.b."), std::optional<std::size_t>(0));
  EXPECT_EQ(labels.find("b"), std::optional<std::size_t>(2));
  EXPECT_EQ(labels.find("b."), std::nullopt);
}

// Past a handful of names the dictionary switches from scanning to hashing; entries
// recorded before and after the switch must still be found, exact text only.
TEST(NameEncode, CompressesAgainstManyEarlierNames) {
  Bytes out;
  Labels labels;
  std::vector<std::size_t> starts;
  for (int i = 0; i < 40; ++i) {
    starts.push_back(out.size());
    ASSERT_TRUE(serializeName("host" + std::to_string(i) + ".zone.", out, labels).ok());
  }
  for (const int i : {0, 7, 20, 39}) {
    const std::size_t before = out.size();
    ASSERT_TRUE(serializeName("host" + std::to_string(i) + ".zone.", out, labels).ok());
    ASSERT_EQ(out.size(), before + 2) << i;
    // The 14-bit offset is rebuilt from the low six bits of the first byte and all of the second.
    // Each repeat must be exactly a 2-byte pointer to where that name was first written.
    EXPECT_EQ(((out[before] & 0x3F) << 8) | out[before + 1], starts[static_cast<std::size_t>(i)])
        << i;
  }
  // "zone" was recorded by the first name, before hashing began.
  const std::size_t before = out.size();
  ASSERT_TRUE(serializeName("other.zone.", out, labels).ok());
  // "host0" takes 1 + 5 = 6 bytes, so "zone" sits at starts[0] + 6. "other.zone." is written as
  // the 6-byte label "other" followed by a pointer there.
  const Bytes tail = {0x05, 'o', 't',  'h',
                      'e',  'r', 0xC0, static_cast<std::uint8_t>(starts[0] + 6)};
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(before), out.end()), tail);
  // find returns an optional, which is tested here for presence only.
  EXPECT_FALSE(labels.find("HOST1.zone.")) << "letter case matters";
  EXPECT_TRUE(labels.find("host1.zone."));
}

TEST(NameEncode, WritesInFullWhenTheEarlierCopyIsBeyondPointerRange) {
  Bytes out(0x4000, 0); // the next name starts at 16384, which no pointer can reach
  Labels labels;
  ASSERT_TRUE(serializeName("a.b.", out, labels).ok());
  ASSERT_TRUE(serializeName("a.b.", out, labels).ok());
  const Bytes full = {0x01, 'a', 0x01, 'b', 0x00};
  // Both copies are written in full, 5 bytes each, because an offset of 16384 or more cannot fit
  // in 14 bits.
  ASSERT_EQ(out.size(), 0x4000 + 2 * full.size());
  EXPECT_TRUE(std::equal(full.begin(), full.end(), out.begin() + 0x4000));
  EXPECT_TRUE(std::equal(full.begin(), full.end(), out.begin() + 0x4000 + 5));
}

TEST(NameEncode, PointerAtTheLastReachableOffset) {
  // The first "a." lands at offset 0x3FFF. The second becomes a pointer whose bytes are 0xC0|0x3F
  // and 0xFF, that is, 0xFF 0xFF.
  Bytes out(0x3FFF, 0);
  Labels labels;
  ASSERT_TRUE(serializeName("a.", out, labels).ok());
  ASSERT_TRUE(serializeName("a.", out, labels).ok());
  EXPECT_EQ(out[out.size() - 2], 0xFF);
  EXPECT_EQ(out[out.size() - 1], 0xFF);
}

// A length byte of 192 or more has top bits 11 and would read back as a pointer. 300 would be cut
// to 300 − 256 = 44 in one byte. So 191 is the largest label accepted.
TEST(NameEncode, RefusesLabelsTheWireCannotCarry) {
  const struct {
    const char* what;
    std::string name;
    DecodeError expected;
  } cases[] = {
      {"192-byte label would read back as a pointer", std::string(192, 'x') + ".",
       DecodeError::invalidLabelSize},
      {"300-byte label would wrap its length byte", "a." + std::string(300, 'x'),
       DecodeError::invalidLabelSize},
      {"not UTF-8", "a\xFF.", DecodeError::unicodeDecodingError},
  };
  for (const auto& c : cases) {
    Bytes out;
    Labels labels;
    const auto written = serializeName(c.name, out, labels);
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error(), c.expected) << c.what;
  }
  Bytes out;
  Labels labels;
  // No trailing dot is needed here; the single 191-byte label is written with length byte 191.
  EXPECT_TRUE(serializeName(std::string(191, 'x'), out, labels).ok()) << "191 bytes still fit";
  EXPECT_EQ(out.front(), 191);
}

} // namespace
} // namespace velmora::dns
