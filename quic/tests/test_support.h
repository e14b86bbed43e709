// Helpers for the quic tests: Ed25519 identities with self-signed certificates, TLS
// configurations for our client and server, running a test coroutine on an io_context, and a
// deterministic byte source with its SHA-256.
#pragma once

#include "quic/endpoint.h"  // first: brings Asio in the way quic/ builds it

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/provider.h"
#include "tls13/trust.h"

namespace lumbrake::quic::test {

struct Identity {
  Bytes seed;
  Bytes public_key;
  Bytes certificate;
  std::shared_ptr<const crypto::Ed25519Signer> signer;
};

inline Identity make_identity(std::uint8_t first_byte, std::vector<std::string> names = {"lumbrake"}) {
  Identity id;
  id.seed.resize(32);
  for (std::size_t i = 0; i < id.seed.size(); ++i) {
    id.seed[i] = static_cast<std::uint8_t>(first_byte + 7 * i);
  }
  id.public_key = tls13::ed25519_public_key_of(id.seed).value();
  auto documents = tls13::make_self_signed_certificate(id.seed, names);
  EXPECT_TRUE(documents.has_value());
  id.certificate = documents->certificate;
  id.signer = crypto::Ed25519Signer::load(documents->private_key).value();
  return id;
}

inline const Identity& server_identity() {
  static const Identity id = make_identity(0x21);
  return id;
}
inline const Identity& client_identity() {
  static const Identity id = make_identity(0x52, {"test client"});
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
  config.certificate = tls13::CertifiedKey{{me.certificate}, me.signer};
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
  config.certificate = tls13::CertifiedKey{{me.certificate}, me.signer};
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

// A deterministic pseudo-random byte stream (splitmix64), hashed as it is produced.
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

}  // namespace lumbrake::quic::test
