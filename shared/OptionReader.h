#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::cli {

// One command-line option: "--name=value" split at its first '='; any other argument is a
// name alone, its value (if it takes one) being the next argument.
struct Option {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Reads a program's options one at a time, "--name value" and "--name=value" alike.
class OptionReader {
public:
  explicit OptionReader(std::span<const std::string_view> arguments) : arguments_(arguments) {}

  // The next option; absent after the last.
  [[nodiscard]] std::optional<Option> next();
  // The value of `option`: its own, else the next argument, which is then used up; absent
  // when the arguments end first.
  [[nodiscard]] std::optional<std::string_view> takeValue(const Option& option);

private:
  std::span<const std::string_view> arguments_;
  std::size_t position_ = 0;
};

// `text` in double quotes, as error messages show what was given.
[[nodiscard]] std::string quoted(std::string_view text);

} // namespace velmora::cli
