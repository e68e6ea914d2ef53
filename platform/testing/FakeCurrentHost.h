#pragma once

#include "platform/CurrentHost.h"

#include <optional>
#include <string>

namespace velmora::platform::testing {

// A computer with the given name, or none.
class FakeCurrentHost final : public CurrentHost {
public:
  explicit FakeCurrentHost(std::optional<std::string> name) : name_(std::move(name)) {}
  [[nodiscard]] std::optional<std::string> localizedName() const override { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }

private:
  std::optional<std::string> name_;
};

} // namespace velmora::platform::testing
