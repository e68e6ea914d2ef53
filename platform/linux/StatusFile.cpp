#include "platform/linux/StatusFile.h"

#include "platform/linux/FileDescriptor.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

bool isKeyByte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (!first && ((c >= '0' && c <= '9') || c == '_'));
}

bool isValidKey(std::string_view key) {
  if (key.empty() || key.size() > maxStatusKeySize) {
    return false;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!isKeyByte(key[i], i == 0)) {
      return false;
    }
  }
  return true;
}

bool isValueByte(char c) {
  return c >= 0x20 && c <= 0x7e;
}

std::string systemError(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

} // namespace

std::string formatStatusFile(const StatusFields& fields) {
  std::string text;
  for (const auto& [key, value] : fields) {
    assert(isValidKey(key));
    text += key;
    text += '=';
    for (std::size_t i = 0; i < value.size() && i < maxStatusValueSize; ++i) {
      text += isValueByte(value[i]) ? value[i] : '?';
    }
    text += '\n';
  }
  return text;
}

std::variant<StatusFields, std::string> parseStatusFile(std::string_view text) {
  if (text.size() > maxStatusFileSize) {
    return std::string("larger than ") + std::to_string(maxStatusFileSize) + " bytes";
  }
  StatusFields fields;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::string where = "line " + std::to_string(lineNumber);
    if (lineNumber > maxStatusLines) {
      return "more than " + std::to_string(maxStatusLines) + " lines";
    }
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return where + " is cut short";
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !isValidKey(line.substr(0, equals))) {
      return where + " has no valid key";
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (value.size() > maxStatusValueSize) {
      return where + " has a value over " + std::to_string(maxStatusValueSize) + " bytes";
    }
    for (const char c : value) {
      if (!isValueByte(c)) {
        return where + " has a value that is not printable text";
      }
    }
    if (statusValue(fields, key)) {
      return where + " repeats the key " + std::string(key);
    }
    fields.emplace_back(key, value);
  }
  return fields;
}

std::optional<std::string_view> statusValue(const StatusFields& fields, std::string_view key) {
  for (const auto& [name, value] : fields) {
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> replaceStatusFile(const std::filesystem::path& path,
                                             std::string_view text) {
  const std::filesystem::path directory = path.parent_path();
  std::error_code error;
  if (!directory.empty() && std::filesystem::create_directories(directory, error)) {
    std::filesystem::permissions(directory, std::filesystem::perms(0755), error);
  }
  if (error) {
    return "cannot create " + directory.string() + ": " + error.message();
  }
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return systemError("cannot create a file beside " + path.string(), errno);
  }
  const FileDescriptor file(fd);
  const auto fail = [&temporary](std::string_view what) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return systemError(what, saved);
  };
  // Readable by everyone: the status holds counters and addresses, nothing secret.
  if (::fchmod(file.get(), 0644) != 0) {
    return fail("cannot set the mode of " + temporary);
  }
  if (!writeAll(file.get(), text)) {
    return fail("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("cannot replace " + path.string());
  }
  return std::nullopt;
}

StatusFileRead readStatusFile(const std::filesystem::path& path) {
  using Outcome = StatusFileRead::Outcome;
  // O_NONBLOCK: a FIFO planted at the path must not hang the reader.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return {Outcome::missing, {}, {}};
    }
    return {Outcome::unreadable, std::strerror(errno), {}};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {Outcome::unreadable, "not a regular file", {}};
  }
  std::string text;
  if (!readUpTo(file.get(), text, maxStatusFileSize + 1)) {
    return {Outcome::unreadable, std::strerror(errno), {}};
  }
  auto parsed = parseStatusFile(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return {Outcome::malformed, std::move(*problem), {}};
  }
  return {Outcome::read, {}, std::get<StatusFields>(std::move(parsed))};
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const FileDescriptor file(
      ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (file.get() < 0 || !readUpTo(file.get(), text, 4096)) {
    return std::nullopt;
  }
  // "pid (name) state ppid ...": the name may hold spaces and ')', so fields are counted
  // from the last ')'. The start time is field 22, the 20th after the name.
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(nameEnd + 1);
  for (int field = 0; field < 20; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    if (field == 19) {
      const std::string_view value = rest.substr(0, end);
      std::uint64_t ticks = 0;
      const auto [last, parseError] =
          std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (parseError != std::errc{} || last != value.data() + value.size()) {
        return std::nullopt;
      }
      return ticks;
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

} // namespace velmora::platform
