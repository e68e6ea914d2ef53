#include "platform/linux/StoreTrust.h"

#include <cstdio>

namespace velmora::platform {
namespace {

constexpr mode_t writableByGroupOrOthers = S_IWGRP | S_IWOTH;

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string user(uid_t id) {
  return "user " + std::to_string(id);
}

} // namespace

std::optional<std::string> storeFileDistrust(const struct stat& store, uid_t reader) {
  if (!S_ISREG(store.st_mode)) {
    return "is not a regular file";
  }
  if ((store.st_mode & writableByGroupOrOthers) != 0) {
    return "is writable by its group or by others (mode " + octalMode(store.st_mode) +
           "); only its owner may write it";
  }
  if (store.st_uid != reader) {
    return "is owned by " + user(store.st_uid) + ", not by " + user(reader) + " that reads it";
  }
  return std::nullopt;
}

std::optional<std::string> storeFolderDistrust(const struct stat& folder, uid_t reader) {
  // A sticky bit is no excuse: in such a folder a stranger can take the store's name before
  // it exists, and then no one but that stranger can ever replace it.
  if ((folder.st_mode & writableByGroupOrOthers) != 0) {
    return "is in a folder that its group or others may write to (mode " +
           octalMode(folder.st_mode) + ")";
  }
  if (folder.st_uid != reader && folder.st_uid != 0) {
    return "is in a folder owned by " + user(folder.st_uid) + ", neither root nor " + user(reader) +
           " that reads it";
  }
  return std::nullopt;
}

} // namespace velmora::platform
