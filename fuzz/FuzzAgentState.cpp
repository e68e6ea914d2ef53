// The agent state file is written by another component: its bytes are outside input.
// Decodes them as the agent does and checks that an accepted record keeps its integers
// exactly when written back and read again (sign and width are where libplist slips),
// and that a token is accepted only within 1 to 4294967295.
#include "VelmoraMacProxy/AgentState.h"
#include "platform/linux/PropertyListCodec.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto root = platform::decodePropertyList(std::span(data, size));
  if (!root) {
    return 0;
  }
  const auto state = host::AgentState::fromPropertyList(*root);
  if (!state) {
    return 0;
  }
  const std::uint32_t token = host::accountToken(state->dnsToken);
  if ((token != 0) != (state->dnsToken >= 1 && state->dnsToken <= 4294967295)) {
    std::abort();
  }
  // Text fidelity is libplist's own business; the integers are ours.
  host::AgentState plain = *state;
  plain.agentUID = std::string(1, 'x');
  const auto xml = platform::encodeXMLPropertyList(plain.toPropertyList());
  if (!xml) {
    std::abort();
  }
  const auto again = platform::decodePropertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
  if (!again || host::AgentState::fromPropertyList(*again) != plain) {
    std::abort();
  }
  return 0;
}
