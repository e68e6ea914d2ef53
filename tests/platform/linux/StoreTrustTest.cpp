/*
 * Tests the trust checks for a store file and its folder on hand-made stat records. Each call
 * returns no value when the record is acceptable for reader uid 1000, and otherwise the sentence
 * explaining the distrust, with the mode printed as four octal digits.
 */
#include "platform/linux/StoreTrust.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

constexpr uid_t reader = 1000;

// Only type, permission bits and owner are set, and every other field is zero, so the checks run
// without touching the file system.
struct stat statusOf(mode_t mode, uid_t owner) {
  struct stat status {};
  status.st_mode = mode;
  status.st_uid = owner;
  return status;
}

// A file must be regular, owned by the reader and writable by no one else; unlike the folder
// check, root ownership is not accepted.
TEST(StoreTrustTest, AStoreOnlyItsReaderCanWriteIsTrusted) {
  const struct {
    const char* what;
    struct stat status;
    std::optional<std::string> distrust;
  } cases[] = {
      {"owner only", statusOf(S_IFREG | 0600, reader), std::nullopt},
      {"others may read", statusOf(S_IFREG | 0644, reader), std::nullopt},
      {"read-only", statusOf(S_IFREG | 0400, reader), std::nullopt},
      {"world-writable", statusOf(S_IFREG | 0666, reader),
       "is writable by its group or by others (mode 0666); only its owner may write it"},
      {"group-writable", statusOf(S_IFREG | 0620, reader),
       "is writable by its group or by others (mode 0620); only its owner may write it"},
      {"another user's", statusOf(S_IFREG | 0600, 65534),
       "is owned by user 65534, not by user 1000 that reads it"},
      {"root's, read by another user", statusOf(S_IFREG | 0600, 0),
       "is owned by user 0, not by user 1000 that reads it"},
      {"a FIFO", statusOf(S_IFIFO | 0600, reader), "is not a regular file"},
      {"a folder", statusOf(S_IFDIR | 0700, reader), "is not a regular file"},
  };
  for (const auto& c : cases) {
    // The optionals compare equal only when both are empty or both hold the same text, so the
    // exact reason is checked.
    EXPECT_EQ(storeFileDistrust(c.status, reader), c.distrust) << c.what;
  }
}

// Root or the reader may own the folder. The sticky bit does not make a world-writable folder
// acceptable, and 01777 is printed as 1777.
TEST(StoreTrustTest, ItsFolderMayBeChangedByItsReaderOrRootAlone) {
  const struct {
    const char* what;
    struct stat status;
    std::optional<std::string> distrust;
  } cases[] = {
      {"reader's own", statusOf(S_IFDIR | 0700, reader), std::nullopt},
      {"root's, others may list", statusOf(S_IFDIR | 0755, 0), std::nullopt},
      {"world-writable", statusOf(S_IFDIR | 0777, reader),
       "is in a folder that its group or others may write to (mode 0777)"},
      {"sticky, like /tmp", statusOf(S_IFDIR | 01777, 0),
       "is in a folder that its group or others may write to (mode 1777)"},
      {"group-writable", statusOf(S_IFDIR | 0770, reader),
       "is in a folder that its group or others may write to (mode 0770)"},
      {"another user's", statusOf(S_IFDIR | 0700, 65534),
       "is in a folder owned by user 65534, neither root nor user 1000 that reads it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storeFolderDistrust(c.status, reader), c.distrust) << c.what;
  }
}

} // namespace
} // namespace velmora::platform
