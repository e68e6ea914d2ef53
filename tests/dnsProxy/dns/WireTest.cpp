/*
 * Checks the big-endian readers and writers and the name walker of the DNS wire helpers against
 * small hand-built byte vectors. walkName is driven with a callback that collects each label. Its
 * reported ending and next offset are compared with a table. skipName must agree with walkName,
 * giving the next offset only when the name closes at a root or a pointer and nullopt otherwise. A
 * last test shows that a callback returning false stops the walk.
 */
#include "dnsProxy/dns/Wire.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velmora::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Wire, ReadsAndWritesBigEndianInPlace) {
  // The 0xEE bytes sit outside every value read or written; the last one must come through the
  // writes unchanged.
  Bytes bytes{0xEE, 0x12, 0x34, 0x56, 0x78, 0xEE};
  EXPECT_EQ(readU16At(bytes, 1), 0x1234);
  EXPECT_EQ(readU32At(bytes, 1), 0x12345678U);
  EXPECT_EQ(readU32At(Bytes{0xFF, 0xFF, 0xFF, 0xFE}, 0), 0xFFFFFFFEU) << "no sign extension";

  writeU32At(bytes, 1, 0xA1B2C3D4);
  // The 16-bit write at offset 0 overwrites the first 0xEE and the 0xA1 just written, so the
  // vector ends as 01 02 B2 C3 D4 EE.
  writeU16At(bytes, 0, 0x0102);
  EXPECT_EQ(bytes, (Bytes{0x01, 0x02, 0xB2, 0xC3, 0xD4, 0xEE}));
}

TEST(Wire, WalksANameWithoutFollowingPointers) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t offset;
    NameEnding ending;
    std::size_t next;
    std::vector<std::string> labels;
  };
  // next is the offset just past what was walked. For two labels it is 6: 1+1 for a, 1+2 for bc
  // and 1 for the root byte, leaving the 0xEE unread. Starting past the end reports next as the
  // buffer size, 2, not the start offset. A lone 0x40 is taken as a length of 64 with no bytes
  // behind it, so it ends as overrun.
  const Case cases[] = {
      {"root name", {0x00}, 0, NameEnding::root, 1, {}},
      {"two labels", {0x01, 'a', 0x02, 'b', 'c', 0x00, 0xEE}, 0, NameEnding::root, 6, {"a", "bc"}},
      {"a pointer is two bytes", {0xC0, 0x00, 0xEE}, 0, NameEnding::pointer, 2, {}},
      {"labels then a pointer", {0x01, 'a', 0xC0, 0x05}, 0, NameEnding::pointer, 4, {"a"}},
      {"lengths 64 to 191 are lengths", {0x40}, 0, NameEnding::overrun, 1, {}},
      {"starting at the end", {0x01, 'a'}, 2, NameEnding::cut, 2, {}},
      {"starting past the end", {0x01, 'a'}, 9, NameEnding::cut, 2, {}},
      {"bytes ending between labels", {0x01, 'a'}, 0, NameEnding::cut, 2, {"a"}},
      {"a pointer missing its second byte", {0x01, 'a', 0xC0}, 0, NameEnding::cut, 3, {"a"}},
      {"a label running past the end", {0x01, 'a', 0x05, 'b'}, 0, NameEnding::overrun, 4, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> labels;
    const NameWalk walk = walkName(c.bytes, c.offset, [&](std::span<const std::uint8_t> label) {
      labels.emplace_back(label.begin(), label.end());
      return true;
    });
    EXPECT_EQ(walk.ending, c.ending);
    EXPECT_EQ(walk.next, c.next);
    EXPECT_EQ(labels, c.labels);
    // Only root and pointer close a complete name; for cut and overrun skipName must give nullopt.
    const bool ends = c.ending == NameEnding::root || c.ending == NameEnding::pointer;
    EXPECT_EQ(skipName(c.bytes, c.offset), ends ? std::optional(c.next) : std::nullopt);
  }
}

TEST(Wire, TheLabelHandlerCanStopTheWalk) {
  const Bytes bytes{0x01, 'a', 0x01, '!', 0x01, 'c', 0x00};
  std::size_t seen = 0;
  // The handler refuses the second label, so seen counts it, but the third label is never offered.
  const NameWalk walk = walkName(bytes, 0, [&](std::span<const std::uint8_t> label) {
    ++seen;
    return label[0] != '!';
  });
  EXPECT_EQ(walk.ending, NameEnding::refused);
  EXPECT_EQ(walk.next, 2U) << "at the refused label's length byte";
  EXPECT_EQ(seen, 2U);
}

} // namespace
} // namespace velmora::dns
