#pragma once

#include "platform/CurrentHost.h"

#include <optional>
#include <string>

namespace velmora::platform::testing {

// A computer with the given names, or none.
class FakeCurrentHost final : public CurrentHost {
public:
  explicit FakeCurrentHost(std::optional<std::string> name,
                           std::optional<std::string> hostName = std::nullopt)
      : name_(std::move(name)), hostName_(std::move(hostName)) {}
  [[nodiscard]] std::optional<std::string> localizedName() const override { return name_; }
  [[nodiscard]] std::optional<std::string> hostName() const override { return hostName_; }
  // The getters return the stored values, so a change here shows at the very next reading.
  void setName(std::optional<std::string> name) { name_ = std::move(name); }
  void setHostName(std::optional<std::string> hostName) { hostName_ = std::move(hostName); }

private:
  std::optional<std::string> name_;
  std::optional<std::string> hostName_;
};

} // namespace velmora::platform::testing
