#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// An XML property list as libplist 2.2 may safely read it: every <integer> rewritten as
// plain decimal, which libplist reads exactly. nullopt when the system's reader would
// refuse the list (an <integer> that is not [+|-] and decimal digits or 0x and hex digits,
// or lies outside -2^63 ... 2^64-1; a NUL character, raw or as a reference; an unclosed
// comment, CDATA section or declaration) or when arrays and dictionaries nest deeper than
// the depth limit or number more than 10000 in all.
[[nodiscard]] std::optional<std::string> normaliseXMLPropertyList(std::string_view xml);

} // namespace velmora::platform
