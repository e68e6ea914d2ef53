#include "platform/linux/BinaryPropertyListPreCheck.h"

#include "platform/linux/PropertyListLimits.h"
#include "platform/linux/SpanReader.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace velmora::platform {
namespace {

// The layout of a binary property list: the "bplist00" magic, the objects, the offset
// table, and a fixed-size trailer that says where everything is.
constexpr std::size_t headerSize = 8;
constexpr std::size_t trailerSize = 32;
// The trailer starts with five unused bytes and a sort version.
constexpr std::size_t trailerUnusedSize = 6;

// An object's marker byte: its kind in the high nibble, a small count in the low one.
enum class Kind : std::uint8_t {
  integer = 0x1,
  asciiString = 0x5,
  utf16String = 0x6,
  array = 0xA,
  set = 0xC,
  dictionary = 0xD,
};
// A low nibble of all ones: the count follows as an integer object.
constexpr std::uint8_t countFollows = 0xF;

Kind kindOf(std::uint8_t marker) {
  return static_cast<Kind>(marker >> 4U);
}

std::uint8_t countOf(std::uint8_t marker) {
  return marker & 0xFU;
}

bool isString(Kind kind) {
  return kind == Kind::asciiString || kind == Kind::utf16String;
}

bool isContainer(Kind kind) {
  return kind == Kind::array || kind == Kind::set || kind == Kind::dictionary;
}

class BinaryPropertyList {
public:
  explicit BinaryPropertyList(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize + trailerSize) {
      return;
    }
    objects_ = bytes.first(bytes.size() - trailerSize);
    SpanReader trailer(bytes, objects_.size());
    const bool read = trailer.skip(trailerUnusedSize) && assign(offsetWidth_, trailer.readByte()) &&
                      assign(referenceWidth_, trailer.readByte()) &&
                      assign(objectCount_, trailer.readUnsigned(8)) &&
                      assign(top_, trailer.readUnsigned(8)) &&
                      assign(tableOffset_, trailer.readUnsigned(8));
    consistent_ = read && offsetWidth_ >= 1 && offsetWidth_ <= 8 && referenceWidth_ >= 1 &&
                  referenceWidth_ <= 8 && tableOffset_ <= objects_.size() &&
                  objectCount_ <= (objects_.size() - tableOffset_) / offsetWidth_ &&
                  top_ < objectCount_;
  }

  // False when libplist must not see these bytes.
  [[nodiscard]] bool isSafe() const {
    if (!consistent_) {
      return true; // libplist refuses it without building a tree
    }
    for (std::uint64_t index = 0; index < objectCount_; ++index) {
      if (const auto object = objectAt(index); object && holdsNul(*object)) {
        return false;
      }
    }
    return nestingWithin(maximumPropertyListDepth);
  }

private:
  struct Object {
    Kind kind;
    std::uint64_t count;        // elements, or characters of a string
    std::uint64_t contentStart; // first byte after the marker and any count object
  };

  template <typename T, typename U> static bool assign(T& field, std::optional<U> value) {
    if (value) {
      field = static_cast<T>(*value);
    }
    return value.has_value();
  }

  // The object that offset-table entry `index` points at; nullopt when the entry, the
  // marker or the count object lies outside the objects.
  [[nodiscard]] std::optional<Object> objectAt(std::uint64_t index) const {
    SpanReader table(objects_, tableOffset_);
    if (!table.skip(index * offsetWidth_)) { // below 2^64: index < objectCount_
      return std::nullopt;
    }
    const auto offset = table.readUnsigned(offsetWidth_);
    if (!offset) {
      return std::nullopt;
    }
    SpanReader reader(objects_, *offset);
    const auto marker = reader.readByte();
    if (!marker) {
      return std::nullopt;
    }
    Object object{kindOf(*marker), countOf(*marker), reader.position()};
    if (object.count == countFollows && (isString(object.kind) || isContainer(object.kind))) {
      const auto countMarker = reader.readByte();
      if (!countMarker || kindOf(*countMarker) != Kind::integer) {
        return std::nullopt;
      }
      // An integer object's low nibble is log2 of its width.
      const auto count = reader.readUnsigned(std::size_t{1} << countOf(*countMarker));
      if (!count) {
        return std::nullopt;
      }
      object.count = *count;
      object.contentStart = reader.position();
    }
    return object;
  }

  [[nodiscard]] bool holdsNul(const Object& object) const {
    if (!isString(object.kind)) {
      return false;
    }
    const std::uint64_t unitSize = object.kind == Kind::utf16String ? 2 : 1;
    SpanReader reader(objects_, object.contentStart);
    if (object.count > reader.remaining() / unitSize) {
      return false; // overruns: libplist refuses it
    }
    for (std::uint64_t i = 0; i < object.count; ++i) {
      if (const auto unit = reader.readUnsigned(unitSize); unit && *unit == 0) {
        return true;
      }
    }
    return false;
  }

  // The objects an array, set or dictionary refers to (a dictionary: keys, then values).
  [[nodiscard]] std::uint64_t referenceCount(const Object& object) const {
    if (!isContainer(object.kind)) {
      return 0;
    }
    const std::uint64_t perElement = object.kind == Kind::dictionary ? 2 : 1;
    const std::uint64_t available = SpanReader(objects_, object.contentStart).remaining();
    if (object.count > available / referenceWidth_ / perElement) {
      return 0; // overruns: libplist refuses it
    }
    return object.count * perElement;
  }

  // Reference `n` of a container, as an object index; nullopt when it lies outside.
  [[nodiscard]] std::optional<std::uint64_t> reference(const Object& object,
                                                       std::uint64_t n) const {
    SpanReader reader(objects_, object.contentStart);
    if (!reader.skip(n * referenceWidth_)) { // n < referenceCount(object): no overflow
      return std::nullopt;
    }
    return reader.readUnsigned(referenceWidth_);
  }

  // Depth-first from the top object, each object measured once; a cycle counts as too deep.
  [[nodiscard]] bool nestingWithin(std::size_t limit) const {
    constexpr std::uint16_t unseen = 0xFFFF;
    constexpr std::uint16_t open = 0xFFFE;
    std::vector<std::uint16_t> depth(static_cast<std::size_t>(objectCount_), unseen);
    struct Frame {
      std::uint64_t index;
      Object object;
      std::uint64_t references;
      std::uint64_t next;
      std::uint16_t deepestChild;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t index) {
      depth[static_cast<std::size_t>(index)] = open;
      // An object that cannot be read refers to nothing.
      const Object object = objectAt(index).value_or(Object{Kind::integer, 0, 0});
      stack.push_back({index, object, referenceCount(object), 0, 0});
    };
    enter(top_);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.references) {
        const auto child = reference(frame.object, frame.next++);
        if (!child || *child >= objectCount_) {
          continue;
        }
        const std::uint16_t known = depth[static_cast<std::size_t>(*child)];
        if (known == open) {
          return false;
        }
        if (known != unseen) {
          frame.deepestChild = std::max(frame.deepestChild, known);
        } else if (stack.size() >= limit) {
          return false;
        } else {
          enter(*child);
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

  std::span<const std::uint8_t> objects_; // everything before the trailer
  std::size_t offsetWidth_ = 0;
  std::size_t referenceWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t tableOffset_ = 0;
  bool consistent_ = false;
};

} // namespace

bool isSafeForLibplist(std::span<const std::uint8_t> binaryPropertyList) {
  return BinaryPropertyList(binaryPropertyList).isSafe();
}

} // namespace velmora::platform
