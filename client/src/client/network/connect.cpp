#include "client/network/connect.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/protocol.h"
#include "tls13/trust.h"

namespace lumbrake::client {
namespace {

using asio::ip::udp;
using quic::from_quic;

// For EAI_SYSTEM the reason is in errno, so this must run before another call can overwrite it.
std::string resolver_message(int rc) {
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo with `flags`; on failure the resolver's return code.
int lookup(const std::string& host, int flags, AddrInfoList& out) {
  // Both families are requested and resolve_server filters them, so a numeric IPv6 host with ipv6
  // off ends in "DNS lookup failure." and not in a resolver error. SOCK_DGRAM avoids a repeat of
  // each address for every socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  out.reset(list);
  return rc;
}

}  // namespace

Result<udp::endpoint> resolve_server(const std::string& host, std::uint16_t port, bool ipv6) {
  AddrInfoList answers;
  // A numeric address is taken as it stands; only a name is looked up.
  int rc = lookup(host, AI_NUMERICHOST, answers);
  // With AI_NUMERICHOST, EAI_NONAME means that the host is not a numeric address. Other errors are
  // reported without a second lookup.
  if (rc == EAI_NONAME) rc = lookup(host, 0, answers);
  if (rc != 0) return ErrorChain::message(resolver_message(rc));
  const int wanted = ipv6 ? AF_INET6 : AF_INET;
  for (const addrinfo* answer = answers.get(); answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_family != wanted || answer->ai_addr == nullptr) continue;
    udp::endpoint endpoint;
    const auto length = static_cast<std::size_t>(answer->ai_addrlen);
    if (length > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), answer->ai_addr, length);
    endpoint.resize(length);
    // Set after the copy, which brings in the answer's own port field and the address family that
    // decides where the port is stored.
    endpoint.port(port);
    return endpoint;
  }
  return ErrorChain::message("DNS lookup failure.");
}

Result<tls13::EngineConfig> make_client_tls(const ClientConfig& config) {
  tls13::EngineConfig tls;
  tls.provider = crypto::make_crypto_provider();  // fresh for each attempt: no resumption
  // The verifier is built from the provider's signature verification, so the provider must be in
  // place first.
  tls.verifier = tls13::SelfSignedCertificateVerifier::create(config.server_public_key,
                                                              *tls.provider.signature_verification);

  auto seed = config.client_secret_key.seed();
  if (!seed) return std::move(seed).error();
  const std::vector<std::string> names(kClientCertificateNames.begin(),
                                       kClientCertificateNames.end());
  auto certified = tls13::make_certified_key(tls.provider, *seed, names);
  // Wiped before the result is checked, so that the seed copy is erased on failure too.
  // OPENSSL_cleanse is used because a plain memset on dying data may be optimized away.
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!certified) return ErrorChain::message(certified.error().message);
  tls.certificate = std::move(certified).value();

  tls.alpn_protocols = {std::string(protocol::kAlpnProtocol)};
  tls.server_name = std::string(protocol::kServerName);
  return tls;
}

asio::awaitable<Result<ServerLink>> connect_to_server(ClientConfig config) {
  const quic::TransportSettings defaults;
  co_return co_await connect_to_server(std::move(config), defaults);
}

asio::awaitable<Result<ServerLink>> connect_to_server(ClientConfig config,
                                                      quic::TransportSettings transport,
                                                      asio::any_io_executor network) {
  auto remote = resolve_server(config.server_hostname, config.server_port, config.ipv6);
  if (!remote) co_return std::move(remote).error();

  const udp::endpoint local(config.ipv6 ? udp::v6() : udp::v4(), 0);
  if (!network) network = co_await asio::this_coro::executor;
  auto endpoint = quic::Endpoint::client(network, local);
  if (!endpoint) co_return from_quic(endpoint.error());

  auto tls = make_client_tls(config);
  if (!tls) co_return std::move(tls).error();

  // Named: see common/asio.h.
  quic::ConnectOptions options{std::move(tls).value(), transport};
  auto connection = co_await endpoint->connect(*remote, std::move(options));
  if (!connection) co_return from_quic(connection.error());
  co_return ServerLink{std::move(endpoint).value(), std::move(connection).value()};
}

asio::awaitable<Result<PatchStream>> open_patch_stream(const quic::Connection& connection) {
  // The copy lives in the coroutine frame, so the caller's reference is not needed while open_bi
  // is suspended. It must still be valid when the coroutine first runs.
  quic::Connection handle = connection;
  auto stream = co_await handle.open_bi();
  if (!stream) co_return from_quic(stream.error());
  co_return quic::make_channel_stream(std::move(stream).value());
}

namespace {

// The frame owns the link, which keeps the endpoint alive through wait_idle. `reason` is only a
// view and is read when the coroutine runs, so its text must outlive the call that creates the
// awaitable.
asio::awaitable<void> close_and_wait(ServerLink link, std::uint64_t code, std::string_view reason) {
  link.connection.close(code, reason);
  co_await link.endpoint.wait_idle();
}

}  // namespace

asio::awaitable<void> finish_link(ServerLink link) {
  return close_and_wait(std::move(link), protocol::kDoneCode, protocol::kDoneReason);
}

asio::awaitable<void> drop_link(ServerLink link) { return close_and_wait(std::move(link), 0, ""); }

}  // namespace lumbrake::client
