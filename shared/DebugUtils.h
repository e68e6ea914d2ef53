#pragma once

#include <string_view>

namespace velmora::log {

// Developer helpers: each composes
//   "<marker> <first>: <second> <marker> [<file name>:<function>:<line>]"
// and writes it to NSLog and to the default log object, both after its prefix, and to the
// "General" log at its own level without one. Nothing in the product depends on their
// output.
void printDebug(std::string_view first, std::string_view second, std::string_view file,
                std::string_view function, int line);
void printError(std::string_view first, std::string_view second, std::string_view file,
                std::string_view function, int line);
void printShow(std::string_view first, std::string_view second, std::string_view file,
               std::string_view function, int line);

// The text after the last "/" of `path`, a trailing "/" ignored; `path` whole without one.
[[nodiscard]] std::string_view lastPathComponent(std::string_view path) noexcept;

} // namespace velmora::log
