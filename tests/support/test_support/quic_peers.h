// QUIC peers for tests: the identities of a test server and a test client, TLS configurations
// for our client and server, running a test coroutine on an io_context, reading a stream to its
// end, a deterministic byte source and the loopback address.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "crypto/provider.h"
#include "quic/endpoint.h"
#include "test_support/identity.h"
#include "tls13/trust.h"

namespace lumbrake::test_support {

using crypto::Bytes;

inline const Identity& server_identity() {
  static const Identity id = make_identity(counting_seed(0x21, 7), {"lumbrake"});
  return id;
}
inline const Identity& client_identity() {
  static const Identity id = make_identity(counting_seed(0x52, 7), {"test client"});
  return id;
}

// Our client: ALPN "lumbrake", server name "lumbrake", pinned to `server_key`.
inline tls13::EngineConfig client_tls(const Bytes& server_key,
                                      std::vector<std::string> alpn = {"lumbrake"}) {
  tls13::EngineConfig config;
  config.provider = crypto::make_crypto_provider();
  config.alpn_protocols = std::move(alpn);
  config.server_name = "lumbrake";
  const Identity& me = client_identity();
  config.certificate = me.certified();
  config.verifier = tls13::SelfSignedCertificateVerifier::create(
      server_key, *config.provider.signature_verification);
  return config;
}

// Our server: its identity, client certificates required (any Ed25519 key).
inline tls13::EngineConfig server_tls(const crypto::CipherSuite* only_suite = nullptr) {
  tls13::EngineConfig config;
  config.provider = crypto::make_crypto_provider();
  config.alpn_protocols = {"lumbrake"};
  const Identity& me = server_identity();
  config.certificate = me.certified();
  config.verifier = std::make_shared<tls13::ClientKeyVerifier>(
      *config.provider.signature_verification, std::nullopt);
  config.client_auth = tls13::ClientAuth::Required;
  if (only_suite != nullptr) config.suite_preference = {only_suite};
  return config;
}

// Runs `body` on a fresh io_context with `threads` threads and rethrows what it threw.
template <typename Body>
void run_async(Body body, int threads = 2) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  ASSERT_TRUE(finished) << "the test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

// Reads until the stream ends; returns the bytes and how it ended (nullopt: a clean end).
inline asio::awaitable<std::pair<Bytes, std::optional<quic::QuicError>>> read_to_end(
    quic::RecvStream stream) {
  Bytes all;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::pair(all, std::optional<quic::QuicError>(n.error()));
    if (*n == 0) co_return std::pair(all, std::optional<quic::QuicError>());
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A deterministic pseudo-random byte stream (splitmix64).
class ByteSource {
 public:
  explicit ByteSource(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) {
        out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
      }
    }
  }

 private:
  std::uint64_t state_;
};

inline asio::ip::udp::endpoint loopback(std::uint16_t port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace lumbrake::test_support
