// The status file is read by --status from a folder others may write to (under --root),
// and its fields are printed for a person and as JSON.
// Checks: a file that parses is exactly what the writer makes of its fields (so nothing
// the writer would refuse slips through), and both reports are printable text, the JSON
// one valid UTF-8 with no raw control byte.
#include "dnsProxy/StatusReport.h"
#include "dnsProxy/dns/Utf8.h"
#include "platform/linux/StatusFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace platform = velmora::platform;
namespace proxy = velmora::proxy;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::parseStatusFile(text);
  const auto* fields = std::get_if<platform::StatusFields>(&parsed);
  if (fields == nullptr) {
    require(!std::get<std::string>(parsed).empty());
    return 0;
  }
  require(platform::formatStatusFile(*fields) == text);

  const proxy::ProxyStatusView view{proxy::ProxyProcessState::running, {}, *fields};
  const std::string json = proxy::formatStatusAsJson(view).text;
  require(velmora::dns::isValidUtf8(json));
  require(std::none_of(json.begin(), json.end() - 1,
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  const std::string person = proxy::formatStatusForPerson(view).text;
  require(std::all_of(person.begin(), person.end(),
                      [](char c) { return c == '\n' || (c >= 0x20 && c <= 0x7e); }));
  return 0;
}
