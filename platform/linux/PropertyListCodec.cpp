/*
 * Converts between property-list bytes and PropertyValue through libplist trees. Decoding uses
 * libplist's own binary detection, screens binary input with isSafeForLibplist and anything else
 * with normaliseXMLPropertyList, and then converts the tree. Encoding builds a tree and asks
 * libplist for XML.
 */
#include "platform/linux/PropertyListCodec.h"

#include "platform/linux/BinaryPropertyListPreCheck.h"
#include "platform/linux/PropertyListTree.h"
#include "platform/linux/XMLPropertyListPreScan.h"

#include <limits>
#include <string_view>

namespace velmora::platform {

// libplist 2.2 is looser than the system's reader and fragile on hostile lists, so each
// encoding passes its pre-check before libplist builds a tree from it.
std::optional<PropertyValue> decodePropertyList(std::span<const std::uint8_t> bytes) {
  // libplist takes a 32-bit length, so larger input is refused rather than truncated.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  auto length = static_cast<std::uint32_t>(bytes.size());
  std::optional<std::string> normalised;
  if (plist_is_binary(data, length) != 0) {
    if (!isSafeForLibplist(bytes)) {
      return std::nullopt;
    }
  } else {
    normalised = normaliseXMLPropertyList(std::string_view(data, length));
    if (!normalised) {
      return std::nullopt;
    }
    // From here, data points into normalised, which lives until the function returns.
    data = normalised->data();
    length = static_cast<std::uint32_t>(normalised->size());
  }
  plist_t root = nullptr;
  plist_from_memory(data, length, &root);
  const PlistPtr ownRoot(root);
  // A null root means libplist could not parse the bytes.
  if (root == nullptr) {
    return std::nullopt;
  }
  return valueFromTree(root);
}

std::optional<std::string> encodeXMLPropertyList(const PropertyValue& root) {
  const PlistPtr node = treeFromValue(root);
  if (!node) {
    return std::nullopt;
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
  if (xml == nullptr) {
    return std::nullopt;
  }
  // The text is copied before libplist's buffer is freed.
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

} // namespace velmora::platform
