/*
 * Tests the property-list codec: decodePropertyList over XML and binary bytes, and
 * encodeXMLPropertyList. Decoding is expected to refuse input that libplist would misread, abort
 * on or recurse too deeply over, rather than return some value. That covers loose integer text,
 * NUL in keys, nesting or container counts past a limit, and binary fields reaching past their
 * bytes. Helpers build the inputs: xmlDocument wraps a body, decodeText passes text as bytes,
 * binaryFromXML has libplist write binary, and handMadeBinary lays objects out byte by byte.
 */
#include "platform/linux/PropertyListCodec.h"

#include <gtest/gtest.h>
#include <limits>
#include <plist/plist.h>
#include <string>

namespace velmora::platform {
namespace {

// Wraps a body in the XML declaration and a plist root element.
std::string xmlDocument(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// Views the text's bytes in place; the size is passed, so no terminating NUL is needed.
std::optional<PropertyValue> decodeText(std::string_view text) {
  return decodePropertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The integer under "n" of <dict><key>n</key><integer>TEXT</integer></dict>.
std::optional<Number> integerFromXML(std::string_view text) {
  // nullopt when decoding refuses; a decoded value of another shape makes get or at throw, which
  // the test reports as a failure.
  const auto root = decodeText(
      xmlDocument("<dict><key>n</key><integer>" + std::string(text) + "</integer></dict>"));
  if (!root) {
    return std::nullopt;
  }
  return std::get<Number>(std::get<PropertyDictionary>(root->value).at("n").value);
}

// Accepted: an optional single sign, decimal (a leading zero stays decimal) or 0x hex, and
// surrounding white space. Values above 2^63-1 up to 2^64-1 are kept unsigned. Every text libplist
// would read some other way must be refused.
TEST(PropertyListDecode, IntegerTextFollowsTheSystemReader) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    const char* text;
    std::optional<Number> expected;
  };
  const Case cases[] = {
      {"plain", "4294967295", Number{std::int64_t{4294967295}}},
      {"negative stays signed", "-1", Number{std::int64_t{-1}}},
      {"lowest signed", "-9223372036854775808", Number{min64}},
      {"unsigned above 2^63-1 is not read as negative", "18446744073709551615", Number{max64}},
      {"hex", "0x10", Number{std::int64_t{16}}},
      {"plus sign", "+5", Number{std::int64_t{5}}},
      {"surrounding white space", " 12\n", Number{std::int64_t{12}}},
      {"leading zero is decimal, not octal", "010", Number{std::int64_t{10}}},
      {"trailing garbage (libplist reads 12)", "12abc", std::nullopt},
      {"empty (libplist reads 0)", "", std::nullopt},
      {"beyond 64 bits (libplist saturates)", "18446744073709551616", std::nullopt},
      {"below -2^63 (libplist wraps to 2^63-1)", "-9223372036854775809", std::nullopt},
      {"far below (libplist wraps to 1)", "-99999999999999999999", std::nullopt},
      {"entity instead of digits", "&#49;2", std::nullopt},
      {"markup inside the digits", "<![CDATA[7]]>", std::nullopt},
      {"double sign", "+-5", std::nullopt},
      {"real text", "1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integerFromXML(c.text), c.expected) << c.what;
  }
}

// Both are elements libplist would take as zero: one with no text and one with an attribute.
TEST(PropertyListDecode, RefusesIntegerElementsLibplistWouldReadAsZero) {
  EXPECT_FALSE(decodeText(xmlDocument("<dict><key>n</key><integer/></dict>")));
  EXPECT_FALSE(decodeText(xmlDocument("<dict><key>n</key><integer a=\"1\">5</integer></dict>")));
}

// Integer checks must look only at real integer elements, not at a comment or a key that merely
// contains the word.
TEST(PropertyListDecode, IgnoresIntegerLookalikesInCommentsAndOtherElements) {
  const auto root = decodeText(xmlDocument("<!-- <integer>junk</integer> -->"
                                           "<dict><key>integers</key><string>x</string></dict>"));
  ASSERT_TRUE(root);
  EXPECT_EQ(std::get<PropertyDictionary>(root->value).at("integers"), PropertyValue{"x"});
}

// 200 nested arrays pass and 300 do not, with or without white space in the tag. A total of 10001
// inner containers is refused even when nesting stays shallow.
TEST(PropertyListDecode, RefusesDeepNestingAndNonPropertyLists) {
  const auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
      out += text;
    }
    return out;
  };
  EXPECT_TRUE(decodeText(xmlDocument(repeat("<array>", 200) + repeat("</array>", 200))));
  EXPECT_FALSE(decodeText(xmlDocument(repeat("<array>", 300) + repeat("</array>", 300))));
  EXPECT_FALSE(decodeText(xmlDocument(repeat("<array >", 300) + repeat("</array>", 300))))
      << "white space in the tag";
  // Closing tags hidden where libplist does not read them cannot reset the count for long.
  EXPECT_FALSE(decodeText(
      xmlDocument(repeat(repeat("<array>", 200) + "<?pi " + repeat("</array>", 200) + "?>", 60) +
                  repeat("</array>", 12000))));
  EXPECT_FALSE(decodeText(xmlDocument("<array>" + repeat("<array></array>", 10001) + "</array>")))
      << "too many containers in all";
  // Empty input, plain text and an unclosed document are all refused.
  EXPECT_FALSE(decodeText(""));
  EXPECT_FALSE(decodeText("not a property list"));
  EXPECT_FALSE(decodeText("<plist><dict><key>a</key><true/>"));
}

// Binary property lists made by libplist from XML, so each integer width is exercised.
std::vector<std::uint8_t> binaryFromXML(std::string_view xml) {
  plist_t root = nullptr;
  // libplist itself writes the binary form, so the integer widths are the ones it picks.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::vector<std::uint8_t> out(bytes, bytes + length);
  // Each buffer goes back through its matching libplist free: the bytes through plist_to_bin_free,
  // the tree through plist_free.
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

// -1 written in eight bytes must come back as -1, and 2^64-1 written in sixteen bytes must come
// back unsigned.
TEST(PropertyListDecode, BinaryIntegersKeepTheirSign) {
  struct Case {
    const char* what;
    const char* text;
    Number expected;
  };
  const Case cases[] = {
      {"one byte", "7", Number{std::int64_t{7}}},
      {"four bytes", "4294967295", Number{std::int64_t{4294967295}}},
      {"eight bytes, negative", "-1", Number{std::int64_t{-1}}},
      {"sixteen bytes", "18446744073709551615", Number{std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const Case& c : cases) {
    const auto binary =
        binaryFromXML(xmlDocument("<array><integer>" + std::string(c.text) + "</integer></array>"));
    // Checks the bplist00 magic, so the binary reader is the one under test and not the XML
    // reader.
    ASSERT_TRUE(binary.size() > 8 &&
                std::string_view(reinterpret_cast<const char*>(binary.data()), 8) == "bplist00")
        << c.what;
    const auto root = decodePropertyList(binary);
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(std::get<PropertyArray>(root->value).at(0), PropertyValue{c.expected}) << c.what;
  }
}

// A binary property list laid out by hand: objects in order, 2-byte references, 4-byte
// offsets, object 0 on top.
std::vector<std::uint8_t> handMadeBinary(const std::vector<std::vector<std::uint8_t>>& objects) {
  // Each object's offset is taken just before it is appended. The offset table follows, then a
  // trailer: six zero bytes, the offset and reference widths, and three 8-byte fields for object
  // count, top object and table offset.
  std::vector<std::uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint32_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  const auto tableOffset = static_cast<std::uint64_t>(out.size());
  // Writes width bytes, most significant first: 0x0102 at width 4 gives 00 00 01 02.
  const auto appendBigEndian = [&](std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  for (const std::uint32_t offset : offsets) {
    appendBigEndian(offset, 4);
  }
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 4, 2});
  appendBigEndian(objects.size(), 8);
  appendBigEndian(0, 8);
  appendBigEndian(tableOffset, 8);
  return out;
}

// Arrays nested `depth` deep, the innermost one empty.
std::vector<std::uint8_t> nestedArrays(std::size_t depth) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (std::size_t i = 0; i < depth; ++i) {
    // Object i holds one reference to object i+1, high byte first, so each array contains the next
    // one.
    objects.push_back(
        {0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  }
  objects.push_back({0xA0});
  return handMadeBinary(objects);
}

// The NUL key is refused, while the same layout with 'x' in its place decodes. Depth 200 passes
// and 300 fails, and an array whose reference points back to itself is refused.
TEST(PropertyListDecode, RefusesBinaryListsThatLibplistCannotSurvive) {
  // libplist aborts on an assertion when it hands out a key holding NUL.
  const auto nulKey = handMadeBinary({{0xD1, 0, 1, 0, 2}, {0x53, 'a', 0, 'b'}, {0x09}});
  EXPECT_FALSE(decodePropertyList(nulKey));
  const auto plainKey = handMadeBinary({{0xD1, 0, 1, 0, 2}, {0x53, 'a', 'x', 'b'}, {0x09}});
  const auto decoded = decodePropertyList(plainKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<PropertyDictionary>(decoded->value).at("axb"), PropertyValue{Number{true}});
  // libplist parses and frees recursively: deep nesting would overflow the stack.
  EXPECT_TRUE(decodePropertyList(nestedArrays(200)));
  EXPECT_FALSE(decodePropertyList(nestedArrays(300)));
  EXPECT_FALSE(decodePropertyList(nestedArrays(100000)));
  EXPECT_FALSE(decodePropertyList(handMadeBinary({{0xA1, 0, 0}}))) << "an array holding itself";
}

// Each case has a count or a reference that reaches beyond the bytes given, or a key holding a
// zero unit; all must be refused.
TEST(PropertyListDecode, RefusesBinaryListsWhoseFieldsReachPastTheirBytes) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> objects;
  };
  const Case cases[] = {
      {"string whose 8-byte count object is cut short", {{0x5F, 0x13, 0x00}}},
      {"dictionary claiming 255 pairs with no references", {{0xDF, 0x10, 0xFF}}},
      {"array referring to an object that is not there", {{0xA1, 0x00, 0x05}}},
      {"UTF-16 key holding a zero unit", {{0xD1, 0, 1, 0, 2}, {0x62, 0, 'a', 0, 0}, {0x09}}},
      {"ASCII key with NUL, its length in a count object",
       {{0xD1, 0, 1, 0, 2}, {0x5F, 0x10, 0x03, 'a', 0, 'b'}, {0x09}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decodePropertyList(handMadeBinary(c.objects))) << c.what;
  }
}

// NUL is refused whether written as a decimal entity, a hex entity or a raw byte.
TEST(PropertyListDecode, RefusesNulInXML) {
  EXPECT_FALSE(decodeText(xmlDocument("<dict><key>a&#0;b</key><true/></dict>")));
  EXPECT_FALSE(decodeText(xmlDocument("<dict><key>a&#x00;b</key><true/></dict>")));
  // Appending '\0' as a char keeps it in the string; inside a string literal it would end the text
  // there.
  EXPECT_FALSE(
      decodeText(xmlDocument(std::string("<dict><key>a") + '\0' + "b</key><true/></dict>")));
}

// Covers every value kind, including text needing XML escaping and non-ASCII characters.
TEST(PropertyListRoundTrip, EveryValueKindSurvivesEncodeAndDecode) {
  const PropertyValue root{PropertyDictionary{
      {"flag", PropertyValue{Number{true}}},
      {"signed", PropertyValue{Number{std::int64_t{-42}}}},
      {"unsigned", PropertyValue{Number{std::int64_t{4294967295}}}},
      {"real", PropertyValue{Number{0.5}}},
      {"text", PropertyValue{std::string("Mac <&> \"name\" ✅")}},
      {"data", PropertyValue{std::vector<std::uint8_t>{0, 1, 255}}},
      {"list",
       PropertyValue{PropertyArray{PropertyValue{"a"}, PropertyValue{PropertyDictionary{}}}}},
  }};
  const auto xml = encodeXMLPropertyList(root);
  ASSERT_TRUE(xml);
  // Decoding the encoder's output must give back exactly the same value.
  EXPECT_EQ(decodeText(*xml), root);
}

// The encoder refuses 2^64-1, a string holding NUL and a key holding NUL.
TEST(PropertyListEncode, RefusesValuesAPropertyListCannotHold) {
  EXPECT_FALSE(encodeXMLPropertyList(
      PropertyValue{Number{std::uint64_t{std::numeric_limits<std::uint64_t>::max()}}}));
  // The length constructor keeps the embedded NUL; a plain literal would stop at it.
  EXPECT_FALSE(encodeXMLPropertyList(PropertyValue{std::string("a\0b", 3)}));
  EXPECT_FALSE(encodeXMLPropertyList(
      PropertyValue{PropertyDictionary{{std::string("k\0", 2), PropertyValue{"v"}}}}));
}

} // namespace
} // namespace velmora::platform
