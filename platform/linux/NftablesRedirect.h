#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct nft_ctx;

namespace velmora::platform {

// Redirects every UDP datagram this machine sends to port 53 (IPv4 and IPv6, any
// destination) to 127.0.0.1:port or [::1]:port, through one nftables table of our own,
// `inet velmora`. The table carries the owner flag: it belongs to the netlink socket of the
// object that made it and disappears with that socket, so a crash leaves no redirect behind.
class NftablesRedirect {
public:
  // Checks, without leaving a trace, that the table can be made: privilege, kernel
  // support, no other live owner. Removes a table of ours left behind by an older run.
  // Failures are one line that says what is missing.
  [[nodiscard]] static std::optional<std::string> probe(std::uint16_t port);

  // Makes the table, replacing one left behind; it stays while the result lives.
  [[nodiscard]] static std::variant<std::unique_ptr<NftablesRedirect>, std::string>
  install(std::uint16_t port);

  // Deletes the table and closes the socket that owns it.
  ~NftablesRedirect();
  NftablesRedirect(const NftablesRedirect&) = delete;
  NftablesRedirect& operator=(const NftablesRedirect&) = delete;

private:
  explicit NftablesRedirect(nft_ctx* context) : context_(context) {}

  nft_ctx* context_;
};

// The commands that replace any table of ours by the redirect, as one transaction: a
// table left by an older version without the owner flag is deleted, never duplicated.
// Datagrams from the listeners themselves are left alone, so nothing loops.
[[nodiscard]] std::string redirectTableCommands(std::uint16_t port);

// The command that deletes the table.
[[nodiscard]] std::string deleteTableCommand();

// Turns what libnftables wrote on a failed change into one line.
[[nodiscard]] std::string describeNftablesFailure(std::string_view errorText);

} // namespace velmora::platform
