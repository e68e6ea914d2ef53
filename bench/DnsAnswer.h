#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::bench {

// Appends to `out` the framed (2-byte length prefix) answer to `query`: a fixed A record
// (192.0.2.1, TTL 3600) for its first question, copying the id and the question; FORMERR
// when there is no question that fits. Additional records of the query are ignored.
void appendAnswer(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out);

} // namespace velmora::bench
