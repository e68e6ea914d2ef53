#include "shared/Version.h"

namespace velmora {

std::string_view releaseVersion() noexcept {
  // Defined by the build from the project's version, which the package carries too.
  return VELMORA_VERSION;
}

} // namespace velmora
