#pragma once

#include "platform/PropertyListReader.h"
#include "platform/linux/PropertyListCodec.h"

namespace velmora::platform {

// The property-list reader of a Linux run: libplist, held to the system reader's rules.
class LibplistPropertyListReader final : public PropertyListReader {
public:
  [[nodiscard]] std::optional<PropertyValue>
  decode(std::span<const std::uint8_t> bytes) const override {
    return decodePropertyList(bytes);
  }
};

} // namespace velmora::platform
