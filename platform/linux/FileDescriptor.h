#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace velmora::platform {

// Closes a descriptor on every way out of a scope.
class FileDescriptor {
public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return descriptor_; }
  // Closes now, reporting the error that a delayed write may surface only here.
  int close() {
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result;
  }

private:
  int descriptor_;
};

// Appends what `descriptor` holds to `bytes` (a string or a byte vector), up to the end or
// until `bytes` holds `limit` bytes; false with errno set on a read error.
template <typename Bytes> bool readUpTo(int descriptor, Bytes& bytes, std::size_t limit) {
  std::array<char, 8192> chunk{};
  while (bytes.size() < limit) {
    const ssize_t count =
        ::read(descriptor, chunk.data(), std::min(chunk.size(), limit - bytes.size()));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + count);
  }
  return true;
}

// Writes all of `text`; false with errno set on a write error.
inline bool writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(descriptor, text.data(), text.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

} // namespace velmora::platform
