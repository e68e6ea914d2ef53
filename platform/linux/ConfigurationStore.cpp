/*
 * Reads and writes the DNS proxy configuration as a property list file, and refuses a file or
 * folder that the checks in StoreTrust reject. load opens the folder first and then the file
 * inside it without following links. It judges both through their open descriptors, reads at most
 * maximumSize + 1 bytes, decodes them, and has interpret turn the tree into a
 * DNSProxyConfiguration or a reason string that becomes a corrupt-store Error. save runs the other
 * way: toPropertyList and XML encoding come first, then the folder is created and vetted, and a
 * temporary file is written, flushed and renamed over the store.
 */
#include "platform/linux/ConfigurationStore.h"

#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PropertyListCodec.h"
#include "platform/linux/StoreTrust.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

// The same keys serve interpret and toPropertyList, so the writer produces exactly the names the
// reader looks for.
constexpr std::string_view enabledKey = "enabled";
constexpr std::string_view providerProtocolKey = "providerProtocol";
constexpr std::string_view bundleIdentifierKey = "providerBundleIdentifier";
constexpr std::string_view providerConfigurationKey = "providerConfiguration";

// Builds "action path: reason", for example "Cannot read the configuration store
// /var/lib/velmora/dnsproxy.plist: Permission denied". Callers pass errno as an argument, so it is
// read before this function makes any call.
Error systemError(int code, std::string_view action, const std::filesystem::path& path) {
  std::string description(action);
  description.append(" ").append(path.string()).append(": ").append(std::strerror(code));
  return Error{std::string(posixErrorDomain), code, std::move(description)};
}

// The reason follows the path, as in "The configuration store X is a symbolic link, which is not
// followed", and carries EPERM in the POSIX domain.
Error untrustedStore(const std::filesystem::path& path, std::string_view reason) {
  return Error{std::string(posixErrorDomain), EPERM,
               "The configuration store " + path.string() + " " + std::string(reason)};
}

// A bare file name such as "dnsproxy.plist" has no parent path, so this gives "." and the open
// calls never get an empty folder name.
std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Decoding and shape failures are reported in the Cocoa domain with the corrupt-read code, not as
// system errors.
Error corruptStore(const std::filesystem::path& path, std::string_view reason) {
  return Error{std::string(cocoaErrorDomain), propertyListReadCorruptError,
               "The configuration store " + path.string() + " " + std::string(reason)};
}

// The pointer refers into `dictionary` and is valid only while that dictionary lives; it is
// nullptr when the key is absent.
const PropertyValue* find(const PropertyDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// Every key is optional, and a missing key keeps the default, but a key that is present with the
// wrong type rejects the whole store. The returned string is appended after the path by
// corruptStore. Keys other than these are ignored.
std::variant<DNSProxyConfiguration, std::string> interpret(const PropertyValue& root) {
  const auto* top = std::get_if<PropertyDictionary>(&root.value);
  if (top == nullptr) {
    return "is not a dictionary";
  }
  DNSProxyConfiguration configuration;
  if (const PropertyValue* enabled = find(*top, enabledKey)) {
    const auto* number = std::get_if<Number>(&enabled->value);
    // "enabled" must be a Number holding a bool; a Number holding an integer such as 1 is
    // rejected.
    const auto* flag = number == nullptr ? nullptr : std::get_if<bool>(&number->value);
    if (flag == nullptr) {
      return "has an \"enabled\" that is not a boolean";
    }
    configuration.enabled = *flag;
  }
  if (const PropertyValue* protocolValue = find(*top, providerProtocolKey)) {
    const auto* protocol = std::get_if<PropertyDictionary>(&protocolValue->value);
    if (protocol == nullptr) {
      return "has a \"providerProtocol\" that is not a dictionary";
    }
    // A "providerProtocol" given as an empty dictionary still sets providerProtocol, with an empty
    // identifier and configuration.
    DNSProxyProviderProtocol providerProtocol;
    if (const PropertyValue* identifier = find(*protocol, bundleIdentifierKey)) {
      const auto* text = std::get_if<std::string>(&identifier->value);
      if (text == nullptr) {
        return "has a \"providerBundleIdentifier\" that is not a string";
      }
      providerProtocol.providerBundleIdentifier = *text;
    }
    if (const PropertyValue* settings = find(*protocol, providerConfigurationKey)) {
      const auto* dictionary = std::get_if<PropertyDictionary>(&settings->value);
      if (dictionary == nullptr) {
        return "has a \"providerConfiguration\" that is not a dictionary";
      }
      providerProtocol.providerConfiguration = *dictionary;
    }
    configuration.providerProtocol = std::move(providerProtocol);
  }
  return configuration;
}

// Writes "enabled" in every case, and writes the protocol dictionary only when providerProtocol is
// set; then both inner keys are written even when empty. These are the shapes interpret accepts.
PropertyValue toPropertyList(const DNSProxyConfiguration& configuration) {
  PropertyDictionary root;
  root.emplace(enabledKey, PropertyValue{Number{configuration.enabled}});
  if (configuration.providerProtocol) {
    PropertyDictionary protocol;
    protocol.emplace(bundleIdentifierKey,
                     PropertyValue{configuration.providerProtocol->providerBundleIdentifier});
    protocol.emplace(providerConfigurationKey,
                     PropertyValue{configuration.providerProtocol->providerConfiguration});
    root.emplace(providerProtocolKey, PropertyValue{std::move(protocol)});
  }
  return PropertyValue{std::move(root)};
}

// Creates the folder of the store, readable by its owner alone, when it is missing.
std::optional<Error> ensureFolder(const std::filesystem::path& folder) {
  // The error_code overload makes a missing or unreadable folder give false instead of throwing,
  // and creation is then attempted.
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) {
    return std::nullopt;
  }
  // Parents are created first. Recursion stops at "/", whose parent is itself, and at a relative
  // first component such as "a", which has no parent path.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parentError = ensureFolder(folder.parent_path())) {
      return parentError;
    }
  }
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call. Parents are created with 0700 too, less the umask.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError(errno, "Cannot create the folder", folder);
  }
  return std::nullopt;
}

// Applies the same folder check that load applies, so save never writes a store that load would
// then refuse.
std::optional<Error> refuseUntrustedFolder(const std::filesystem::path& folder,
                                           const std::filesystem::path& path) {
  const FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  // errno comes from open if the descriptor is negative, and otherwise from fstat.
  if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0) {
    return systemError(errno, "Cannot examine the folder of the configuration store", path);
  }
  if (auto distrust = storeFolderDistrust(status, ::geteuid())) {
    return untrustedStore(path, *distrust);
  }
  return std::nullopt;
}

// The fsync makes the rename itself durable. Its failure is not reported, because the new store is
// already in place by then.
void flushFolder(const std::filesystem::path& folder) {
  const FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (descriptor.get() >= 0) {
    ::fsync(descriptor.get());
  }
}

} // namespace

ConfigurationStore::LoadResult ConfigurationStore::load(const std::filesystem::path& path) {
  // A missing folder is treated like a missing file: an empty, disabled configuration rather than
  // an error.
  const FileDescriptor folder(
      ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (folder.get() < 0) {
    if (errno == ENOENT) {
      return DNSProxyConfiguration{};
    }
    return systemError(errno, "Cannot open the folder of the configuration store", path);
  }
  // Opened inside the folder that is judged below, never through a link: a link would let
  // whoever may write its target choose the configuration. O_NONBLOCK: a FIFO at the path
  // must not stall the reader; it is refused below.
  FileDescriptor descriptor(::openat(folder.get(), path.filename().c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  // ENOENT means no store; ELOOP is how O_NOFOLLOW reports a symbolic link as the final component.
  if (descriptor.get() < 0) {
    if (errno == ENOENT) {
      return DNSProxyConfiguration{};
    }
    if (errno == ELOOP) {
      return untrustedStore(path, "is a symbolic link, which is not followed");
    }
    return systemError(errno, "Cannot open the configuration store", path);
  }
  struct stat status {};
  struct stat folderStatus {};
  // Both checks use fstat on the descriptors already open, so they judge the very objects being
  // read and not whatever the names point to later.
  if (::fstat(descriptor.get(), &status) != 0 || ::fstat(folder.get(), &folderStatus) != 0) {
    return systemError(errno, "Cannot examine the configuration store", path);
  }
  // The file is judged before the folder, and only the first reason found is reported.
  if (auto distrust = storeFileDistrust(status, ::geteuid())) {
    return untrustedStore(path, *distrust);
  }
  if (auto distrust = storeFolderDistrust(folderStatus, ::geteuid())) {
    return untrustedStore(path, *distrust);
  }
  // The result of fchmod is not checked, and reading goes on either way.
  if ((status.st_mode & 077) != 0) {
    ::fchmod(descriptor.get(), S_IRUSR | S_IWUSR); // the token is for its owner's eyes only
  }
  std::vector<std::uint8_t> bytes;
  // Asking for one byte more than the limit lets a store of exactly maximumSize bytes (1048576)
  // pass, while one of 1048577 bytes is caught without reading all of it.
  if (!readUpTo(descriptor.get(), bytes, maximumSize + 1)) {
    return systemError(errno, "Cannot read the configuration store", path);
  }
  if (bytes.size() > maximumSize) {
    return systemError(EFBIG, "Cannot read the configuration store", path);
  }
  // An empty file is corrupt, unlike a missing one, which gives the default configuration.
  if (bytes.empty()) {
    return corruptStore(path, "is empty");
  }
  const auto root = decodePropertyList(bytes);
  if (!root) {
    return corruptStore(path, "is not a valid property list");
  }
  auto interpreted = interpret(*root);
  if (auto* reason = std::get_if<std::string>(&interpreted)) {
    return corruptStore(path, *reason);
  }
  return std::get<DNSProxyConfiguration>(std::move(interpreted));
}

std::optional<Error> ConfigurationStore::save(const std::filesystem::path& path,
                                              const DNSProxyConfiguration& configuration) {
  // Encoding happens first, so a configuration that cannot be stored fails before any folder or
  // file is touched.
  const auto xml = encodeXMLPropertyList(toPropertyList(configuration));
  if (!xml) {
    return Error{std::string(cocoaErrorDomain), propertyListWriteInvalidError,
                 "The configuration for " + path.string() +
                     " holds a value that a property list cannot store"};
  }
  const std::filesystem::path folder = folderOf(path);
  if (auto error = ensureFolder(folder)) {
    return error;
  }
  if (auto error = refuseUntrustedFolder(folder, path)) {
    return error; // the proxy would refuse the store there
  }
  // mkostemp creates the file exclusively (O_EXCL: never through a planted link) with mode
  // 0600 from the start, so the token is never readable by others, not even for a moment.
  std::string temporaryName = path.string() + ".XXXXXX";
  // mkostemp replaces XXXXXX in temporaryName with a unique suffix. The file sits beside `path`,
  // on the same file system, which the atomic rename needs.
  FileDescriptor descriptor(::mkostemp(temporaryName.data(), O_CLOEXEC));
  if (descriptor.get() < 0) {
    return systemError(errno, "Cannot create a temporary file for", path);
  }
  // errno is captured before unlink can change it, and the temporary file is removed so a failed
  // save leaves nothing behind.
  const auto fail = [&](std::string_view action) {
    const int code = errno;
    ::unlink(temporaryName.c_str());
    return systemError(code, action, path);
  };
  // The mode is set explicitly before any byte is written.
  if (::fchmod(descriptor.get(), S_IRUSR | S_IWUSR) != 0) {
    return fail("Cannot restrict the permissions of the temporary file for");
  }
  // The close result is checked because a delayed write error may show only there. After close()
  // the wrapper holds -1, so its destructor does not close again.
  if (!writeAll(descriptor.get(), *xml) || ::fsync(descriptor.get()) != 0 ||
      descriptor.close() != 0) {
    return fail("Cannot write the new configuration store for");
  }
  // rename swaps the name in one step, so a concurrent load sees either the old store or the new
  // one.
  if (::rename(temporaryName.c_str(), path.c_str()) != 0) {
    return fail("Cannot replace the configuration store");
  }
  flushFolder(folder);
  return std::nullopt;
}

} // namespace velmora::platform
