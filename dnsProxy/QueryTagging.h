#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::proxy {

// The query as it goes upstream, framed: a 2-byte big-endian length, then the query with its
// additional section replaced by the token record. Built straight from the client's bytes
// for the shape nearly every stub resolver sends: one question whose name is plain
// uncompressed hostname labels, no answers or authorities, and at most one additional record,
// an OPT record at the root. The bytes are exactly what decoding and re-encoding with the
// message codec gives (header bits Z, AD and CD cleared), without its allocations.
//
// Absent for any other shape, and for a tagged query too long for the length prefix; the
// caller then goes through the codec.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
tagCommonQueryFrame(std::span<const std::uint8_t> query, std::uint32_t token);

} // namespace velmora::proxy
