// Interop with independent QUIC peers: Debian's ngtcp2 examples built on GnuTLS (gtlsserver,
// gtlsclient). They speak HTTP/3, so our side offers ALPN "h3"; only the handshake and a clean
// close are exercised. The server key is an Ed25519 key made by openssl, pinned by our client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_support/child_process.h"
#include "test_support/co_assert.h"
#include "test_support/quic_peers.h"

namespace lumbrake::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
namespace fs = std::filesystem;
using test_support::run_async;

constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";
constexpr const char* kGtlsClient = "/usr/bin/gtlsclient";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An Ed25519 key and self-signed certificate from the openssl tool, with the raw public key
// and the certificate's DER.
struct OpensslIdentity {
  fs::path key_pem, cert_pem;
  Bytes public_key;
  Bytes certificate_der;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kGtlsServer) || !fs::exists(kGtlsClient))
      GTEST_SKIP() << "ngtcp2 examples missing";
    dir_ = fs::temp_directory_path() /
           ("lumbrake-interop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    id_.key_pem = dir_ / "key.pem";
    id_.cert_pem = dir_ / "cert.pem";
    const std::string d = dir_.string();
    const std::string commands =
        "cd '" + d +
        "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
        " && openssl req -new -x509 -key key.pem -out cert.pem -subj /CN=gtls -days 2 2>/dev/null"
        " && openssl pkey -in key.pem -pubout -outform DER -out pub.der"
        " && openssl x509 -in cert.pem -outform DER -out cert.der";
    ASSERT_EQ(std::system(commands.c_str()), 0);
    const Bytes spki = read_file(dir_ / "pub.der");
    ASSERT_EQ(spki.size(), 44u);  // 12-byte SubjectPublicKeyInfo prefix + 32-byte key
    id_.public_key.assign(spki.end() - 32, spki.end());
    id_.certificate_der = read_file(dir_ / "cert.der");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  static std::uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket probe(io, test_support::loopback());
    return probe.local_endpoint().port();
  }

  // Waits until a server has bound `port` (our own bind attempt fails), at most 5 seconds.
  static void wait_until_bound(std::uint16_t port) {
    asio::io_context io;
    for (int i = 0; i < 250; ++i) {
      udp::socket probe(io, udp::v4());
      asio::error_code ec;
      probe.bind(test_support::loopback(port), ec);
      if (ec) return;
      probe.close();
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path dir_;
  OpensslIdentity id_;
};

// HTTP/3 peers refuse a peer that does not let them open their 3 control streams.
TransportSettings http3_transport() {
  TransportSettings settings;
  settings.max_incoming_uni_streams = 3;
  return settings;
}

// Lines of `text` that contain both `a` and `b`.
std::size_t count_lines(const std::string& text, const std::string& a, const std::string& b) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

struct ServerCase {
  const char* name;
  std::vector<std::string> options;
  const crypto::CipherSuite* expected_suite;
  const char* gnutls_suite_name;
  int connections = 1;       // made one after the other
  bool expect_loss = false;  // the server must report simulated losses
  bool update_keys = false;  // our client updates its keys before it closes
  bool retry = false;        // the server validates our address with a Retry first
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class OurClientAgainstGtlsServer : public Interop,
                                   public ::testing::WithParamInterface<ServerCase> {};

TEST_P(OurClientAgainstGtlsServer, CompletesTheHandshakeAndClosesCleanly) {
  const ServerCase& c = GetParam();
  const std::uint16_t port = free_udp_port();
  std::vector<std::string> argv = {kGtlsServer, "--no-quic-dump", "--no-http-dump"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(),
              {"127.0.0.1", std::to_string(port), id_.key_pem.string(), id_.cert_pem.string()});
  test_support::ChildProcess server(argv, dir_ / "server.log");
  wait_until_bound(port);

  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < c.connections; ++i) {
      auto endpoint = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
      CO_ASSERT_OK(endpoint);
      TransportSettings transport = http3_transport();
      if (c.expect_loss) transport.idle_timeout = 60s;
      ConnectOptions options{test_support::client_tls(id_.public_key, {"h3"}), transport};
      auto connection =
          co_await endpoint->connect(test_support::loopback(port), std::move(options));
      CO_ASSERT_OK(connection);
      EXPECT_EQ(connection->handshake().alpn, "h3");
      EXPECT_EQ(connection->handshake().suite, c.expected_suite);
      EXPECT_EQ(connection->handshake().peer_certificates, std::vector<Bytes>{id_.certificate_der});
      EXPECT_EQ(connection->handshake().after_retry, c.retry);
      if (c.update_keys) {
        auto updated = co_await connection->update_keys();
        EXPECT_TRUE(updated.has_value()) << updated.error().message;
      }
      connection->close(0, "client is done");
      co_await endpoint->wait_idle();
    }
  });

  // The server's own account: handshakes, suite, and our CONNECTION_CLOSE as it read it (under
  // loss both copies of a close may be lost: a client keeps no closing period to send it again).
  const std::string close_line =
      "CONNECTION_CLOSE(0x1d) error_code=(unknown)(0x0) frame_type=0 reason_len=14 "
      "reason=[client is done]";
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = server.log_text();
    if (count(log, "Closing QUIC connection") >= static_cast<std::size_t>(c.connections)) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto connections = static_cast<std::size_t>(c.connections);
  EXPECT_EQ(count(log, "QUIC handshake has completed"), connections);
  EXPECT_EQ(count(log, std::string("Negotiated cipher suite is ") + c.gnutls_suite_name),
            connections);
  EXPECT_GE(count(log, close_line), c.expect_loss ? 1u : connections)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  if (c.expect_loss) {
    EXPECT_GT(count(log, "** Simulated"), 0u);
  }
  if (c.update_keys) {  // our close went out in key phase 1 and the server opened it
    EXPECT_GT(count_lines(log, "pkt rx", "type=1RTT k=1"), 0u);
    EXPECT_EQ(count(log, "could not decrypt"), 0u);
  }
}

const std::string kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";

INSTANTIATE_TEST_SUITE_P(
    Suites, OurClientAgainstGtlsServer,
    ::testing::Values(
        ServerCase{"aes128gcm",
                   {"--ciphers=" + kTls13Only + "+AES-128-GCM"},
                   &crypto::kTls13Aes128GcmSha256,
                   "AES-128-GCM"},
        ServerCase{"aes256gcm",
                   {"--ciphers=" + kTls13Only + "+AES-256-GCM"},
                   &crypto::kTls13Aes256GcmSha384,
                   "AES-256-GCM"},
        ServerCase{"chacha20",
                   {"--ciphers=" + kTls13Only + "+CHACHA20-POLY1305"},
                   &crypto::kTls13ChaCha20Poly1305Sha256,
                   "CHACHA20-POLY1305"},
        // With its default priorities GnuTLS follows our order: 0x1303 is the first it knows.
        ServerCase{"client_certificate",
                   {"--verify-client"},
                   &crypto::kTls13ChaCha20Poly1305Sha256,
                   "CHACHA20-POLY1305"},
        // Loss makes the handshake wait out backed-off probe timeouts: both sides get a minute
        // so that a run of unlucky drops is retransmitted rather than timed out (gtlsserver's own
        // handshake timeout is 10 s by default).
        ServerCase{"packet_loss",
                   {"--rx-loss=0.15", "--tx-loss=0.15", "--handshake-timeout=60s", "--timeout=60s"},
                   &crypto::kTls13ChaCha20Poly1305Sha256,
                   "CHACHA20-POLY1305",
                   4,
                   true},
        ServerCase{"key_update",
                   {"--ciphers=" + kTls13Only + "+AES-256-GCM"},
                   &crypto::kTls13Aes256GcmSha384,
                   "AES-256-GCM",
                   1,
                   false,
                   true},
        ServerCase{"retry",
                   {"--validate-addr"},
                   &crypto::kTls13ChaCha20Poly1305Sha256,
                   "CHACHA20-POLY1305",
                   1,
                   false,
                   false,
                   true}),
    [](const ::testing::TestParamInfo<ServerCase>& param) {
      return std::string(param.param.name);
    });

struct ClientCase {
  const char* name;
  std::string ciphers;
  const crypto::CipherSuite* expected_suite;
  bool retry = false;  // our server answers its first Initial with a Retry (threshold 0)
};

class GtlsClientAgainstOurServer : public Interop,
                                   public ::testing::WithParamInterface<ClientCase> {};

TEST_P(GtlsClientAgainstOurServer, CompletesTheHandshake) {
  const ClientCase& c = GetParam();
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tls13::EngineConfig tls = test_support::server_tls();
    tls.alpn_protocols = {"h3"};
    tls.client_auth = tls13::ClientAuth::None;
    ServerOptions options{std::move(tls), http3_transport()};
    if (c.retry) options.retry_after_pending = 0;
    auto server = Endpoint::server(ex, test_support::loopback(), std::move(options));
    CO_ASSERT_OK(server);
    const std::string port = std::to_string(server->local_endpoint().port());
    test_support::ChildProcess client(
        {kGtlsClient, "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
         "--ciphers=" + c.ciphers, "127.0.0.1", port, "https://127.0.0.1:" + port + "/"},
        dir_ / "client.log");
    auto accepted = co_await server->accept();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ(accepted->handshake().alpn, "h3");
    EXPECT_EQ(accepted->handshake().suite, c.expected_suite);
    // gtlsclient came back with the token of our Retry and accepted the connection IDs our
    // transport parameters name for it.
    EXPECT_EQ(accepted->handshake().after_retry, c.retry);
    const EndpointStats stats = co_await server->stats();
    EXPECT_EQ(stats.retries_sent > 0, c.retry);
    EXPECT_EQ(stats.tokens_refused, 0u);
    // gtlsclient goes on to ask for "/" over HTTP/3, which we do not serve: close instead and
    // read its account of the handshake and of our close.
    accepted->close(0, "server is done");
    co_await server->wait_idle();
    EXPECT_TRUE(client.wait_for(10s).has_value());
    const std::string log = client.log_text();
    EXPECT_NE(log.find("QUIC handshake has completed"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=[server is done]"), std::string::npos) << log;
  });
}

INSTANTIATE_TEST_SUITE_P(Suites, GtlsClientAgainstOurServer,
                         ::testing::Values(ClientCase{"aes128gcm", kTls13Only + "+AES-128-GCM",
                                                      &crypto::kTls13Aes128GcmSha256},
                                           ClientCase{"aes256gcm", kTls13Only + "+AES-256-GCM",
                                                      &crypto::kTls13Aes256GcmSha384},
                                           ClientCase{"chacha20", kTls13Only + "+CHACHA20-POLY1305",
                                                      &crypto::kTls13ChaCha20Poly1305Sha256},
                                           ClientCase{"retry", kTls13Only + "+AES-128-GCM",
                                                      &crypto::kTls13Aes128GcmSha256, true}),
                         [](const ::testing::TestParamInfo<ClientCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace lumbrake::quic
