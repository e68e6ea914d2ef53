/*
 * Each call advances one phase: it consumes the 2-byte length prefix, then returns the body once
 * that many bytes are readable.
 */
#include "dnsProxy/FrameAssembler.h"

#include "dnsProxy/dns/Wire.h"

namespace velmora::proxy {

FrameAssembler::Step FrameAssembler::step(std::span<const std::uint8_t> readable) noexcept {
  if (!expectedLength_) {
    if (readable.size() < 2) {
      return {Status::awaitingPrefix, 0, {}};
    }
    expectedLength_ = dns::readU16At(readable, 0);
    return {Status::prefixReceived, 2, {}};
  }
  const std::size_t length = *expectedLength_;
  if (readable.size() < length) {
    return {Status::awaitingBody, 0, {}};
  }
  // Resetting here makes the next call read a fresh prefix.
  expectedLength_.reset();
  return {Status::frameComplete, length, readable.first(length)};
}

} // namespace velmora::proxy
