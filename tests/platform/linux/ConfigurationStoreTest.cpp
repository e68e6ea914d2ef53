#include "platform/linux/ConfigurationStore.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class ConfigurationStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ / "dnsproxy.plist";
  }
  void TearDown() override { fs::remove_all(folder_); }

  void writeFile(std::string_view text,
                 fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path_) << text;
    fs::permissions(path_, permissions);
  }
  [[nodiscard]] fs::perms permissions() const { return fs::status(path_).permissions(); }

  static DNSProxyConfiguration enabledWithToken(std::int64_t token) {
    return DNSProxyConfiguration{
        true, DNSProxyProviderProtocol{"com.velmora.agent.VelmoraMacProxy.dnsProxy",
                                       {{"token", PropertyValue{Number{token}}},
                                        {"deviceName", PropertyValue{std::string("Mac")}}}}};
  }

  fs::path folder_;
  fs::path path_;
};

TEST_F(ConfigurationStoreTest, MissingStoreLoadsAsEmptyAndDisabled) {
  const auto loaded = ConfigurationStore::load(path_);
  ASSERT_TRUE(std::holds_alternative<DNSProxyConfiguration>(loaded));
  EXPECT_EQ(std::get<DNSProxyConfiguration>(loaded), DNSProxyConfiguration{});
}

TEST_F(ConfigurationStoreTest, SavedConfigurationLoadsBackOwnerOnly) {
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
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(path_)), disabled);
}

TEST_F(ConfigurationStoreTest, LoadTightensAStoreOthersCouldRead) {
  ASSERT_EQ(ConfigurationStore::save(path_, enabledWithToken(7)), std::nullopt);
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(std::holds_alternative<DNSProxyConfiguration>(ConfigurationStore::load(path_)));
  EXPECT_EQ(permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigurationStoreTest, SaveCreatesAMissingFolderForItsOwnerAlone) {
  const fs::path nested = folder_ / "var" / "lib" / "velmora" / "dnsproxy.plist";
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
  const auto folderLoad = ConfigurationStore::load(folder_);
  ASSERT_TRUE(std::holds_alternative<Error>(folderLoad));
  EXPECT_EQ(std::get<Error>(folderLoad).localizedDescription,
            "The configuration store " + folder_.string() + " is not a regular file");

  writeFile("x");
  const auto saveUnder = ConfigurationStore::save(path_ / "below", enabledWithToken(7));
  ASSERT_TRUE(saveUnder);
  EXPECT_EQ(saveUnder->domain, posixErrorDomain);
  EXPECT_NE(saveUnder->localizedDescription.find("Not a directory"), std::string::npos)
      << saveUnder->localizedDescription;

  if (::geteuid() != 0) { // root reads whatever the mode says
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
  unstorable.providerProtocol->providerConfiguration["big"] =
      PropertyValue{Number{std::numeric_limits<std::uint64_t>::max()}};
  const auto error = ConfigurationStore::save(path_, unstorable);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, cocoaErrorDomain);
  EXPECT_EQ(std::get<DNSProxyConfiguration>(ConfigurationStore::load(path_)), enabledWithToken(7));
}

} // namespace
} // namespace velmora::platform
