/*
 * Tests ConfigurationStore, which saves a DNSProxyConfiguration as a property list and loads it
 * back, using files in a TemporaryFolder. Save must write the file owner-only, create missing
 * folders owner-only and replace rather than write through a planted link. It must also leave no
 * temporary files and refuse to write where load would refuse to read. Load yields a configuration
 * or an Error: it tightens a store others could read but refuses one others could have written. It
 * also refuses a link, a file in a writable folder and another user's file, returning EPERM with a
 * message naming the path and leaving the file untouched.
 */
#include "platform/linux/ConfigurationStore.h"

#include "platform/testing/TemporaryFolder.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class ConfigurationStoreTest : public ::testing::Test {
protected:
  void writeFile(std::string_view text,
                 fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write) {
    // The ofstream temporary is flushed and closed at the end of the statement, before the mode is
    // set.
    std::ofstream(path_) << text;
    fs::permissions(path_, permissions);
  }
  [[nodiscard]] fs::perms permissions() const { return fs::status(path_).permissions(); }

  // The provider dictionary holds a number and a string, so each round trip covers both value
  // kinds.
  static DNSProxyConfiguration enabledWithToken(std::int64_t token) {
    return DNSProxyConfiguration{
        true, DNSProxyProviderProtocol{"com.velmora.agent.VelmoraMacProxy.dnsProxy",
                                       {{"token", PropertyValue{Number{token}}},
                                        {"deviceName", PropertyValue{std::string("Mac")}}}}};
  }

  // folder_ is declared before path_, so it exists when path_ is built from it.
  const testing::TemporaryFolder folder_{"velmora-store"};
  const fs::path path_ = folder_.path() / "dnsproxy.plist";
};

TEST_F(ConfigurationStoreTest, MissingStoreLoadsAsEmptyAndDisabled) {
  const auto loaded = ConfigurationStore::load(path_);
  ASSERT_TRUE(std::holds_alternative<DNSProxyConfiguration>(loaded));
  // A missing file is not an error: load yields a default configuration.
  EXPECT_EQ(std::get<DNSProxyConfiguration>(loaded), DNSProxyConfiguration{});
}

TEST_F(ConfigurationStoreTest, SavedConfigurationLoadsBackOwnerOnly) {
  // 4294967295 does not fit a signed 32-bit integer, so the round trip shows the number is kept
  // whole.
  ASSERT_EQ(ConfigurationStore::save(path_, enabledWithToken(4294967295)), std::nullopt);
  EXPECT_EQ(permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto loaded = ConfigurationStore::load(path_);
  ASSERT_TRUE(std::holds_alternative<DNSProxyConfiguration>(loaded));
  EXPECT_EQ(std::get<DNSProxyConfiguration>(loaded), enabledWithToken(4294967295));
}

TEST_F(ConfigurationStoreTest, SaveReplacesALooserFileAndLeavesNoTemporaryFiles) {
  writeFile("junk", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
  DNSProxyConfiguration disabled = enabledWithToken(7);
  disabled.enabled = false;
  ASSERT_EQ(ConfigurationStore::save(path_, disabled), std::nullopt);
  EXPECT_EQ(permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Only the store itself is left in the folder, so nothing used while replacing it remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(path_)), disabled);
}

TEST_F(ConfigurationStoreTest, LoadTightensAStoreOthersCouldRead) {
  ASSERT_EQ(ConfigurationStore::save(path_, enabledWithToken(7)), std::nullopt);
  // Readable by others but not writable: load fixes this instead of refusing.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(std::holds_alternative<DNSProxyConfiguration>(ConfigurationStore::load(path_)));
  EXPECT_EQ(permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigurationStoreTest, RefusesAStoreOthersCouldHaveWrittenAndLeavesItAlone) {
  const fs::path elsewhere = folder_.path() / "elsewhere";
  // Each case starts from a freshly saved owner-only store and loosens one thing; every reason
  // follows the fixed prefix the comparison adds.
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"world-writable", [&] { fs::permissions(path_, fs::perms(0666)); },
       "is writable by its group or by others (mode 0666); only its owner may write it"},
      {"group-writable", [&] { fs::permissions(path_, fs::perms(0620)); },
       "is writable by its group or by others (mode 0620); only its owner may write it"},
      {"a link to a store",
       [&] {
         fs::create_directory(elsewhere);
         fs::rename(path_, elsewhere / "dnsproxy.plist");
         fs::create_symlink(elsewhere / "dnsproxy.plist", path_);
       },
       "is a symbolic link, which is not followed"},
      {"in a folder others may write to",
       [&] { fs::permissions(folder_.path(), fs::perms(01777)); },
       "is in a folder that its group or others may write to (mode 1777)"},
      {"another user's", [&] { ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0); },
       "is owned by user 65534, not by user 0 that reads it"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) {
      continue; // only root can give a file away
    }
    ASSERT_EQ(ConfigurationStore::save(path_, enabledWithToken(7)), std::nullopt) << c.what;
    c.arrange();
    // symlink_status reads what sits at path_ without following a link, so the link case checks
    // the link itself.
    const auto modeBefore = fs::symlink_status(path_).permissions();
    const auto loaded = ConfigurationStore::load(path_);
    ASSERT_TRUE(std::holds_alternative<Error>(loaded)) << c.what;
    EXPECT_EQ(std::get<Error>(loaded).code, EPERM) << c.what;
    EXPECT_EQ(std::get<Error>(loaded).localizedDescription,
              "The configuration store " + path_.string() + " " + c.reason);
    EXPECT_EQ(fs::symlink_status(path_).permissions(), modeBefore) << c.what << ": left alone";
    // Undoes each case's change so the next save starts clean: folder mode restored, store and the
    // elsewhere folder removed.
    fs::permissions(folder_.path(), fs::perms::owner_all);
    fs::remove(path_);
    fs::remove_all(elsewhere);
  }
}

TEST_F(ConfigurationStoreTest, SaveWritesOnlyWhatLoadTrusts) {
  const mode_t umaskBefore = ::umask(0); // a careless umask must not loosen anything
  const fs::path nested = folder_.path() / "velmora" / "dnsproxy.plist";
  // The nested folder does not exist yet, so save has to create it.
  const auto saved = ConfigurationStore::save(nested, enabledWithToken(7));
  ::umask(umaskBefore);
  ASSERT_EQ(saved, std::nullopt);
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(nested.parent_path()).permissions(), fs::perms::owner_all);

  // A link planted at the path is replaced, never written through.
  const fs::path target = folder_.path() / "target";
  std::ofstream(target) << "theirs";
  fs::remove(nested);
  // The link replaces the saved file and points at a file with other content.
  fs::create_symlink(target, nested);
  ASSERT_EQ(ConfigurationStore::save(nested, enabledWithToken(8)), std::nullopt);
  // After the save the path is a regular file again, while the link's target still holds its old
  // text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(nested)));
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(nested)), enabledWithToken(8));
  std::ifstream planted(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "theirs");

  // Nothing is written where the proxy would refuse it.
  fs::remove(nested);
  // With the folder at 0777, save is refused for the same reason load would give, and the empty
  // folder shows nothing was left behind.
  fs::permissions(nested.parent_path(), fs::perms(0777));
  const auto refused = ConfigurationStore::save(nested, enabledWithToken(9));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, EPERM);
  EXPECT_EQ(refused->localizedDescription,
            "The configuration store " + nested.string() +
                " is in a folder that its group or others may write to (mode 0777)");
  EXPECT_TRUE(fs::is_empty(nested.parent_path()));
}

TEST_F(ConfigurationStoreTest, SaveCreatesAMissingFolderForItsOwnerAlone) {
  // Three folder levels are missing; only the innermost folder's mode is checked.
  const fs::path nested = folder_.path() / "var" / "lib" / "velmora" / "dnsproxy.plist";
  ASSERT_EQ(ConfigurationStore::save(nested, enabledWithToken(7)), std::nullopt);
  EXPECT_EQ(fs::status(nested.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(nested)), enabledWithToken(7));
}

TEST_F(ConfigurationStoreTest, ErrorsCarryThePathAndTheSystemReason) {
  struct Case {
    const char* what;
    std::string content;
    std::string expectedDescription;
  };
  const std::string prefix = "The configuration store " + path_.string();
  // Each message names the first thing wrong: an empty file, unparseable text, a root that is not
  // a dictionary, or a key of the wrong type.
  const Case cases[] = {
      {"empty", "", prefix + " is empty"},
      {"not a property list", "hello", prefix + " is not a valid property list"},
      {"root not a dictionary", "<plist><array/></plist>", prefix + " is not a dictionary"},
      {"enabled as a number", "<plist><dict><key>enabled</key><integer>1</integer></dict></plist>",
       prefix + " has an \"enabled\" that is not a boolean"},
      {"protocol as a string",
       "<plist><dict><key>providerProtocol</key><string>x</string></dict></plist>",
       prefix + " has a \"providerProtocol\" that is not a dictionary"},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    const auto loaded = ConfigurationStore::load(path_);
    ASSERT_TRUE(std::holds_alternative<Error>(loaded)) << c.what;
    EXPECT_EQ(std::get<Error>(loaded).localizedDescription, c.expectedDescription) << c.what;
  }
}

TEST_F(ConfigurationStoreTest, UnreadableOrMisplacedStoresReportTheSystemError) {
  // A directory is refused by its file type.
  const auto folderLoad = ConfigurationStore::load(folder_.path());
  ASSERT_TRUE(std::holds_alternative<Error>(folderLoad));
  EXPECT_EQ(std::get<Error>(folderLoad).localizedDescription,
            "The configuration store " + folder_.path().string() + " is not a regular file");

  writeFile("x");
  // path_ is a regular file, so a path below it fails in the system with ENOTDIR, reported in the
  // POSIX domain with the system's message text.
  const auto saveUnder = ConfigurationStore::save(path_ / "below", enabledWithToken(7));
  ASSERT_TRUE(saveUnder);
  EXPECT_EQ(saveUnder->domain, posixErrorDomain);
  EXPECT_NE(saveUnder->localizedDescription.find("Not a directory"), std::string::npos)
      << saveUnder->localizedDescription;

  if (::geteuid() != 0) { // root reads whatever the mode says
    // With no permission bits the open fails, and the message joins the path with the system's
    // reason.
    fs::permissions(path_, fs::perms::none);
    const auto denied = ConfigurationStore::load(path_);
    ASSERT_TRUE(std::holds_alternative<Error>(denied));
    EXPECT_EQ(std::get<Error>(denied).localizedDescription,
              "Cannot open the configuration store " + path_.string() + ": Permission denied");
  }
}

TEST_F(ConfigurationStoreTest, FailedSaveLeavesTheStoreAsItWas) {
  ASSERT_EQ(ConfigurationStore::save(path_, enabledWithToken(7)), std::nullopt);
  DNSProxyConfiguration unstorable = enabledWithToken(8);
  // With the largest uint64 in the dictionary, save fails in the Cocoa error domain, and the load
  // after it shows the earlier file untouched.
  unstorable.providerProtocol->providerConfiguration["big"] =
      PropertyValue{Number{std::numeric_limits<std::uint64_t>::max()}};
  const auto error = ConfigurationStore::save(path_, unstorable);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, cocoaErrorDomain);
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(path_)), enabledWithToken(7));
}

} // namespace
} // namespace velmora::platform
