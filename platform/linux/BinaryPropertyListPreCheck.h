#pragma once

#include <cstdint>
#include <span>

namespace velmora::platform {

// False when libplist 2.2 must not be given this binary property list: a string object
// holds a NUL character (libplist aborts on an assertion when it hands out such a
// dictionary key), or the objects nest deeper than the depth limit or in a cycle (libplist
// parses and frees recursively). The walk follows the offset table only as far as it is
// consistent; whatever else is malformed is left for libplist to refuse, so true does not
// mean well-formed.
[[nodiscard]] bool isSafeForLibplist(std::span<const std::uint8_t> binaryPropertyList);

} // namespace velmora::platform
