#pragma once

#include <string_view>

namespace velmora {

// The release both programs belong to, as the build and the package name it ("0.1.0").
[[nodiscard]] std::string_view releaseVersion() noexcept;

} // namespace velmora
