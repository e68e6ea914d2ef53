#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace velmora::platform {

// Whoever can change the configuration store chooses the account token the proxy spends,
// so it is used only when no one but the user reading it can change it. These take the
// status of descriptors already opened (fstat), so what is judged is what is read.

// Why the store file `store` may not be trusted by user `reader`, as a phrase that follows
// "The configuration store PATH "; nothing when it may. Refused: anything but a regular
// file, a file writable by its group or by others, a file owned by another user.
[[nodiscard]] std::optional<std::string> storeFileDistrust(const struct stat& store, uid_t reader);

// The same for the folder that holds the store, which decides who may replace it.
// Refused: a folder writable by its group or by others (sticky or not), a folder owned by
// another user than `reader` or root.
[[nodiscard]] std::optional<std::string> storeFolderDistrust(const struct stat& folder,
                                                             uid_t reader);

} // namespace velmora::platform
