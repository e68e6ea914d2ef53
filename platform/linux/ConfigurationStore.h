#pragma once

#include "platform/DNSProxyConfiguration.h"
#include "platform/Error.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

namespace velmora::platform {

// The Linux stand-in of the system's DNS proxy preferences, shared by the agent, which
// writes it, and the proxy, which reads it: one XML property list
//   enabled (boolean), providerProtocol (dictionary: providerBundleIdentifier (string),
//   providerConfiguration (dictionary))
// readable by its owner alone, since the provider configuration carries the account token.
class ConfigurationStore {
public:
  static constexpr std::string_view defaultPath = "/var/lib/velmora/dnsproxy.plist";
  // Larger files are refused; a real store is a few hundred bytes.
  static constexpr std::size_t maximumSize = 1024 * 1024;

  using LoadResult = std::variant<DNSProxyConfiguration, Error>;

  // Reads the store at `path`. A missing file is an empty, disabled configuration. A file
  // that cannot be read, is not a regular file, or is not a store gives an Error whose
  // description names the path and the system's reason (strerror). A store that others
  // could have written (see StoreTrust.h; a symbolic link is not followed) is refused with
  // an Error of code EPERM saying why. A trusted store that others may read is tightened
  // to mode 0600 on the way.
  [[nodiscard]] static LoadResult load(const std::filesystem::path& path);

  // Replaces the store at `path` with `configuration`, atomically: a temporary file of
  // mode 0600 in the same folder, written, flushed to disk, renamed over `path`, and the
  // folder flushed. A missing folder is created with mode 0700; a folder in which load
  // would refuse the store is an Error and nothing is written. On failure the store is
  // left as it was and the Error carries the system's reason; nullopt on success.
  [[nodiscard]] static std::optional<Error> save(const std::filesystem::path& path,
                                                 const DNSProxyConfiguration& configuration);
};

} // namespace velmora::platform
