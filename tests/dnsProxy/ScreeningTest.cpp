/*
 * Exercises screening of a flow's first DNS datagram. screenDatagram rejects anything shorter than
 * a 12-byte header as invalid. Otherwise it takes the first query name with extractDNSQueryName
 * and reports dohBootstrap when isDohDomain matches that name against dohBlocklist, else clean,
 * logging one line either way. The other tests pin the name extractor's wire and UTF-8 rules, the
 * blocklist's label-boundary matching, and the SERVFAIL and FORMERR replies built from a query's
 * own bytes. Queries are built from one fixed header plus hand-written tails, so each case changes
 * only the bytes it is about.
 */
#include "dnsProxy/Screening.h"

#include "platform/testing/CapturingLogSink.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmora::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::CapturingLogSink;

// Header of a recursive query: id AB CD, flags 01 00, one question, no records.
const Bytes queryHeader{0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Appends raw bytes after the fixed header, for name sections that queryFor's label-by-label
// writing cannot produce.
Bytes withTail(const Bytes& tail) {
  Bytes bytes = queryHeader;
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// A query for `labels` (each written as one wire label), type A, class IN.
Bytes queryFor(const std::vector<std::string>& labels) {
  Bytes bytes = queryHeader;
  for (const std::string& label : labels) {
    bytes.push_back(static_cast<std::uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  // The zero byte ends the name; the four bytes after it are QTYPE and QCLASS, two bytes each.
  bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return bytes;
}

// Puts `count` labels of 40 'a's before `tail`; with count 10 the name passes 400 characters once
// the dots are counted.
std::vector<std::string> manyLabels(std::size_t count, std::vector<std::string> tail) {
  std::vector<std::string> labels(count, std::string(40, 'a'));
  labels.insert(labels.end(), tail.begin(), tail.end());
  return labels;
}

TEST(Screening, JudgesTheFirstDatagram) {
  struct Case {
    const char* what;
    Bytes datagram;
    ScreeningVerdict verdict;
    std::vector<std::string> lines;
  };
  // Each case gives the expected verdict and the exact log lines captured; the 11-byte case logs
  // nothing because it is rejected before any name is read.
  const Case cases[] = {
      {"11 bytes cannot hold a header", Bytes(11, 0), ScreeningVerdict::invalid, {}},
      {"a bare 12-byte header has no name but is forwarded",
       queryHeader,
       ScreeningVerdict::clean,
       {"DNS query name parse failed"}},
      {"an ordinary name",
       queryFor({"www", "example", "com"}),
       ScreeningVerdict::clean,
       {"DNS query received"}},
      {"a blocklisted host",
       queryFor({"dns", "google"}),
       ScreeningVerdict::dohBootstrap,
       {"DNS query received"}},
      {"a blocklisted host in mixed case",
       queryFor({"Dns", "QUAD9", "net"}),
       ScreeningVerdict::dohBootstrap,
       {"DNS query received"}},
      {"a name below a blocklisted host",
       queryFor({"x", "y", "doh", "opendns", "com"}),
       ScreeningVerdict::dohBootstrap,
       {"DNS query received"}},
      {"a look-alike without a label boundary",
       queryFor({"xdns", "google"}),
       ScreeningVerdict::clean,
       {"DNS query received"}},
      {"a dot inside one label reads like a boundary",
       queryFor({"dns.google"}),
       ScreeningVerdict::dohBootstrap,
       {"DNS query received"}},
      {"a name too long for the stack buffer is still matched",
       queryFor(manyLabels(10, {"family", "cloudflare-dns", "com"})),
       ScreeningVerdict::dohBootstrap,
       {"DNS query received"}},
      {"a long clean name",
       queryFor(manyLabels(10, {"example", "com"})),
       ScreeningVerdict::clean,
       {"DNS query received"}},
      {"a name hidden behind a pointer is not followed",
       withTail({0xC0, 0x0C}),
       ScreeningVerdict::clean,
       {"DNS query name parse failed"}},
      {"a label promising more bytes than sent",
       withTail({0x03, 'd', 'n', 's', 0x06, 'g', 'o'}),
       ScreeningVerdict::clean,
       {"DNS query name parse failed"}},
      {"a label that is not UTF-8",
       withTail({0x02, 'a', 0xFF, 0x00}),
       ScreeningVerdict::clean,
       {"DNS query name parse failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink per case, so each case sees only the lines its own call logged.
    CapturingLogSink sink;
    EXPECT_EQ(screenDatagram(c.datagram), c.verdict);
    EXPECT_EQ(sink.messages(), c.lines);
  }
}

TEST(Screening, ExtractsTheFirstNameRaw) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::string> name;
  };
  // Names are read straight after the 12-byte header whatever QDCOUNT says. A zero byte, a pointer
  // or the end of the data ends them. No name comes back when no label precedes the end, when a
  // label overruns, or when any single label is not valid UTF-8 on its own.
  const Case cases[] = {
      {"labels joined, case kept", queryFor({"WwW", "Example", "COM"}), "WwW.Example.COM"},
      {"question count is not consulted",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'a', 0x00},
       "a"},
      {"a name running to the end without its zero byte", withTail({0x03, 'a', 'b', 'c'}), "abc"},
      {"a pointer after labels ends the name", withTail({0x01, 'a', 0xC0, 0x0C}), "a"},
      {"lengths 64 to 191 are taken as lengths", withTail([] {
         // Length byte 0x80 followed by 128 characters: only bytes from 0xC0 up read as pointers
         // here, so this is one 128-byte label.
         Bytes tail{0x80};
         tail.insert(tail.end(), 0x80, 'z');
         return tail;
       }()),
       std::string(0x80, 'z')},
      {"multi-byte UTF-8 is kept", withTail({0x02, 0xC3, 0xA9, 0x00}), "\xC3\xA9"},
      {"12 bytes", queryHeader, std::nullopt},
      {"13 bytes ending the name at once", withTail({0x00}), std::nullopt},
      {"pointer first", withTail({0xC0, 0x0C}), std::nullopt},
      {"last label overruns", withTail({0x01, 'a', 0x05, 'b'}), std::nullopt},
      {"overlong UTF-8 (C0 80 for NUL)", withTail({0x02, 0xC0, 0x80}), std::nullopt},
      {"UTF-16 surrogate encoded in UTF-8", withTail({0x03, 0xED, 0xA0, 0x80}), std::nullopt},
      {"a code point beyond U+10FFFF", withTail({0x04, 0xF4, 0x90, 0x80, 0x80}), std::nullopt},
      {"a sequence split across labels", withTail({0x01, 0xC3, 0x01, 0xA9}), std::nullopt},
      {"a truncated sequence", withTail({0x02, 'a', 0xE2}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extractDNSQueryName(c.datagram), c.name);
  }
}

TEST(Screening, MatchesBlocklistedHostsAndNamesBelowThem) {
  // Every blocklist entry must match itself and any name one label below it, but not a name that
  // merely begins with it.
  for (const std::string_view entry : dohBlocklist) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(isDohDomain(entry));
    EXPECT_TRUE(isDohDomain("sub." + std::string(entry)));
    EXPECT_FALSE(isDohDomain(std::string(entry) + ".example"));
  }
  struct Case {
    const char* name;
    bool doh;
  };
  // Matching ignores case and runs of leading or trailing dots, and needs a real dot right before
  // the entry, so a label that only ends in the entry's first label does not match.
  const Case cases[] = {
      {"DNS.GOOGLE", true},
      {".dns.google.", true},
      {"..dns.google...", true},
      {"\xC3\xA9.doh.cleanbrowsing.org", true}, // non-ASCII label above the entry
      {"xdns.google", false},
      {"mydoh.opendns.com.", false},
      {"google", false},
      {"quad9.net", false},
      {"cloudflare-dns.com.evil", false},
      {"", false},
      {"...", false},
      {"dns\xE2\x80\xA4google", false}, // U+2024 ONE DOT LEADER is not a dot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDohDomain(c.name), c.doh);
  }
}

TEST(Screening, BuildsServfailFromTheQuery) {
  struct Case {
    const char* what;
    Bytes query;
    Bytes answer;
  };
  // Per the DNS header layout, the reply keeps the ID, QDCOUNT and every byte after the header. It
  // sets QR, copies RD, and replaces the rest of the flags with RA and RCODE 2. So flags 01 20
  // become 81 82 and 7F FF become 81 82, and ANCOUNT, NSCOUNT and ARCOUNT drop to zero even though
  // the OPT record's bytes stay.
  const Case cases[] = {
      {"RD set, one additional record kept as bytes but not announced",
       {0xAB, 0xCD, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // header
        0x01, 'a',  0x00, 0x00, 0x01, 0x00, 0x01,                               // question
        0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},      // OPT
       {0xAB, 0xCD, 0x81, 0x82, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header
        0x01, 'a',  0x00, 0x00, 0x01, 0x00, 0x01,                               // unchanged
        0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"RD clear",
       {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0x12, 0x34, 0x80, 0x82, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"opcode, AA and TC cleared; every count but QDCOUNT zeroed",
       {0x00, 0x01, 0x7F, 0xFF, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05},
       {0x00, 0x01, 0x81, 0x82, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(makeSERVFAILResponse(c.query), c.answer);
  }
  // Fewer than 12 bytes hold no header to echo, so no reply is built.
  EXPECT_EQ(makeSERVFAILResponse(Bytes(11, 0)), std::nullopt);
}

TEST(Screening, BuildsFormerrFromTheQuerysHeaderAndQuestions) {
  struct Case {
    const char* what;
    Bytes query;
    Bytes answer;
  };
  // Only the header and the questions QDCOUNT announces are copied, with RCODE 1. Bytes after the
  // last question, such as an additional record or the trailing EE, are dropped. A question's
  // compression pointer is copied as it stands rather than followed. When a question cannot be
  // parsed, the reply is the header alone with QDCOUNT zero.
  const Case cases[] = {
      {"the client's additional record does not come back",
       {0xAB, 0xCD, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // header
        0x01, 'a',  0x00, 0x00, 0x01, 0x00, 0x01,                               // question
        0x01, 0xFF, 0x00, 0xFF, 0xED, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x04, 0xDE, 0xAD, 0xBE, 0xEF}, // a token record of the client's, its owner not UTF-8
       {0xAB, 0xCD, 0x81, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header
        0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01}},
      {"two questions, the second's name a pointer to the first",
       {0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
        'a',  0x00, 0x00, 0x01, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01, 0xEE},
       {0x00, 0x02, 0x80, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
        'a',  0x00, 0x00, 0x01, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01}},
      {"a question that runs off the end: the header alone, no question announced",
       {0x00, 0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 'a'},
       {0x00, 0x03, 0x81, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"a reserved label type: the header alone",
       {0x00, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x01},
       {0x00, 0x04, 0x81, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(makeFORMERRResponse(c.query), c.answer);
  }
  // As with SERVFAIL, a datagram too short for a header yields no reply.
  EXPECT_EQ(makeFORMERRResponse(Bytes(11, 0)), std::nullopt);
}

} // namespace
} // namespace velmora::proxy
