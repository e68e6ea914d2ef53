#pragma once

#include "platform/PropertyValue.h"

#include <memory>
#include <optional>
#include <plist/plist.h>

namespace velmora::platform {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist tree.
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The value a libplist tree holds, mapped as PropertyListCodec.h describes. nullopt when
// the tree holds a node without a PropertyValue form or nests deeper than the depth limit.
[[nodiscard]] std::optional<PropertyValue> valueFromTree(plist_t root);

// The libplist tree of `value`; null when a value has no property-list form: an unsigned
// number above 2^63-1, or a text or key holding a NUL character.
[[nodiscard]] PlistPtr treeFromValue(const PropertyValue& value);

} // namespace velmora::platform
