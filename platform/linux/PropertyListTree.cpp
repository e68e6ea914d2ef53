#include "platform/linux/PropertyListTree.h"

#include "platform/linux/PropertyListLimits.h"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace velmora::platform {
namespace {

// libplist 2.2 reports every integer through one unsigned getter, so -1 and 2^64-1 read
// alike. Its nodes still differ: one holding a value above 2^63-1 (an unsigned XML text,
// a 16-byte binary integer) is marked 16 bytes wide, which a comparison with a fresh
// 8-byte node of the same bits reveals.
Number readInteger(plist_t node) {
  std::uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  const PlistPtr eightBytes(plist_new_uint(bits));
  if (plist_compare_node_value(node, static_cast<plist_t>(eightBytes.get())) != 0) {
    return Number{static_cast<std::int64_t>(bits)};
  }
  return Number{bits};
}

Number integerNumber(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Number{static_cast<std::int64_t>(value)};
  }
  return Number{value};
}

// Fills `out` from `node`; false when the tree holds something without a PropertyValue
// form or nests too deeply. (An out-parameter: gcc 12 misreports moves of an optional
// variant as reads of uninitialised memory.)
bool toValue(plist_t node, std::size_t depth, PropertyValue& out);

bool toDictionary(plist_t node, std::size_t depth, PropertyValue& out) {
  PropertyDictionary& dictionary = out.value.emplace<PropertyDictionary>();
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  const std::unique_ptr<void, decltype(&std::free)> ownIterator(iterator, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, iterator, &key, &item);
    const std::unique_ptr<char, decltype(&std::free)> ownKey(key, &std::free);
    if (item == nullptr || key == nullptr) {
      return true;
    }
    PropertyValue value;
    if (!toValue(item, depth + 1, value)) {
      return false;
    }
    dictionary.insert_or_assign(std::string(key), std::move(value));
  }
}

bool toArray(plist_t node, std::size_t depth, PropertyValue& out) {
  PropertyArray& array = out.value.emplace<PropertyArray>();
  const std::uint32_t count = plist_array_get_size(node);
  array.resize(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!toValue(plist_array_get_item(node, index), depth + 1, array[index])) {
      return false;
    }
  }
  return true;
}

bool toValue(plist_t node, std::size_t depth, PropertyValue& out) {
  if (depth > maximumPropertyListDepth) {
    return false;
  }
  switch (plist_get_node_type(node)) {
  case PLIST_BOOLEAN: {
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    out.value = Number{value != 0};
    return true;
  }
  case PLIST_UINT:
    out.value = readInteger(node);
    return true;
  case PLIST_REAL: {
    double value = 0;
    plist_get_real_val(node, &value);
    out.value = Number{value};
    return true;
  }
  case PLIST_DATE: {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
    plist_get_date_val(node, &seconds, &microseconds);
    out.value = Number{seconds + microseconds / 1e6};
    return true;
  }
  case PLIST_STRING: {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    out.value = text == nullptr ? std::string() : std::string(text, length);
    return true;
  }
  case PLIST_DATA: {
    std::uint64_t length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
    out.value = bytes == nullptr ? std::vector<std::uint8_t>()
                                 : std::vector<std::uint8_t>(bytes, bytes + length);
    return true;
  }
  case PLIST_ARRAY:
    return toArray(node, depth, out);
  case PLIST_DICT:
    return toDictionary(node, depth, out);
  case PLIST_UID: {
    std::uint64_t value = 0;
    plist_get_uid_val(node, &value);
    out.value = PropertyDictionary{{"CF$UID", PropertyValue{integerNumber(value)}}};
    return true;
  }
  default:
    return false;
  }
}

bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

PlistPtr fromNumber(const Number& number) {
  if (const auto* flag = std::get_if<bool>(&number.value)) {
    return PlistPtr(plist_new_bool(*flag ? 1 : 0));
  }
  if (const auto* signedValue = std::get_if<std::int64_t>(&number.value)) {
    return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*signedValue)));
  }
  if (const auto* unsignedValue = std::get_if<std::uint64_t>(&number.value)) {
    // libplist 2.2 writes every 8-byte integer signed: 2^63 and above would come out negative.
    if (*unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return nullptr;
    }
    return PlistPtr(plist_new_uint(*unsignedValue));
  }
  return PlistPtr(plist_new_real(std::get<double>(number.value)));
}

} // namespace

std::optional<PropertyValue> valueFromTree(plist_t root) {
  PropertyValue value;
  if (!toValue(root, 0, value)) {
    return std::nullopt;
  }
  return value;
}

PlistPtr treeFromValue(const PropertyValue& value) {
  return std::visit(
      [](const auto& content) -> PlistPtr {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, Number>) {
          return fromNumber(content);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return PlistPtr(plist_new_uint(content));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return holdsNul(content) ? nullptr : PlistPtr(plist_new_string(content.c_str()));
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return PlistPtr(
              plist_new_data(reinterpret_cast<const char*>(content.data()), content.size()));
        } else if constexpr (std::is_same_v<T, PropertyArray>) {
          PlistPtr array(plist_new_array());
          for (const PropertyValue& item : content) {
            PlistPtr node = treeFromValue(item);
            if (!node) {
              return nullptr;
            }
            plist_array_append_item(static_cast<plist_t>(array.get()), node.release());
          }
          return array;
        } else {
          PlistPtr dictionary(plist_new_dict());
          for (const auto& [key, item] : content) {
            PlistPtr node = treeFromValue(item);
            if (!node || holdsNul(key)) {
              return nullptr;
            }
            plist_dict_set_item(static_cast<plist_t>(dictionary.get()), key.c_str(),
                                node.release());
          }
          return dictionary;
        }
      },
      value.value);
}

} // namespace velmora::platform
