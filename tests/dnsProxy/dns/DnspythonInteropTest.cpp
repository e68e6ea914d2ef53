// Cross-checks the codec against dnspython (Debian's python3-dnspython), an independent
// implementation: we decode what it encodes, and it decodes what we encode, to the same
// names, types, classes, TTLs and data. Both sides render messages in the line format that
// dnspython_interop.py describes.
#include "dnsProxy/dns/Message.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace velmora::dns {
namespace {

namespace fs = std::filesystem;

// This path is also written out inside the command of `dnspythonAvailable`, so the two must change
// together.
constexpr const char* python = "/usr/bin/python3";

// `std::system` returns 0 only when the import succeeds; both output streams are discarded, so a
// missing module only leads to a skip.
bool dnspythonAvailable() {
  return std::system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") == 0;
}

// With `VELMORA_SOURCE_DIR` unset, the script is looked up relative to the current working
// directory.
fs::path script() {
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests/dnsProxy/dns/dnspython_interop.py";
}

// The command runs as `python 'script' mode 'directory'`, and success is the script's exit status
// 0. The tests below use mode "write" to produce files and "read" to render the files in a
// directory.
bool runScript(const char* mode, const fs::path& directory) {
  const std::string command = std::string(python) + " '" + script().string() + "' " + mode + " '" +
                              directory.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Owns a fresh temporary directory for one test and removes it with everything in it on
// destruction.
class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-dnspython-XXXXXX").string();
    // `mkdtemp` replaces the XXXXXX in the buffer in place, so on success `pattern` holds the
    // created path. On failure `path_` stays empty, which each test checks before use.
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    // The `error_code` overload of `remove_all` reports failure through `ignored` and does not
    // throw from the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted so two objects never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Binary mode and `istreambuf_iterator` read every byte unchanged, with no skipping of whitespace
// or newline translation.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each byte becomes two lowercase hex digits, high nibble first; for example 0x0A gives "0a" and
// 0xE2 gives "e2".
std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// A visitor over the `ResourceRecord` alternatives that renders each record's data in the same
// line format the script writes. Records with no dedicated alternative fall back to "RAW" plus hex
// of their bytes.
struct DataText {
  std::string operator()(const Record& r) const { return "RAW " + hex(r.data); }
  std::string operator()(const HostRecord<IPv4>& r) const { return r.ip.presentation(); }
  std::string operator()(const HostRecord<IPv6>& r) const { return r.ip.presentation(); }
  std::string operator()(const AliasRecord& r) const { return r.canonicalName; }
  std::string operator()(const PointerRecord& r) const { return r.destination; }
  std::string operator()(const ServiceRecord& r) const {
    return "SRV " + std::to_string(r.priority) + " " + std::to_string(r.weight) + " " +
           std::to_string(r.port) + " " + r.server;
  }
  std::string operator()(const StartOfAuthorityRecord& r) const {
    return "SOA " + r.mname + " " + r.rname + " " + std::to_string(r.serial) + " " +
           std::to_string(r.refresh) + " " + std::to_string(r.retry) + " " +
           std::to_string(r.expire) + " " + std::to_string(r.minimum);
  }
  // Attributes are emitted before values, each as its own "attr key=value" or "value v" word
  // group, in the containers' iteration order.
  std::string operator()(const TextRecord& r) const {
    std::string text = "TXT";
    for (const auto& [key, value] : r.attributes) {
      text += " attr " + key + "=" + value;
    }
    for (const std::string& value : r.values) {
      text += " value " + value;
    }
    return text;
  }
};

// Produces one header line, one line per question and one line per record, with answers,
// authorities and additional records in that order. The `bool`s stream as 0 or 1. `int{}` makes
// the 8-bit opcode and rcode print as numbers rather than characters.
std::string render(const Message& m) {
  std::ostringstream out;
  out << "header " << m.id << " qr " << (m.type == MessageType::response ? 1 : 0) << " opcode "
      << int{m.operationCode} << " aa " << m.authoritativeAnswer << " tc " << m.truncation << " rd "
      << m.recursionDesired << " ra " << m.recursionAvailable << " rcode " << int{m.returnCode}
      << "\n";
  for (const Question& q : m.questions) {
    out << "question " << q.name << " " << q.type << " " << q.internetClass << " " << q.unique
        << "\n";
  }
  // Each pair holds a pointer to a section, so the braced list does not copy the record vectors.
  for (const auto& [section, records] :
       {std::pair{"answer", &m.answers}, std::pair{"authority", &m.authorities},
        std::pair{"additional", &m.additional}}) {
    for (const ResourceRecord& record : *records) {
      out << section << " " << name(record) << " " << wireType(record) << " "
          << internetClass(record) << " " << unique(record) << " " << ttl(record) << " "
          << std::visit(DataText{}, record) << "\n";
    }
  }
  return out.str();
}

// Messages only we build: the tagged query the proxy sends, and kinds dnspython's own
// messages do not cover in our encoding (bit 15 of classes, names compressed inside SRV,
// CNAME, SOA and PTR data, TXT values after attributes). Bit 15 is set only where the data
// holds no names, since dnspython reads the data of such classes as opaque bytes.
std::vector<Message> ourMessages() {
  // The additional record carries type 65517, class internet, no unique bit, TTL 0 and four data
  // bytes under the owner "<Root>".
  Message tagged;
  tagged.id = 0x4242;
  tagged.recursionDesired = true;
  tagged.questions.push_back({"www.example.com.", recordType::host, false, recordClass::internet});
  tagged.additional.emplace_back(
      Record{"<Root>", 65517, recordClass::internet, false, 0, {0x00, 0x01, 0xE2, 0x40}});

  Message answer;
  answer.id = 9;
  answer.type = MessageType::response;
  answer.authoritativeAnswer = true;
  answer.recursionAvailable = true;
  answer.returnCode = rcode::noError;
  // The question's `unique` flag is true, so bit 15 of its QCLASS is set on the wire.
  answer.questions.push_back({"svc.a.example.", recordType::service, true, recordClass::internet});
  answer.answers.emplace_back(
      ServiceRecord{"svc.a.example.", false, recordClass::internet, 30, 1, 2, 443, "h.a.example."});
  answer.answers.emplace_back(
      AliasRecord{"h.a.example.", false, recordClass::internet, 30, "x.y.z.a.example."});
  answer.answers.emplace_back(HostRecord<IPv6>{"x.y.z.a.example.", false, recordClass::internet, 30,
                                               *IPv6::fromPresentation("2001:db8::7")});
  answer.answers.emplace_back(
      TextRecord{"a.example.", false, recordClass::internet, 30, {{"id", "7"}, {"k", ""}}, {"x"}});
  // The numbers after the two names fill serial, refresh, retry, expire and minimum in that order.
  answer.authorities.emplace_back(StartOfAuthorityRecord{"a.example.", false, recordClass::internet,
                                                         30, "ns.a.example.", "mail.a.example.", 1,
                                                         2, -3, 4, 5});
  answer.additional.emplace_back(PointerRecord{"7.2.0.192.in-addr.arpa.", false,
                                               recordClass::internet, 30, "x.y.z.a.example."});
  // This is the only record with `unique` set; its data is an IPv4 address with no names, so
  // dnspython can still read it.
  answer.additional.emplace_back(
      HostRecord<IPv4>{"h.a.example.", true, recordClass::internet, 30, IPv4(0xC0000207U)});
  return {tagged, answer};
}

// In write mode the script leaves pairs of files, stem.bin and stem.txt. Each .bin must decode
// without error and render to exactly the text of its .txt.
TEST(DnspythonInterop, WeDecodeWhatDnspythonEncodes) {
  if (!dnspythonAvailable()) {
    GTEST_SKIP() << "/usr/bin/python3 has no dnspython";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(runScript("write", dir.path()));
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".bin") {
      continue;
    }
    const auto message = deserialize(readFile(entry.path()));
    ASSERT_TRUE(message.ok()) << entry.path() << ": " << toString(message.error());
    auto expected = entry.path();
    EXPECT_EQ(render(*message), readText(expected.replace_extension(".txt"))) << entry.path();
    ++compared;
  }
  // The minimum keeps the test from passing when the script writes no messages.
  EXPECT_GE(compared, 5);
}

TEST(DnspythonInterop, DnspythonDecodesWhatWeEncode) {
  if (!dnspythonAvailable()) {
    GTEST_SKIP() << "/usr/bin/python3 has no dnspython";
  }
  TempDir source;
  TempDir ours;
  ASSERT_FALSE(source.path().empty() || ours.path().empty());
  ASSERT_TRUE(runScript("write", source.path()));

  // dnspython's messages re-encoded by us must read the same in dnspython as the originals.
  std::map<std::string, std::string> expected;
  for (const auto& entry : fs::directory_iterator(source.path())) {
    if (entry.path().extension() != ".bin") {
      continue;
    }
    const auto message = deserialize(readFile(entry.path()));
    ASSERT_TRUE(message.ok()) << entry.path();
    const auto encoded = serialize(*message);
    ASSERT_TRUE(encoded.ok()) << entry.path();
    // The "dnspython-" and "ours-" prefixes keep stems of the two groups from colliding in the
    // shared directory.
    const std::string stem = "dnspython-" + entry.path().stem().string();
    writeFile(ours.path() / (stem + ".bin"), *encoded);
    auto text = entry.path();
    expected[stem] = readText(text.replace_extension(".txt"));
  }
  // Our own messages must read in dnspython as they read in our decoder.
  int index = 0;
  for (const Message& message : ourMessages()) {
    const auto encoded = serialize(message);
    ASSERT_TRUE(encoded.ok());
    const auto decoded = deserialize(*encoded);
    ASSERT_TRUE(decoded.ok());
    const std::string stem = "ours-" + std::to_string(index++);
    writeFile(ours.path() / (stem + ".bin"), *encoded);
    // The expected text comes from rendering our own decode of the encoded bytes. Both decoders
    // are therefore compared on the same wire data.
    expected[stem] = render(*decoded);
  }

  ASSERT_TRUE(runScript("read", ours.path()));
  for (const auto& [stem, text] : expected) {
    EXPECT_EQ(readText(ours.path() / (stem + ".py.txt")), text) << stem;
  }
  // The count is the script's messages (five or more, as the first test requires) plus the two
  // from `ourMessages`.
  EXPECT_GE(expected.size(), 7U);
}

} // namespace
} // namespace velmora::dns
