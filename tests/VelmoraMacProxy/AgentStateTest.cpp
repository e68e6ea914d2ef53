/*
 * Tests loadAgentStateToken against state files written into a fresh temporary folder for each
 * test. The cases cover the token's range and integer spellings, the required keys and their
 * types, files that cannot be read at all, and a round trip through AgentState's own encoding.
 * Most cases run twice, once as XML and once as the binary property list libplist makes from the
 * same XML, and both forms must give the same TokenLoad. The real libplist reader is used, so
 * libplist's own integer readings are part of what is checked.
 */
#include "VelmoraMacProxy/AgentState.h"

#include "platform/linux/LibplistPropertyListReader.h"
#include "platform/linux/PropertyListCodec.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

class AgentStateFileTest : public ::testing::Test {
protected:
  // mkdtemp replaces the XXXXXX in place inside the string's buffer, so pattern then names the
  // created folder; a null return fails the fixture before the test body runs.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writing to the same name truncates and replaces the file, so the cases of one test reuse
  // "state.plist" one after another.
  fs::path write(std::string_view name, std::string_view bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  TokenLoad load(const fs::path& path) const { return loadAgentStateToken(path, reader_); }

  fs::path folder_;
  platform::LibplistPropertyListReader reader_;
};

// A state file whose dictionary holds `entries` (XML key/value elements).
std::string stateXML(std::string_view entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         std::string(entries) + "</dict>\n</plist>\n";
}

// The three keys besides "dnsToken", valid.
constexpr std::string_view otherKeys = "<key>agentUID</key><string>A-1</string>"
                                       "<key>userID</key><integer>77</integer>"
                                       "<key>registrationCompleted</key><true/>";

std::string withToken(std::string_view tokenText) {
  return stateXML("<key>dnsToken</key><integer>" + std::string(tokenText) + "</integer>" +
                  std::string(otherKeys));
}

// The binary form of an XML property list, made by libplist itself.
std::string binaryOf(const std::string& xml) {
  // A null root means libplist could not parse the fixture; the case is then marked failed and an
  // empty string is returned instead of binary bytes.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (root == nullptr) {
    ADD_FAILURE() << "fixture is not XML: " << xml;
    return {};
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  // plist_to_bin allocates the bytes, which are copied into the std::string and released with
  // libplist's own free call, and the tree is freed after.
  plist_to_bin(root, &bytes, &length);
  std::string binary(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return binary;
}

// Expected results compare token and outcome together; invalid and failed expect token 0, so a
// non-zero token returned on those outcomes also fails the check.
constexpr TokenLoad loaded(std::uint32_t token) {
  return {token, TokenLoadOutcome::loaded};
}
// invalid: the file and its keys read correctly but the token is outside 1..4294967295. failed:
// the file, or a key of the right type, could not be read.
constexpr TokenLoad invalid{0, TokenLoadOutcome::invalid};
constexpr TokenLoad failed{0, TokenLoadOutcome::failed};

struct Case {
  const char* what;
  std::string xml;
  TokenLoad expected;
  bool binaryToo; // the same content as a binary property list gives the same outcome
};

// Three bands are checked. 1 through 2^32-1 loads; any other value a signed 64-bit integer holds
// is invalid; a value it cannot hold fails. For example, "-1" is invalid while
// "18446744073709551615" fails, so a negative number must not be confused with a huge unsigned
// one. The XML-only cases are spellings libplist reads in its own way, and the expected results
// show the token follows the decimal text: "010" loads 10, "0x10" loads 16, and "12abc" or an
// empty integer fail.
TEST_F(AgentStateFileTest, TokenRangeAndIntegerTextInXMLAndBinary) {
  const Case cases[] = {
      {"largest token", withToken("4294967295"), loaded(4294967295), true},
      {"smallest token", withToken("1"), loaded(1), true},
      {"one past 32 bits", withToken("4294967296"), invalid, true},
      {"zero", withToken("0"), invalid, true},
      {"negative: libplist reads -1 as 2^64-1", withToken("-1"), invalid, true},
      {"largest signed", withToken("9223372036854775807"), invalid, true},
      {"smallest signed", withToken("-9223372036854775808"), invalid, true},
      {"beyond signed: does not fit the field", withToken("9223372036854775808"), failed, true},
      {"2^64-1: not to be taken for -1", withToken("18446744073709551615"), failed, true},
      {"beyond 64 bits: libplist saturates", withToken("99999999999999999999"), failed, false},
      {"below -2^63: libplist wraps to 2^63-1", withToken("-9223372036854775809"), failed, false},
      {"far below: libplist wraps to token 1", withToken("-99999999999999999999"), failed, false},
      {"trailing garbage: libplist reads token 12", withToken("12abc"), failed, false},
      {"empty integer: libplist reads 0", withToken(""), failed, false},
      {"leading zero is decimal, libplist reads octal 8", withToken("010"), loaded(10), false},
      {"hex", withToken("0x10"), loaded(16), false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so only this case's content is read.
    EXPECT_EQ(load(write("state.plist", c.xml)), c.expected) << "XML: " << c.what;
    if (c.binaryToo) {
      EXPECT_EQ(load(write("state.plist", binaryOf(c.xml))), c.expected) << "binary: " << c.what;
    }
  }
}

// Only the four keys with their exact types make a state. Extra keys of any type are ignored, and
// registrationCompleted may be false. A missing or mistyped key fails rather than being defaulted:
// a token given as a string, real or boolean fails, and so does a userID beyond the signed 64-bit
// range. A root that is not a dictionary fails too.
TEST_F(AgentStateFileTest, KeysAndTypesInXMLAndBinary) {
  const std::string token = "<key>dnsToken</key><integer>42</integer>";
  const std::string uid = "<key>agentUID</key><string>A-1</string>";
  const std::string user = "<key>userID</key><integer>77</integer>";
  const std::string done = "<key>registrationCompleted</key><true/>";
  const Case cases[] = {
      {"all four", stateXML(token + uid + user + done), loaded(42), true},
      {"registration not completed",
       stateXML(token + uid + user + "<key>registrationCompleted</key><false/>"), loaded(42), true},
      {"extra keys of every kind",
       stateXML(token + uid + user + done +
                "<key>since</key><date>2024-01-02T03:04:05Z</date><key>blob</key><data>AAE=</data>"
                "<key>list</key><array><real>1.5</real></array>"),
       loaded(42), true},
      {"registrationCompleted missing", stateXML(token + uid + user), failed, true},
      {"agentUID missing", stateXML(token + user + done), failed, true},
      {"userID missing", stateXML(token + uid + done), failed, true},
      {"dnsToken missing", stateXML(uid + user + done), failed, true},
      {"agentUID an integer",
       stateXML(token + "<key>agentUID</key><integer>1</integer>" + user + done), failed, true},
      {"dnsToken a string of digits",
       stateXML("<key>dnsToken</key><string>42</string>" + uid + user + done), failed, true},
      {"dnsToken a real", stateXML("<key>dnsToken</key><real>42</real>" + uid + user + done),
       failed, true},
      {"dnsToken a boolean", stateXML("<key>dnsToken</key><true/>" + uid + user + done), failed,
       true},
      {"registrationCompleted an integer",
       stateXML(token + uid + user + "<key>registrationCompleted</key><integer>1</integer>"),
       failed, true},
      {"userID beyond the signed range",
       stateXML(token + uid + "<key>userID</key><integer>18446744073709551615</integer>" + done),
       failed, true},
      {"root an array", "<plist><array><integer>42</integer></array></plist>", failed, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(write("state.plist", c.xml)), c.expected) << "XML: " << c.what;
    if (c.binaryToo) {
      EXPECT_EQ(load(write("state.plist", binaryOf(c.xml))), c.expected) << "binary: " << c.what;
    }
  }
}

// Each file that cannot give a dictionary ends in failed rather than a hang: a missing path, a
// directory, empty or plain text, and the state cut at 120 bytes in mid-element.
TEST_F(AgentStateFileTest, UnreadableFilesFail) {
  EXPECT_EQ(load(folder_ / "missing.plist"), failed);
  EXPECT_EQ(load(folder_), failed) << "a folder";
  EXPECT_EQ(load(write("empty.plist", "")), failed);
  EXPECT_EQ(load(write("text.plist", "dnsToken = 42")), failed);
  // Cutting at 120 bytes leaves the XML unterminated.
  EXPECT_EQ(load(write("cut.plist", withToken("42").substr(0, 120))), failed);
  const fs::path fifo = folder_ / "fifo.plist";
  // Opening a FIFO for reading blocks until a writer appears, and none ever will here, so this
  // case only returns if the loader never waits on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load(fifo), failed) << "a FIFO must not stall the launch";
  std::string huge = withToken("42");
  // Inserting 2 MiB of spaces before <dict> keeps the XML valid, so this failure can only come
  // from the file's size.
  huge.insert(huge.find("<dict>"), 2 * 1024 * 1024, ' ');
  EXPECT_EQ(load(write("huge.plist", huge)), failed);
}

// A round trip at the edges: the largest token, a negative userID and a false flag are encoded to
// XML, decoded by the reader and rebuilt, and the record must come back equal.
TEST_F(AgentStateFileTest, RecordWrittenBackReadsTheSame) {
  const AgentState state{4294967295, "A-1", -5, false};
  const auto xml = platform::encodeXMLPropertyList(state.toPropertyList());
  ASSERT_TRUE(xml);
  // The reader takes unsigned bytes, so the encoded string's characters are viewed as uint8_t
  // without copying.
  const auto decoded =
      reader_.decode(std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(AgentState::fromPropertyList(*decoded), state);
}

} // namespace
} // namespace velmora::host
