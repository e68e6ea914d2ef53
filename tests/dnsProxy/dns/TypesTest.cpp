/*
 * Tests the readable text and comparison rules of the DNS types. toString names each DecodeError,
 * debugDescription renders type numbers and whole Messages, and each record kind defines its own
 * equality and hash. It also tests the free functions that read and write the fields shared by
 * every ResourceRecord alternative.
 */
#include "dnsProxy/dns/Message.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace velmora::dns {
namespace {

// Each error's text is exactly its enumerator name.
TEST(DecodeErrorText, IsTheCaseName) {
  const struct {
    DecodeError error;
    std::string_view text;
  } cases[] = {
      {DecodeError::invalidMessageSize, "invalidMessageSize"},
      {DecodeError::invalidLabelSize, "invalidLabelSize"},
      {DecodeError::invalidLabelOffset, "invalidLabelOffset"},
      {DecodeError::unicodeDecodingError, "unicodeDecodingError"},
      {DecodeError::invalidIntegerSize, "invalidIntegerSize"},
      {DecodeError::invalidIPAddress, "invalidIPAddress"},
      {DecodeError::invalidDataSize, "invalidDataSize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.error), c.text);
  }
}

// Only the twelve listed values have names. Any other value, including 41 and 0, prints "Unknown".
TEST(Mnemonic, MapsTheTwelveKnownValuesAndNothingElse) {
  const struct {
    std::uint16_t value;
    std::string_view text;
  } cases[] = {
      {1, "A"},       {2, "NS"},       {5, "CNAME"},       {6, "SOA"},
      {12, "PTR"},    {15, "MX"},      {16, "TXT"},        {28, "AAAA"},
      {33, "SRV"},    {251, "IXFR"},   {252, "AXFR"},      {255, "*"},
      {0, "Unknown"}, {41, "Unknown"}, {65517, "Unknown"}, {3, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debugDescription(c.value), c.text) << c.value;
  }
}

// A default Message prints as a request with no returnCode. A response adds returnCode right after
// the id.
TEST(MessageDebugText, QueryAndResponseHeaders) {
  Message query;
  query.id = 7;
  EXPECT_EQ(debugDescription(query),
            "DNS Request(id: 7, authoritativeAnswer: false, truncation: false, "
            "recursionDesired: false, recursionAvailable: false, questions: [], answers: [], "
            "authorities: [], additional: [])");

  Message response = query;
  response.type = MessageType::response;
  response.returnCode = rcode::nonExistentDomain;
  EXPECT_TRUE(debugDescription(response).starts_with(
      "DNS Response(id: 7, returnCode: 3, authoritativeAnswer: false"));
}

TEST(MessageDebugText, ListsElementsWithFieldsInDeclarationOrder) {
  Message message;
  message.id = 1;
  message.recursionDesired = true;
  // Class values print through the same mnemonic table as types, so class internet appears as "A"
  // and 1232 as "Unknown". The raw record lists only its data length.
  message.questions.push_back({"a.b.", recordType::host, false, recordClass::internet});
  message.answers.emplace_back(
      HostRecord<IPv4>{"a.b.", true, recordClass::internet, 60, IPv4(0xC0000201U)});
  message.additional.emplace_back(Record{".", 41, 1232, false, 0, {}});
  EXPECT_EQ(debugDescription(message),
            "DNS Request(id: 1, authoritativeAnswer: false, truncation: false, "
            "recursionDesired: true, recursionAvailable: false, "
            "questions: [Question(name: \"a.b.\", type: A, unique: false, internetClass: A)], "
            "answers: [HostRecord<IPv4>(name: \"a.b.\", unique: true, internetClass: A, ttl: 60, "
            "ip: 192.0.2.1)], authorities: [], "
            "additional: [Record(name: \".\", type: Unknown, internetClass: Unknown, unique: "
            "false, ttl: 0, data: 0 bytes)])");
}

// Hosts and services compare equal whenever their names match, whatever else differs. Pointers
// compare name and destination but hash the destination only, so "p." and "q." with the same
// destination differ yet hash alike. The set therefore keeps one of the two equal hosts.
TEST(RecordEquality, FollowsEachKindsOwnRule) {
  const HostRecord<IPv4> one{"a.", false, 1, 60, IPv4(1U)};
  const HostRecord<IPv4> other{"a.", true, 3, 5, IPv4(2U)};
  EXPECT_EQ(one, other) << "hosts compare names only";
  EXPECT_EQ(std::hash<HostRecord<IPv4>>{}(one), std::hash<HostRecord<IPv4>>{}(other));
  EXPECT_NE(one, (HostRecord<IPv4>{"b.", false, 1, 60, IPv4(1U)}));

  EXPECT_EQ((ServiceRecord{"s.", false, 1, 0, 1, 2, 3, "x."}),
            (ServiceRecord{"s.", false, 1, 0, 9, 9, 9, "y."}));

  const PointerRecord ptr{"p.", false, 1, 0, "d."};
  EXPECT_EQ(ptr, (PointerRecord{"p.", true, 3, 9, "d."}));
  EXPECT_NE(ptr, (PointerRecord{"p.", false, 1, 0, "e."}));
  EXPECT_NE(ptr, (PointerRecord{"q.", false, 1, 0, "d."}));
  EXPECT_EQ(std::hash<PointerRecord>{}(ptr),
            std::hash<PointerRecord>{}(PointerRecord{"q.", false, 1, 0, "d."}))
      << "pointers hash the destination only";

  std::unordered_set<HostRecord<IPv4>> set{one, other};
  EXPECT_EQ(set.size(), 1U);
}

TEST(RecordInterface, ReadsAndWritesSharedFieldsOfAnyKind) {
  // name, unique, internetClass and ttl return references into whichever alternative is held, so
  // assigning through them changes the alias itself. wireType gives the fixed TYPE of a typed
  // kind, or the stored number of a raw Record.
  ResourceRecord record = AliasRecord{"a.", false, 1, 10, "b."};
  name(record) = "c.";
  unique(record) = true;
  internetClass(record) = recordClass::chaos;
  ttl(record) = 99;
  const auto& alias = std::get<AliasRecord>(record);
  EXPECT_EQ(alias.name, "c.");
  EXPECT_TRUE(alias.unique);
  EXPECT_EQ(alias.internetClass, recordClass::chaos);
  EXPECT_EQ(alias.ttl, 99U);
  EXPECT_EQ(wireType(record), recordType::alias);
  EXPECT_EQ(wireType(ResourceRecord{Record{"x.", 65517, 1, false, 0, {}}}), 65517);
  EXPECT_EQ(wireType(ResourceRecord{HostRecord<IPv6>{}}), recordType::host6);
}

} // namespace
} // namespace velmora::dns
