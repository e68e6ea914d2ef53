#pragma once

#include "platform/PropertyValue.h"

#include <cstdint>
#include <optional>
#include <span>

namespace velmora::platform {

// The system's property-list decoder: XML and binary property lists.
class PropertyListReader {
public:
  virtual ~PropertyListReader() = default;
  // The decoded tree (integers as Number int64, or uint64 above the signed range;
  // booleans as Number bool; reals as Number double); nullopt when the bytes are not a
  // property list.
  [[nodiscard]] virtual std::optional<PropertyValue>
  decode(std::span<const std::uint8_t> bytes) const = 0;
};

} // namespace velmora::platform
