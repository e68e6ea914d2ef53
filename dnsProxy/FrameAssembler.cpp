#include "dnsProxy/FrameAssembler.h"

namespace velmora::proxy {

FrameAssembler::Step FrameAssembler::step(std::span<const std::uint8_t> readable) noexcept {
  if (!expectedLength_) {
    if (readable.size() < 2) {
      return {Status::awaitingPrefix, 0, {}};
    }
    expectedLength_ = static_cast<std::uint16_t>((readable[0] << 8) | readable[1]);
    return {Status::prefixReceived, 2, {}};
  }
  const std::size_t length = *expectedLength_;
  if (readable.size() < length) {
    return {Status::awaitingBody, 0, {}};
  }
  expectedLength_.reset();
  return {Status::frameComplete, length, readable.first(length)};
}

} // namespace velmora::proxy
