/*
 * Tests cleanDeviceName. It keeps printable UTF-8 text, including non-ASCII letters and emoji. It
 * drops C0, DEL and C1 control characters and every malformed byte sequence. It cuts the result to
 * at most 255 bytes without splitting a character.
 */
#include "VelmoraMacProxy/DeviceName.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

TEST(DeviceName, DropsWhatAStoreMustNotCarry) {
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  // Malformed input disappears without a replacement character: a lone continuation byte, a
  // sequence cut off at the end, an overlong two-byte form and an encoded surrogate all vanish,
  // leaving the letters around them joined.
  const Case cases[] = {
      {"plain text and non-ASCII letters stay", "Zoë’s MacBook 💻", "Zoë’s MacBook 💻"},
      {"raw NUL", std::string("Build\0Box", 9), "BuildBox"},
      {"line breaks and tabs (forged log lines)", "Box\r\nVelmora: forged\t", "BoxVelmora: forged"},
      {"DEL and C1 controls",
       "A\x7F"
       "B\xC2\x85"
       "C\xC2\x9F",
       "ABC"},
      {"stray continuation and cut sequences",
       "A\x80"
       "B\xE2\x82",
       "AB"},
      {"overlong encoding of '/'",
       "A\xC0\xAF"
       "B",
       "AB"},
      {"encoded surrogate",
       "A\xED\xA0\x80"
       "B",
       "AB"},
      {"only controls", "\x01\x02\x1B", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanDeviceName(c.name), c.expected) << c.what;
  }
}

// Plain ASCII is cut at exactly 255 bytes, however long the input.
TEST(DeviceName, IsCutAt255BytesOnACharacterBoundary) {
  // A 1.1 MB PRETTY_HOSTNAME once made a store the proxy refused to read.
  EXPECT_EQ(cleanDeviceName(std::string(1'100'000, 'x')), std::string(255, 'x'));
  std::string twoByteLetters;
  for (int i = 0; i < 200; ++i) {
    twoByteLetters += "é";
  }
  const std::string cut = cleanDeviceName(twoByteLetters);
  // 200 two-byte letters make 400 bytes. 127 letters fill 254 bytes, and the 128th would end at
  // byte 256, so the cut stops at 254.
  EXPECT_EQ(cut.size(), 254U) << "the 128th letter would need bytes 255 and 256";
  EXPECT_EQ(cut, twoByteLetters.substr(0, 254));
}

} // namespace
} // namespace velmora::host
