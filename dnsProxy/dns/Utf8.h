#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::dns {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL is allowed.
[[nodiscard]] bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

} // namespace velmora::dns
