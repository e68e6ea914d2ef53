#include "platform/linux/NftablesRedirect.h"

#include "platform/linux/FileDescriptor.h"
#include "platform/linux/NetlinkMessages.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

constexpr std::string_view tableName = "inet velmora";

struct ContextDeleter {
  void operator()(nft_ctx* context) const noexcept { nft_ctx_free(context); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

std::string kernelRefusal(int error) {
  if (error == EPERM) {
    return "--intercept needs CAP_NET_ADMIN to change nftables "
           "(run as root or grant that capability)";
  }
  return std::string("--intercept: nftables is not usable (") + std::strerror(error) + ")";
}

// The error (0: none) of the acknowledgement among the messages in `bytes`, if there is one.
std::optional<int> acknowledgedError(std::span<const std::uint8_t> bytes) {
  std::optional<int> error;
  forEachNetlinkMessage(bytes, [&](const nlmsghdr& header, std::span<const std::uint8_t> payload) {
    if (header.nlmsg_type != NLMSG_ERROR || payload.size() < sizeof(nlmsgerr)) {
      return true;
    }
    nlmsgerr acknowledgement{};
    std::memcpy(&acknowledgement, payload.data(), sizeof acknowledgement);
    error = -acknowledgement.error;
    return false;
  });
  return error;
}

// Asks the kernel for the nftables generation: the smallest request that needs what every
// change needs, CAP_NET_ADMIN in this network namespace and nf_tables support. Done by hand
// because libnftables writes its own lines on such failures, and ends the whole process
// when it cannot open its socket.
std::optional<std::string> checkKernelAccess() {
  const FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (socket.get() < 0) {
    return kernelRefusal(errno);
  }
  const timeval timeout{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  int error = 0;
  if (::sendto(socket.get(), &request, sizeof request, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = errno;
  }
  // The answer (if any) comes first, then the acknowledgement that carries the outcome.
  bool acknowledged = error != 0;
  std::array<std::uint8_t, 8192> buffer{};
  while (!acknowledged) {
    const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      error = errno;
      break;
    }
    if (const auto outcome =
            acknowledgedError(std::span(buffer.data(), static_cast<std::size_t>(received)))) {
      error = *outcome;
      acknowledged = true;
    }
  }
  if (error != 0) {
    return kernelRefusal(error);
  }
  return std::nullopt;
}

std::variant<Context, std::string> openContext() {
  if (auto error = checkKernelAccess()) {
    return std::move(*error);
  }
  Context context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context || nft_ctx_buffer_output(context.get()) != 0 ||
      nft_ctx_buffer_error(context.get()) != 0) {
    return std::string("--intercept: nftables is not usable (no context)");
  }
  return context;
}

// What libnftables wrote about a failed run; nullopt on success.
std::optional<std::string> run(nft_ctx* context, const std::string& commands) {
  if (nft_run_cmd_from_buffer(context, commands.c_str()) == 0) {
    return std::nullopt;
  }
  const char* text = nft_ctx_get_error_buffer(context);
  return std::string(text != nullptr ? text : "");
}

} // namespace

std::string redirectTableCommands(std::uint16_t port) {
  const std::string to = std::to_string(port);
  const std::string table(tableName);
  return "add table " + table + "\n" +    //
         "delete table " + table + "\n" + //
         "table " + table + " {\n" +      //
         "  flags owner\n"
         "  chain output {\n"
         "    type nat hook output priority -100; policy accept;\n"
         "    ip saddr 127.0.0.1 udp sport " +
         to + " accept\n" +                                  //
         "    ip6 saddr ::1 udp sport " + to + " accept\n" + //
         "    udp dport 53 redirect to :" + to + "\n" +
         "  }\n"
         "}\n";
}

std::string deleteTableCommand() {
  return "delete table " + std::string(tableName) + "\n";
}

std::string describeNftablesFailure(std::string_view errorText) {
  // Our access was checked before: a refusal means another live process owns the table.
  if (errorText.find(std::strerror(EPERM)) != std::string_view::npos) {
    return "--intercept: the nftables table " + std::string(tableName) +
           " belongs to another running process";
  }
  std::string_view line = errorText.substr(0, errorText.find('\n'));
  if (line.empty()) {
    line = "unknown error";
  }
  return "--intercept: nftables is not usable (" + std::string(line) + ")";
}

std::optional<std::string> NftablesRedirect::probe(std::uint16_t port) {
  auto context = openContext();
  if (auto* error = std::get_if<std::string>(&context)) {
    return std::move(*error);
  }
  // One transaction that makes the table and deletes it again: the kernel checks all of it
  // and nothing is ever in effect.
  if (auto error = run(std::get<Context>(context).get(),
                       redirectTableCommands(port) + deleteTableCommand())) {
    return describeNftablesFailure(*error);
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<NftablesRedirect>, std::string>
NftablesRedirect::install(std::uint16_t port) {
  auto context = openContext();
  if (auto* error = std::get_if<std::string>(&context)) {
    return std::move(*error);
  }
  Context& owner = std::get<Context>(context);
  if (auto error = run(owner.get(), redirectTableCommands(port))) {
    return describeNftablesFailure(*error);
  }
  return std::unique_ptr<NftablesRedirect>(new NftablesRedirect(owner.release()));
}

NftablesRedirect::~NftablesRedirect() {
  // Closing the owning socket alone would remove the table too; deleting it first makes
  // the removal complete before this returns, whatever the kernel does at close.
  (void)run(context_, deleteTableCommand());
  nft_ctx_free(context_);
}

} // namespace velmora::platform
