/*
 * Reads the agent state file into an AgentState record and reduces it to a 32-bit account token,
 * an outcome and a log message. loadAgentStateToken reads at most 1 MiB from a regular file,
 * decodes it through the given PropertyListReader and checks the four typed keys with
 * fromPropertyList. It then maps dnsToken through accountToken. The small lookup helpers return
 * nullopt or null for a missing key or a value of the wrong type, so any mismatch ends as
 * `failed`.
 */
#include "VelmoraMacProxy/AgentState.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace velmora::host {
namespace {

using platform::Number;
using platform::PropertyDictionary;
using platform::PropertyValue;

// The file is a few hundred bytes; a larger one is not an agent state.
constexpr std::uintmax_t maximumFileSize = 1024 * 1024;

// Null when the key is absent, so the field helpers can chain their type checks on one pointer.
const PropertyValue* find(const PropertyDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// An integer of the property list within the signed 64-bit range. Booleans and reals
// are numbers too, but not integers; integers above 2^63-1 do not fit the field.
std::optional<std::int64_t> integerField(const PropertyDictionary& dictionary,
                                         std::string_view key) {
  const PropertyValue* value = find(dictionary, key);
  const auto* number = value == nullptr ? nullptr : std::get_if<Number>(&value->value);
  // A Number holding a bool or a real fails here, so true is never read as the integer 1.
  const auto* integer = number == nullptr ? nullptr : std::get_if<std::int64_t>(&number->value);
  return integer == nullptr ? std::nullopt : std::optional(*integer);
}

std::optional<bool> booleanField(const PropertyDictionary& dictionary, std::string_view key) {
  const PropertyValue* value = find(dictionary, key);
  const auto* number = value == nullptr ? nullptr : std::get_if<Number>(&value->value);
  // The mirror case: an integer 1 is not accepted as a boolean.
  const auto* flag = number == nullptr ? nullptr : std::get_if<bool>(&number->value);
  return flag == nullptr ? std::nullopt : std::optional(*flag);
}

const std::string* stringField(const PropertyDictionary& dictionary, std::string_view key) {
  const PropertyValue* value = find(dictionary, key);
  // Null for a missing key and for a non-string value alike; the pointer is only valid while the
  // dictionary lives.
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->value);
}

std::optional<std::vector<std::uint8_t>> readSmallRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  // Anything else (a FIFO, a device) could stall the launch or never end.
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  // file_size reports failure through `error`, not by throwing. Checking the size before reading
  // keeps a huge file from being loaded.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > maximumFileSize) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  // The reserve uses the size seen before opening. The file may change in between, so the length
  // is checked again after reading.
  bytes.reserve(static_cast<std::size_t>(size));
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // bad() catches a read error, and the second size test covers a file that grew after file_size.
  if (file.bad() || bytes.size() > maximumFileSize) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace

std::optional<AgentState> AgentState::fromPropertyList(const PropertyValue& root) {
  const auto* dictionary = std::get_if<PropertyDictionary>(&root.value);
  if (dictionary == nullptr) {
    return std::nullopt;
  }
  const auto dnsToken = integerField(*dictionary, "dnsToken");
  const std::string* agentUID = stringField(*dictionary, "agentUID");
  const auto userID = integerField(*dictionary, "userID");
  const auto registrationCompleted = booleanField(*dictionary, "registrationCompleted");
  // One missing key, or one key of the wrong type, rejects the whole record.
  if (!dnsToken || agentUID == nullptr || !userID || !registrationCompleted) {
    return std::nullopt;
  }
  return AgentState{*dnsToken, *agentUID, *userID, *registrationCompleted};
}

PropertyValue AgentState::toPropertyList() const {
  return PropertyValue{PropertyDictionary{
      {"dnsToken", PropertyValue{Number{dnsToken}}},
      {"agentUID", PropertyValue{agentUID}},
      {"userID", PropertyValue{Number{userID}}},
      {"registrationCompleted", PropertyValue{Number{registrationCompleted}}},
  }};
}

// Values from 1 to 4294967295 pass through unchanged; 0, -5 and 4294967296 all give 0, which
// callers treat as no token.
std::uint32_t accountToken(std::int64_t dnsToken) noexcept {
  if (dnsToken < 1 || dnsToken > std::numeric_limits<std::uint32_t>::max()) {
    return 0;
  }
  return static_cast<std::uint32_t>(dnsToken);
}

TokenLoad loadAgentStateToken(const std::filesystem::path& path,
                              const platform::PropertyListReader& reader) {
  const auto bytes = readSmallRegularFile(path);
  if (!bytes) {
    return {0, TokenLoadOutcome::failed};
  }
  const auto root = reader.decode(*bytes);
  // A decode failure and a root that is not the expected dictionary both end as failed.
  const auto state = root ? AgentState::fromPropertyList(*root) : std::nullopt;
  if (!state) {
    return {0, TokenLoadOutcome::failed};
  }
  const std::uint32_t token = accountToken(state->dnsToken);
  // A well-formed record with dnsToken 0 or -5 gives token 0 and `invalid`, kept apart from
  // failed.
  return {token, token == 0 ? TokenLoadOutcome::invalid : TokenLoadOutcome::loaded};
}

std::string_view tokenLoadMessage(TokenLoadOutcome outcome) noexcept {
  switch (outcome) {
  case TokenLoadOutcome::loaded:
    return "Velmora: token loaded";
  case TokenLoadOutcome::invalid:
    return "Velmora: invalid token";
  // failed breaks out to the shared return below, which also covers any value outside the three
  // enumerators.
  case TokenLoadOutcome::failed:
    break;
  }
  return "Velmora: failed to load state.plist";
}

} // namespace velmora::host
