#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform {

// A failure reported by a platform service, shaped like the system's error objects:
// a domain, a code within it, and a description meant for people.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  friend bool operator==(const Error&, const Error&) = default;
};

// Errors carrying an errno value.
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";
// Errors about file contents, such as a property list that cannot be read.
inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";
// Code of `cocoaErrorDomain` for a property list that is corrupt or of the wrong shape.
inline constexpr std::int64_t propertyListReadCorruptError = 3840;
// Code of `cocoaErrorDomain` for a value that a property list cannot hold.
inline constexpr std::int64_t propertyListWriteInvalidError = 3852;

} // namespace velmora::platform
