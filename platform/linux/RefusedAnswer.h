#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::platform {

// The REFUSED answer (RCODE 5) to a query: same id and opcode, QR set, RD copied, and the
// question echoed when it is one well-formed question, else no question. Absent for
// anything that is not a query (under 12 bytes, or QR already set), so the proxy never
// answers an answer.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
makeRefusedAnswer(std::span<const std::uint8_t> query);

} // namespace velmora::platform
