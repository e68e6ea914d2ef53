/*
 * Tests that `IPv4` and `IPv6` convert between network-order bytes, presentation text and, for
 * `IPv4`, a host-order number. Both factories must return empty for a wrong byte count or for text
 * that is not exactly one address. Equal addresses must compare and hash alike.
 */
#include "dnsProxy/dns/IP.h"

#include <gtest/gtest.h>
#include <unordered_set>
#include <vector>

namespace velmora::dns {
namespace {

using ByteList = std::vector<std::uint8_t>;

TEST(IPv4, FromNetworkBytesKeepsOctetOrder) {
  const ByteList bytes = {192, 0, 2, 1};
  const auto ip = IPv4::fromNetworkBytes(bytes);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->presentation(), "192.0.2.1");
  EXPECT_EQ(ip->debugDescription(), "192.0.2.1");
  const auto back = ip->bytes();
  EXPECT_EQ(ByteList(back.begin(), back.end()), bytes);
}

TEST(IPv4, RejectsWrongByteCountsAndBadTexts) {
  // Only exactly 4 bytes make an `IPv4`; 0, 3 and 5 are refused.
  for (const ByteList& bytes : {ByteList{}, ByteList{1, 2, 3}, ByteList{1, 2, 3, 4, 5}}) {
    EXPECT_FALSE(IPv4::fromNetworkBytes(bytes)) << bytes.size() << " bytes";
  }
  for (const char* text : {"", "1.2.3", "256.0.0.1", "::1", "1.2.3.4 ", "01.2.3.4x"}) {
    EXPECT_FALSE(IPv4::fromPresentation(text)) << text;
  }
  // The explicit length 12 keeps the NUL and "junk" inside the view; a parser stopping at the NUL
  // would see only a valid address.
  EXPECT_FALSE(IPv4::fromPresentation(std::string_view("1.2.3.4\0junk", 12)))
      << "an embedded NUL must not hide trailing text";
}

TEST(IPv4, HostOrderNumberEqualsItsText) {
  // 127 * 2^24 + 1 is 0x7F000001, whose bytes from high to low are 127, 0, 0, 1, the same address
  // as the text.
  const IPv4 fromNumber(127U * (1U << 24) + 1U);
  const auto fromText = IPv4::fromPresentation("127.0.0.1");
  ASSERT_TRUE(fromText);
  EXPECT_EQ(fromNumber, *fromText);
  EXPECT_EQ(std::hash<IPv4>{}(fromNumber), std::hash<IPv4>{}(*fromText));
  EXPECT_NE(fromNumber, IPv4(127U * (1U << 24) + 2U));
}

TEST(IPv6, LoopbackTextAndBytes) {
  const auto ip = IPv6::fromPresentation("::1");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->presentation(), "::1");
  ByteList expected(16, 0);
  expected[15] = 1;
  const auto bytes = ip->bytes();
  EXPECT_EQ(ByteList(bytes.begin(), bytes.end()), expected);
  // `fromNetworkBytes` returns an optional, compared here with the optional from
  // `fromPresentation`.
  EXPECT_EQ(IPv6::fromNetworkBytes(expected), ip);
}

TEST(IPv6, RejectsWrongByteCountsAndBadTexts) {
  EXPECT_FALSE(IPv6::fromNetworkBytes(ByteList(15, 0)));
  EXPECT_FALSE(IPv6::fromNetworkBytes(ByteList(17, 0)));
  for (const char* text : {"", "1.2.3.4", ":::", "2001:db8::g"}) {
    EXPECT_FALSE(IPv6::fromPresentation(text)) << text;
  }
}

TEST(IPv6, EqualityAndHashFollowThePresentation) {
  const auto a = IPv6::fromPresentation("2001:db8::53");
  const auto b = IPv6::fromPresentation("2001:0db8:0:0:0:0:0:53");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<IPv6>{}(*a), std::hash<IPv6>{}(*b));
  EXPECT_NE(*a, *IPv6::fromPresentation("2001:db8::153"));
  // A default `IPv6` is all zeros, presented as "::".
  EXPECT_EQ(IPv6().presentation(), "::");
}

} // namespace
} // namespace velmora::dns
