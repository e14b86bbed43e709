// The ClientHello that connect_to_server sends, read off the wire: a plain UDP socket takes
// the client's first datagram, and the test removes the Initial packet protection itself
// (RFC 9001 section 5: keys from the Destination Connection ID, header protection with
// AES-ECB, AES-128-GCM with OpenSSL) and parses the handshake message (RFC 8446 section 4.1.2).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <optional>

#include "common/asio.h"
#include "crypto/hkdf.h"
#include "network_test_support.h"

namespace lumbrake::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;  // NOLINT: && on awaitables
using asio::ip::udp;
using crypto::Bytes;
using crypto::ByteView;
using test::run_async;

// A bounds-checked reader; a read past the end leaves ok() false and yields zeros.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }
  std::uint64_t uint(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  std::uint64_t varint() {  // RFC 9000 section 16
    const std::uint8_t first = byte();
    const std::size_t length = std::size_t{1} << (first >> 6);
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < length; ++i) v = (v << 8) | byte();
    return v;
  }
  ByteView bytes(std::uint64_t n) {
    if (n > data_.size() - std::min(pos_, data_.size())) {
      ok_ = false;
      pos_ = data_.size();
      return {};
    }
    ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::uint8_t byte() {
    ByteView b = bytes(1);
    return b.empty() ? 0 : b[0];
  }
  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Bytes expand_label(ByteView secret, std::string_view label, std::size_t length) {
  return crypto::hkdf_expand_label(crypto::mac_algorithm(crypto::HashKind::Sha256), secret, label,
                                   {}, length)
      .value();
}

// The CRYPTO stream bytes of the client's first Initial datagram.
std::optional<Bytes> open_client_initial(Bytes packet) {
  Reader header(packet);
  const auto first = static_cast<std::uint8_t>(header.uint(1));
  if ((first & 0xf0) != 0xc0 || header.uint(4) != 1) return std::nullopt;  // Initial, QUIC v1
  const ByteView dcid = header.bytes(header.uint(1));
  header.bytes(header.uint(1));   // SCID
  header.bytes(header.varint());  // token
  const std::uint64_t length = header.varint();
  const std::size_t pn_offset = header.pos();
  if (!header.ok() || pn_offset + length > packet.size()) return std::nullopt;

  static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                           0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                           0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const Bytes initial =
      crypto::hkdf_extract(crypto::mac_algorithm(crypto::HashKind::Sha256), ByteView(kSalt), dcid);
  const Bytes client = expand_label(initial, "client in", 32);
  const Bytes key = expand_label(client, "quic key", 16);
  Bytes iv = expand_label(client, "quic iv", 12);
  const Bytes hp = expand_label(client, "quic hp", 16);

  // Header protection: the mask is AES-ECB of the 16 bytes 4 after the packet-number start.
  std::uint8_t mask[32] = {};
  int out_len = 0;
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_EncryptUpdate(ecb, mask, &out_len, packet.data() + pn_offset + 4, 16);
  EVP_CIPHER_CTX_free(ecb);
  packet[0] ^= mask[0] & 0x0f;
  const std::size_t pn_length = (packet[0] & 0x03) + 1;
  std::uint64_t packet_number = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    packet_number = (packet_number << 8) | packet[pn_offset + i];
  }
  for (std::size_t i = 0; i < 8; ++i)
    iv[11 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));

  const std::size_t payload_at = pn_offset + pn_length;
  const std::size_t payload_length = static_cast<std::size_t>(length) - pn_length - 16;
  Bytes plain(payload_length);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
  EVP_DecryptUpdate(gcm, nullptr, &out_len, packet.data(), static_cast<int>(payload_at));
  EVP_DecryptUpdate(gcm, plain.data(), &out_len, packet.data() + payload_at,
                    static_cast<int>(payload_length));
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, packet.data() + payload_at + payload_length);
  const bool authentic = EVP_DecryptFinal_ex(gcm, plain.data() + out_len, &out_len) == 1;
  EVP_CIPHER_CTX_free(gcm);
  if (!authentic) return std::nullopt;

  // Frames: PADDING, PING and CRYPTO are all a client's first Initial may hold.
  std::map<std::uint64_t, Bytes> pieces;
  Reader frames(plain);
  while (!frames.empty() && frames.ok()) {
    const std::uint64_t type = frames.varint();
    if (type == 0x00 || type == 0x01) continue;
    if (type != 0x06) return std::nullopt;
    const std::uint64_t offset = frames.varint();
    const ByteView data = frames.bytes(frames.varint());
    pieces[offset] = Bytes(data.begin(), data.end());
  }
  Bytes stream;
  for (const auto& [offset, data] : pieces) {
    if (offset != stream.size()) return std::nullopt;
    stream.insert(stream.end(), data.begin(), data.end());
  }
  return stream;
}

struct ClientHello {
  std::vector<std::uint16_t> cipher_suites;
  std::map<std::uint16_t, Bytes> extensions;
  std::vector<std::uint16_t> extension_order;
};

std::optional<ClientHello> parse_client_hello(ByteView message) {
  Reader r(message);
  if (r.uint(1) != 1) return std::nullopt;  // msg_type client_hello
  Reader body(r.bytes(r.uint(3)));
  ClientHello hello;
  body.uint(2);              // legacy_version
  body.bytes(32);            // random
  body.bytes(body.uint(1));  // legacy_session_id
  Reader suites(body.bytes(body.uint(2)));
  while (!suites.empty() && suites.ok())
    hello.cipher_suites.push_back(static_cast<std::uint16_t>(suites.uint(2)));
  body.bytes(body.uint(1));  // legacy_compression_methods
  Reader extensions(body.bytes(body.uint(2)));
  while (!extensions.empty() && extensions.ok()) {
    const auto type = static_cast<std::uint16_t>(extensions.uint(2));
    const ByteView data = extensions.bytes(extensions.uint(2));
    hello.extensions[type] = Bytes(data.begin(), data.end());
    hello.extension_order.push_back(type);
  }
  if (!body.ok() || !extensions.ok() || !suites.ok()) return std::nullopt;
  return hello;
}

// A list of 16-bit values behind a length prefix of `prefix` bytes.
std::vector<std::uint16_t> uint16_list(const Bytes& data, std::size_t prefix) {
  Reader r(data);
  Reader items(r.bytes(r.uint(prefix)));
  std::vector<std::uint16_t> out;
  while (!items.empty() && items.ok()) out.push_back(static_cast<std::uint16_t>(items.uint(2)));
  return out;
}

// The ClientHello of connect_to_server towards a socket that never answers.
ClientHello capture_client_hello(std::string host) {
  std::optional<ClientHello> hello;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    udp::socket silent(ex, test::loopback());
    ClientConfig config = test::client_config(silent.local_endpoint().port(), std::move(host));
    quic::TransportSettings transport;
    transport.idle_timeout = 500ms;
    auto attempt = [&]() -> asio::awaitable<bool> {  // ends with the idle timeout
      auto link = co_await connect_to_server(config, transport);
      co_return link.has_value();
    };
    auto first_datagram = [&]() -> asio::awaitable<Bytes> {
      Bytes datagram(65536);
      udp::endpoint from;
      const std::size_t length =
          co_await silent.async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
      datagram.resize(length);
      co_return datagram;
    };
    auto [connected, datagram] = co_await (attempt() && first_datagram());
    EXPECT_FALSE(connected);
    auto crypto_stream = open_client_initial(datagram);
    EXPECT_TRUE(crypto_stream.has_value());
    if (crypto_stream) hello = parse_client_hello(*crypto_stream);
  });
  EXPECT_TRUE(hello.has_value());
  return hello.value_or(ClientHello{});
}

class ClientHelloProfile : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientHelloProfile, OffersOnlyTheAgreedAlgorithmsNamesAndNoResumption) {
  const ClientHello hello = capture_client_hello(GetParam());
  EXPECT_EQ(hello.cipher_suites, (std::vector<std::uint16_t>{0xFFED, 0x1303, 0x1302, 0x1301}));
  const auto& ext = hello.extensions;
  ASSERT_TRUE(ext.count(10));
  EXPECT_EQ(uint16_list(ext.at(10), 2), std::vector<std::uint16_t>{0x001D});  // groups
  ASSERT_TRUE(ext.count(13));
  EXPECT_EQ(uint16_list(ext.at(13), 2), std::vector<std::uint16_t>{0x0807});  // signatures
  ASSERT_TRUE(ext.count(43));
  EXPECT_EQ(uint16_list(ext.at(43), 1), std::vector<std::uint16_t>{0x0304});  // TLS 1.3 only
  // ALPN: a list holding the one name "lumbrake".
  ASSERT_TRUE(ext.count(16));
  const Bytes alpn = {0x00, 0x09, 0x08, 'l', 'u', 'm', 'b', 'r', 'a', 'k', 'e'};
  EXPECT_EQ(ext.at(16), alpn);
  // server_name: one host_name entry "lumbrake", whatever server_hostname said.
  ASSERT_TRUE(ext.count(0));
  const Bytes sni = {0x00, 0x0b, 0x00, 0x00, 0x08, 'l', 'u', 'm', 'b', 'r', 'a', 'k', 'e'};
  EXPECT_EQ(ext.at(0), sni);
  // key_share: one X25519 share of 32 bytes.
  ASSERT_TRUE(ext.count(51));
  const Bytes& shares = ext.at(51);
  ASSERT_EQ(shares.size(), 2u + 2 + 2 + 32);
  EXPECT_EQ(shares[2], 0x00);
  EXPECT_EQ(shares[3], 0x1D);
  EXPECT_TRUE(ext.count(0x39));  // QUIC transport parameters
  EXPECT_FALSE(ext.count(41));   // pre_shared_key
  EXPECT_FALSE(ext.count(42));   // early_data
  EXPECT_FALSE(ext.count(35));   // session_ticket
}

INSTANTIATE_TEST_SUITE_P(ServerHostnames, ClientHelloProfile,
                         ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return param.index == 0 ? std::string("address") : std::string("name");
                         });

}  // namespace
}  // namespace lumbrake::client
