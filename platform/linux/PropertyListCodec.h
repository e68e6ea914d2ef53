#pragma once

#include "platform/PropertyValue.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora::platform {

// Property lists through libplist, with the system reader's rules where libplist 2.2 is
// looser. Values map onto PropertyValue as follows:
//   boolean -> Number{bool}; integer -> Number{int64}, or Number{uint64} for a value
//   above the signed 64-bit range; real -> Number{double}; date -> Number{double}
//   (seconds since 2001-01-01); string -> std::string; data -> bytes; array; dictionary;
//   UID -> dictionary {"CF$UID": integer}, the form XML property lists give it.

// Decodes an XML or a binary property list. nullopt when the bytes are not a well-formed
// property list, when an XML <integer> is not [+|-] followed by decimal digits or by 0x
// and hex digits, when an integer lies outside -2^63 ... 2^64-1, when containers nest
// deeper than 256 levels (an XML list: or hold more than 10000 of them in all), or when
// a string or key holds a NUL character.
[[nodiscard]] std::optional<PropertyValue> decodePropertyList(std::span<const std::uint8_t> bytes);

// The XML property list of `root`. nullopt when a value has no property-list form: an
// unsigned number above 2^63-1, or a text or key holding a NUL character.
[[nodiscard]] std::optional<std::string> encodeXMLPropertyList(const PropertyValue& root);

} // namespace velmora::platform
