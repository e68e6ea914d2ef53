#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::proxy {

// The longest TTL an answer may carry to a client, in seconds.
inline constexpr std::uint32_t maxAnswerTTL = 10;

// Caps the TTL of every record of the message `in` at `maxTTL`, in place, walking the
// answer, authority and additional sections in wire order without decoding. OPT
// pseudo-records keep their TTL field (extended rcode, EDNS version, flags). The walk
// stops quietly at the first field that would overrun; records before it stay capped.
// Only TTL fields change; the length never does.
void clampTTL(std::span<std::uint8_t> in, std::uint32_t maxTTL) noexcept;

} // namespace velmora::proxy
