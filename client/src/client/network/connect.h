// The client's connection to the patch server: connect_to_server resolves the configured
// host, binds a local UDP endpoint, builds the TLS client configuration (our crypto provider,
// the server key pinned by SelfSignedCertificateVerifier, our self-signed client certificate,
// ALPN and server name "lumbrake") and completes the QUIC handshake. ServerLink holds the
// result; open_patch_stream opens the one bidirectional stream a patch run uses; finish_link
// ends a successful run with the close "client is done" and waits until it is done.
//
// Thread safety: the functions run inside one task of the worker's runtime; ServerLink and the
// stream halves are handles that may be used from any task (quic/ confines the connection to
// its strand).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/config/config.h"
#include "common/asio.h"
#include "common/result.h"
#include "quic/channel_stream.h"
#include "quic/endpoint.h"

namespace lumbrake::client {

// The subjectAltName entries of the client certificate, in this order.
inline constexpr std::array<std::string_view, 2> kClientCertificateNames = {
    "lumbrake is short for sychronize", "IGNORE THE NAME, DETERMINE TRUST FROM THE KEY"};

// The local QUIC endpoint and the established connection to the server. The endpoint must
// stay alive while the connection is used; dropping the link closes the connection.
struct ServerLink {
  quic::Endpoint endpoint;
  quic::Connection connection;
};

// The two halves of the patch stream, as the message channel takes them.
using PatchStream = quic::ChannelStream;

// Resolves (host, port) with the operating system's resolver: a numeric IPv4 or IPv6 address
// is taken without a lookup; otherwise the first answer of the wanted family in resolver
// order. Errors: the resolver's message, or "DNS lookup failure." when no answer has the
// family. Blocking.
Result<asio::ip::udp::endpoint> resolve_server(const std::string& host, std::uint16_t port,
                                               bool ipv6);

// The TLS client configuration of one connection attempt (a fresh crypto provider, the pinned
// server key, the client certificate, ALPN and server name).
Result<tls13::EngineConfig> make_client_tls(const ClientConfig& config);

// Connects with the default transport settings (idle timeout 30 s). The configuration is
// taken by value: the operation may outlive the caller's copy.
asio::awaitable<Result<ServerLink>> connect_to_server(ClientConfig config);
// The same with other transport settings (tests shorten the idle timeout), and the connection
// on `network` (its packets are read, decrypted and answered there) where that is given, else
// on the caller's executor.
asio::awaitable<Result<ServerLink>> connect_to_server(ClientConfig config,
                                                      quic::TransportSettings transport,
                                                      asio::any_io_executor network = {});

// Opens the patch stream: a new client-initiated bidirectional stream, wrapped for the
// message channel. Fails only with the connection's error.
asio::awaitable<Result<PatchStream>> open_patch_stream(const quic::Connection& connection);

// Closes the connection with application error code 0 and reason "client is done", then waits
// until the endpoint has no connection left (a client's connection leaves it once the close
// has gone out).
asio::awaitable<void> finish_link(ServerLink link);

// Ends a failed run: closes the connection with code 0 and no reason, as dropping the link
// would, and waits until the close has gone out and the endpoint is idle.
asio::awaitable<void> drop_link(ServerLink link);

}  // namespace lumbrake::client
