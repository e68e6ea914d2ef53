#pragma once

#include "platform/linux/StatusFile.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::platform {

// What a status file says about the process that writes it.
struct StatusCheck {
  enum class Verdict : std::uint8_t {
    running,    // the writer is alive: `fields` hold its status
    notRunning, // no file, or a stale one whose writer has ended (`reason` says which)
    unknown,    // the file cannot be read or is not a status file (`reason` says why)
  };
  Verdict verdict = Verdict::notRunning;
  std::string reason;
  StatusFields fields;
};

// Reads the status file at `path` and checks that the process it names (its pid and start
// time) is still the one alive.
[[nodiscard]] StatusCheck checkStatusFile(const std::filesystem::path& path);

} // namespace velmora::platform
