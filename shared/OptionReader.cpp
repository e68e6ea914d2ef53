/*
 * Walks a span of arguments with a single cursor. next() uses up one argument as an option, and
 * takeValue() may use up the following one as its value, so a caller must call takeValue right
 * after next for an option that takes a value.
 */
#include "shared/OptionReader.h"

namespace velmora::cli {

std::optional<Option> OptionReader::next() {
  if (position_ == arguments_.size()) {
    return std::nullopt;
  }
  const std::string_view argument = arguments_[position_++];
  // Only a "--" argument with an '=' is split, so "--root=/" gives "--root" and "/", and "--root="
  // gives an empty value rather than none; "a=b" stays whole as a name.
  if (const std::size_t equals = argument.find('=');
      argument.starts_with("--") && equals != std::string_view::npos) {
    return Option{argument.substr(0, equals), argument.substr(equals + 1)};
  }
  return Option{argument, std::nullopt};
}

std::optional<std::string_view> OptionReader::takeValue(const Option& option) {
  if (option.value) {
    return option.value;
  }
  if (position_ == arguments_.size()) {
    return std::nullopt;
  }
  return arguments_[position_++];
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

} // namespace velmora::cli
