#include "platform/linux/PropertyListCodec.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <string_view>

namespace velmora::platform {
namespace {

constexpr std::size_t maximumDepth = 256;
// A bound on all arrays and dictionaries of an XML list, behind the nesting bound.
constexpr std::size_t maximumContainers = 10000;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

bool isXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// The text of one <integer> as plain decimal, or nullopt when the system's reader would
// refuse it: anything but [+|-] and decimal digits or 0x and hex digits, or a value
// outside -2^63 ... 2^64-1.
std::optional<std::string> canonicalInteger(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isXMLSpace(text.back())) {
    text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, magnitude, base);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  if (!negative || magnitude == 0) {
    return std::to_string(magnitude);
  }
  constexpr std::uint64_t lowestMagnitude = std::uint64_t{1} << 63U;
  if (magnitude > lowestMagnitude) {
    return std::nullopt;
  }
  return "-" + std::to_string(magnitude);
}

// Whether `rest` starts an <array> or <dict> element that is not empty ("<array/>").
bool opensContainer(std::string_view rest) {
  for (const std::string_view name : {std::string_view("<array"), std::string_view("<dict")}) {
    if (rest.starts_with(name) && rest.size() > name.size() && !isNameChar(rest[name.size()])) {
      const std::size_t end = rest.find('>');
      return end == std::string_view::npos || rest[end - 1] != '/';
    }
  }
  return false;
}

// Whether a character reference ("&#0;", "&#x00;") names the NUL character.
bool refersToNul(std::string_view xml) {
  for (std::size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
    std::size_t digits = at + 2;
    if (digits < xml.size() && (xml[digits] == 'x' || xml[digits] == 'X')) {
      ++digits;
    }
    const std::size_t end = xml.find_first_not_of('0', digits);
    if (end != digits && end < xml.size() && xml[end] == ';') {
      return true;
    }
  }
  return false;
}

// libplist 2.2 reads <integer> text with strtoull(base 0): "12abc" becomes 12, "010" is
// octal 8, values past 64 bits saturate, and "-99999999999999999999" wraps to 1. So every
// <integer> is checked here and handed on as plain decimal, which libplist reads exactly.
// The same pass bounds nesting, as libplist frees its trees recursively.
std::optional<std::string> normaliseXML(std::string_view xml) {
  // XML has no NUL character, and libplist aborts on a key holding one (see below).
  if (xml.find('\0') != std::string_view::npos || refersToNul(xml)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  std::size_t position = 0;
  std::size_t depth = 0;
  std::size_t containers = 0;
  while ((position = xml.find('<', position)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(position);
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
      const std::string_view terminator = rest.starts_with("<!--") ? "-->" : "]]>";
      const std::size_t end = xml.find(terminator, position + 4);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      position = end + terminator.size();
      continue;
    }
    if (rest.starts_with("<?") || (rest.starts_with("<!") && !rest.starts_with("<![CDATA["))) {
      // A processing instruction or a declaration: nothing in it counts as markup.
      const std::size_t end = xml.find('>', position + 2);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      position = end + 1;
      continue;
    }
    if (opensContainer(rest)) {
      // Bounded twice: the nesting as this scan sees it, and the containers in all, in
      // case libplist reads some closing tag differently.
      if (++depth > maximumDepth || ++containers > maximumContainers) {
        return std::nullopt;
      }
    } else if (rest.starts_with("</array") || rest.starts_with("</dict")) {
      depth -= depth > 0 ? 1 : 0;
    } else if (rest.starts_with("<integer")) {
      const std::size_t afterName = position + 8;
      if (afterName < xml.size() && isNameChar(xml[afterName])) {
        position = afterName;
        continue;
      }
      // Attributes, an empty <integer/>, or markup inside the digits.
      const std::size_t contentEnd = xml.find('<', afterName);
      if (afterName >= xml.size() || xml[afterName] != '>' ||
          contentEnd == std::string_view::npos ||
          !xml.substr(contentEnd).starts_with("</integer>")) {
        return std::nullopt;
      }
      const std::size_t contentStart = afterName + 1;
      const auto canonical = canonicalInteger(xml.substr(contentStart, contentEnd - contentStart));
      if (!canonical) {
        return std::nullopt;
      }
      out.append(xml.substr(copied, contentStart - copied)).append(*canonical);
      copied = contentEnd;
      position = contentEnd;
      continue;
    }
    ++position;
  }
  out.append(xml.substr(copied));
  return out;
}

// A binary property list is checked before libplist builds a tree from it, for what
// libplist 2.2 does not survive: a string object holding a NUL character (it aborts on
// an assertion when handing out such a dictionary key; ASCII strings, and UTF-16 with a
// zero unit), and deep nesting (it parses and frees recursively, so a megabyte of nested
// arrays overflows the stack). The walk follows the offset table only as far as it is
// consistent; whatever else is malformed is left for libplist to refuse.
class BinaryPropertyList {
public:
  explicit BinaryPropertyList(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    constexpr std::size_t trailerSize = 32;
    if (bytes.size() < 8 + trailerSize) {
      return;
    }
    trailer_ = bytes.size() - trailerSize;
    offsetWidth_ = bytes[trailer_ + 6];
    referenceWidth_ = bytes[trailer_ + 7];
    objectCount_ = readUnsigned(trailer_ + 8, 8);
    top_ = readUnsigned(trailer_ + 16, 8);
    tableOffset_ = readUnsigned(trailer_ + 24, 8);
    consistent_ = offsetWidth_ >= 1 && offsetWidth_ <= 8 && referenceWidth_ >= 1 &&
                  referenceWidth_ <= 8 && tableOffset_ <= trailer_ &&
                  objectCount_ <= (trailer_ - tableOffset_) / offsetWidth_ && top_ < objectCount_;
  }

  // False when libplist must not see these bytes.
  [[nodiscard]] bool isSafe() const {
    if (!consistent_) {
      return true;
    }
    for (std::uint64_t index = 0; index < objectCount_; ++index) {
      if (const auto object = objectAt(index); object && holdsNul(*object)) {
        return false;
      }
    }
    return nestingWithin(maximumDepth);
  }

private:
  struct Object {
    unsigned kind;            // the marker's high nibble
    std::uint64_t count;      // elements (or characters)
    std::size_t contentStart; // first byte after the marker and any length object
  };

  [[nodiscard]] std::uint64_t readUnsigned(std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8U) | bytes_[offset + i];
    }
    return value;
  }

  [[nodiscard]] std::optional<Object> objectAt(std::uint64_t index) const {
    const std::uint64_t offset =
        readUnsigned(static_cast<std::size_t>(tableOffset_ + index * offsetWidth_), offsetWidth_);
    if (offset >= trailer_) {
      return std::nullopt;
    }
    auto position = static_cast<std::size_t>(offset);
    Object object{static_cast<unsigned>(bytes_[position] >> 4U),
                  static_cast<std::uint64_t>(bytes_[position] & 0xFU), position + 1};
    if (object.count == 0xF && (object.kind == 0x5 || object.kind == 0x6 || object.kind == 0xA ||
                                object.kind == 0xC || object.kind == 0xD)) {
      // The length follows as an integer object.
      position = object.contentStart;
      if (position >= trailer_ || (bytes_[position] >> 4U) != 0x1) {
        return std::nullopt;
      }
      const std::size_t width = std::size_t{1} << (bytes_[position] & 0xFU);
      if (width > 8 || width > trailer_ - position - 1) {
        return std::nullopt;
      }
      object.count = readUnsigned(position + 1, width);
      object.contentStart = position + 1 + width;
    }
    return object;
  }

  [[nodiscard]] bool holdsNul(const Object& object) const {
    if (object.kind != 0x5 && object.kind != 0x6) {
      return false;
    }
    const std::uint64_t unit = object.kind == 0x6 ? 2 : 1;
    if (object.count > (trailer_ - object.contentStart) / unit) {
      return false;
    }
    for (std::uint64_t i = 0; i < object.count; ++i) {
      const std::size_t at = object.contentStart + static_cast<std::size_t>(i * unit);
      if (bytes_[at] == 0 && (unit == 1 || bytes_[at + 1] == 0)) {
        return true;
      }
    }
    return false;
  }

  // The objects an array, set or dictionary refers to (a dictionary: keys, then values).
  [[nodiscard]] std::uint64_t referenceCount(const Object& object) const {
    if (object.kind != 0xA && object.kind != 0xC && object.kind != 0xD) {
      return 0;
    }
    const std::uint64_t perElement = object.kind == 0xD ? 2 : 1;
    if (object.count > (trailer_ - object.contentStart) / referenceWidth_ / perElement) {
      return 0; // overruns: libplist refuses it
    }
    return object.count * perElement;
  }

  // Depth-first from the top object, each object measured once; a cycle counts as too deep.
  [[nodiscard]] bool nestingWithin(std::size_t limit) const {
    constexpr std::uint16_t unseen = 0xFFFF;
    constexpr std::uint16_t open = 0xFFFE;
    std::vector<std::uint16_t> depth(static_cast<std::size_t>(objectCount_), unseen);
    struct Frame {
      std::uint64_t index;
      Object object;
      std::uint64_t next;
      std::uint16_t deepestChild;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t index) {
      depth[static_cast<std::size_t>(index)] = open;
      const auto object = objectAt(index);
      stack.push_back({index, object.value_or(Object{0, 0, 0}), 0, 0});
    };
    enter(top_);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < referenceCount(frame.object)) {
        const std::uint64_t child = readUnsigned(
            frame.object.contentStart + static_cast<std::size_t>(frame.next * referenceWidth_),
            referenceWidth_);
        ++frame.next;
        if (child >= objectCount_) {
          continue;
        }
        const std::uint16_t known = depth[static_cast<std::size_t>(child)];
        if (known == open) {
          return false;
        }
        if (known != unseen) {
          frame.deepestChild = std::max(frame.deepestChild, known);
        } else if (stack.size() >= limit) {
          return false;
        } else {
          enter(child);
        }
        continue;
      }
      const auto finished = static_cast<std::uint16_t>(frame.deepestChild + 1);
      depth[static_cast<std::size_t>(frame.index)] = finished;
      stack.pop_back();
      if (!stack.empty()) {
        stack.back().deepestChild = std::max(stack.back().deepestChild, finished);
      }
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t trailer_ = 0;
  std::size_t offsetWidth_ = 0;
  std::size_t referenceWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t tableOffset_ = 0;
  bool consistent_ = false;
};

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
  if (depth > maximumDepth) {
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

PlistPtr fromValue(const PropertyValue& value);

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

PlistPtr fromValue(const PropertyValue& value) {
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
            PlistPtr node = fromValue(item);
            if (!node) {
              return nullptr;
            }
            plist_array_append_item(static_cast<plist_t>(array.get()), node.release());
          }
          return array;
        } else {
          PlistPtr dictionary(plist_new_dict());
          for (const auto& [key, item] : content) {
            PlistPtr node = fromValue(item);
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

} // namespace

std::optional<PropertyValue> decodePropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  auto length = static_cast<std::uint32_t>(bytes.size());
  std::optional<std::string> normalised;
  if (plist_is_binary(data, length) != 0) {
    if (!BinaryPropertyList(bytes).isSafe()) {
      return std::nullopt;
    }
  } else {
    normalised = normaliseXML(std::string_view(data, length));
    if (!normalised) {
      return std::nullopt;
    }
    data = normalised->data();
    length = static_cast<std::uint32_t>(normalised->size());
  }
  plist_t root = nullptr;
  plist_from_memory(data, length, &root);
  const PlistPtr ownRoot(root);
  PropertyValue value;
  if (root == nullptr || !toValue(root, 0, value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> encodeXMLPropertyList(const PropertyValue& root) {
  const PlistPtr node = fromValue(root);
  if (!node) {
    return std::nullopt;
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
  if (xml == nullptr) {
    return std::nullopt;
  }
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

} // namespace velmora::platform
