#pragma once

#include "platform/CurrentHost.h"

#include <filesystem>
#include <string_view>

namespace velmora::platform {

// The computer's name on Linux: PRETTY_HOSTNAME of /etc/machine-info (under `root`),
// else the host name.
class MachineInfoHost final : public CurrentHost {
public:
  explicit MachineInfoHost(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] std::optional<std::string> localizedName() const override;
  [[nodiscard]] std::optional<std::string> hostName() const override;

private:
  std::filesystem::path root_;
};

// The value of PRETTY_HOSTNAME in machine-info text (KEY=VALUE lines, shell quoting);
// nullopt when it is absent or empty.
[[nodiscard]] std::optional<std::string> prettyHostname(std::string_view machineInfo);

} // namespace velmora::platform
