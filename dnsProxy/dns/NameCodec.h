#pragma once

#include "dnsProxy/dns/Bytes.h"
#include "dnsProxy/dns/Labels.h"
#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Types.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::dns {

// The longest label the encoder writes. Length bytes 192 and up mark a compression pointer,
// so a longer label could not be read back as a label.
inline constexpr std::size_t maxLabelSize = 191;

// The highest offset a compression pointer can hold.
inline constexpr std::size_t maxPointerOffset = 0x3FFF;

// Decodes the name at the reader's position into its text form: labels joined with "." and a
// trailing "." ("." for the root). Follows compression pointers in a loop; each must point
// strictly before the start of the name it is found in, so every chain ends. Leaves the
// reader after the terminating zero byte or after the first pointer. Fails with
// invalidLabelSize, invalidLabelOffset, unicodeDecodingError or invalidIntegerSize; with
// invalidLabelOffset too when the text would exceed what is left of the reader's name text
// allowance (maxNameTextPerMessage).
[[nodiscard]] Result<std::string> deserializeName(ByteReader& reader);

// Appends the encoding of `name` (with or without the trailing dot), compressed against and
// recorded in `labels`. Names are split at every "."; empty components are dropped. Refuses,
// leaving `onto` partly written, a label over maxLabelSize bytes (invalidLabelSize) or a name
// that is not UTF-8 (unicodeDecodingError).
[[nodiscard]] Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels);

} // namespace velmora::dns
