#pragma once

#include <cstddef>

namespace velmora::platform {

// How deeply arrays and dictionaries may nest in a property list we read. libplist parses
// and frees its trees recursively, so a deeper list could overflow the stack.
inline constexpr std::size_t maximumPropertyListDepth = 256;

} // namespace velmora::platform
