#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::platform {

struct PropertyValue;
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;
using PropertyArray = std::vector<PropertyValue>;

// A boxed number, as a property list or a dictionary of start options holds it.
struct Number {
  std::variant<bool, std::int64_t, std::uint64_t, double> value;
  friend bool operator==(const Number&, const Number&) = default;
};

// One value of a property list or an options dictionary. `std::uint32_t` is a plain
// (unboxed) unsigned 32-bit value, which options built in code may carry beside `Number`.
struct PropertyValue {
  std::variant<Number, std::uint32_t, std::string, std::vector<std::uint8_t>, PropertyArray,
               PropertyDictionary>
      value;
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

} // namespace velmora::platform
