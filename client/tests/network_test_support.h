// Helpers for the client's network tests: a ClientConfig for our in-process QUIC server, the
// server itself, and the shared QUIC peers (identities, run_async).
#pragma once

#include <algorithm>
#include <string>

#include "client/config/config.h"
#include "client/network/connect.h"
#include "test_support/quic_peers.h"

namespace lumbrake::client::test {

using namespace lumbrake::test_support;  // NOLINT: the shared QUIC peers

inline Ed25519PublicKey as_key(const crypto::Bytes& bytes) {
  Ed25519PublicKey key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

// The configuration of a client that trusts server_identity() and reaches it at `port`.
inline ClientConfig client_config(std::uint16_t port, std::string host = "127.0.0.1",
                                  bool ipv6 = false) {
  return ClientConfig{as_key(server_identity().public_key), std::move(host), ipv6, port,
                      ClientSecretKey::generate().value()};
}

// Our QUIC server as the program runs it: ALPN "lumbrake", client certificates required.
inline quic::Endpoint start_server(const asio::any_io_executor& executor,
                                   const asio::ip::udp::endpoint& where = loopback()) {
  auto server = quic::Endpoint::server(executor, where, quic::ServerOptions{server_tls(), {}});
  EXPECT_TRUE(server.has_value());
  return std::move(server).value();
}

}  // namespace lumbrake::client::test
