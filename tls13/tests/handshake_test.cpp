// Client and server engines talking to each other in memory: every suite, with and without
// client certificates, and the failures each side must turn into the right alert.
#include <gtest/gtest.h>

#include "crypto/suites.h"
#include "handshake_link.h"
#include "tls13/extensions.h"

namespace lumbrake::tls13 {
namespace {

using namespace test_support;  // NOLINT: test helpers

// Built on the first call and kept until the program ends, so every test sees the same key and
// certificate and references to them stay valid.
const Identity& server_identity() {
  static const Identity id = make_identity(counting_seed(0x10), {"lumbrake"});
  return id;
}
const Identity& client_identity() {
  static const Identity id = make_identity(counting_seed(0x40), kClientNames);
  return id;
}
// Has the same names as the client identity but another seed, so only the key can tell the two
// apart.
const Identity& stranger_identity() {
  static const Identity id = make_identity(counting_seed(0x70), kClientNames);
  return id;
}

// A missing secret comes back as a reference to a static empty value, so callers must check for
// emptiness: two missing secrets would compare equal. Otherwise the reference points into `list`
// and lives as long as it does.
const Bytes& secret_of(const std::vector<TrafficSecret>& list, Level level, Direction direction) {
  static const Bytes kNone;
  for (const TrafficSecret& s : list) {
    if (s.level == level && s.direction == direction) return s.secret;
  }
  return kNone;
}

// `auth` is the server's setting; the client in these cases holds a certificate either way.
struct SuiteCase {
  const crypto::CipherSuite* suite;
  ClientAuth auth;
};

class HandshakeSuites : public ::testing::TestWithParam<SuiteCase> {};

// Runs one handshake per suite and checks both ends against each other: the negotiated values, the
// transport parameters, the traffic secrets and the certificates each side saw.
TEST_P(HandshakeSuites, CompletesWithMatchingSecrets) {
  const SuiteCase c = GetParam();
  const Identity& client_id = client_identity();
  Engine client =
      make_engine(Role::Client, client_config(server_identity().public_key, &client_id));
  // The client's key is on the allowed list in every case, including those where the server does
  // not ask for a certificate.
  EngineConfig sc =
      server_config(server_identity(), c.auth, std::vector<Bytes>{client_id.public_key});
  // With a single suite on the server's list, the result cannot depend on either side's order of
  // preference.
  sc.suite_preference = {c.suite};
  Engine server = make_engine(Role::Server, std::move(sc));

  HandshakeRun run = run_handshake(client, server);
  // The text after << is evaluated only when the assertion fails, so the empty optional is not
  // dereferenced on success.
  ASSERT_FALSE(run.client_error) << run.client_error->describe();
  ASSERT_FALSE(run.server_error) << run.server_error->describe();
  EXPECT_TRUE(client.handshake_complete());
  EXPECT_TRUE(server.handshake_complete());
  // Suites are compared by address: both engines must return the very constant the case names.
  EXPECT_EQ(client.negotiated_suite(), c.suite);
  EXPECT_EQ(server.negotiated_suite(), c.suite);
  EXPECT_EQ(client.negotiated_alpn(), "lumbrake");
  EXPECT_EQ(server.negotiated_alpn(), "lumbrake");
  // These are asserted because the next lines dereference the pointers.
  ASSERT_NE(client.peer_transport_parameters(), nullptr);
  ASSERT_NE(server.peer_transport_parameters(), nullptr);
  // The check is crosswise: the client must hold the server's parameters and the server the
  // client's.
  EXPECT_EQ(*client.peer_transport_parameters(), kServerParams);
  EXPECT_EQ(*server.peer_transport_parameters(), kClientParams);

  // Four secrets each, of the suite's hash length; each write secret is the peer's read.
  ASSERT_EQ(run.client_secrets.size(), 4u);
  // The exact count has to hold before the fixed indexes 0 and 3 are used further down.
  ASSERT_EQ(run.server_secrets.size(), 4u);
  for (const TrafficSecret& s : run.client_secrets) {
    EXPECT_EQ(s.suite, c.suite);
    // The length follows the suite's hash, for example 48 bytes with SHA-384 and 32 with SHA-256.
    EXPECT_EQ(s.secret.size(), c.suite->hash->output_len);
  }
  for (Level level : {Level::Handshake, Level::Application}) {
    // Checking that the client's write secret is not empty matters because secret_of returns an
    // empty value for a missing one, and the comparison with the server would then pass with
    // nothing on either side.
    const Bytes& cw = secret_of(run.client_secrets, level, Direction::Write);
    const Bytes& cr = secret_of(run.client_secrets, level, Direction::Read);
    EXPECT_FALSE(cw.empty());
    EXPECT_EQ(cw, secret_of(run.server_secrets, level, Direction::Read));
    EXPECT_EQ(cr, secret_of(run.server_secrets, level, Direction::Write));
    // The two directions must not share a secret.
    EXPECT_NE(cw, cr);
  }
  EXPECT_NE(secret_of(run.client_secrets, Level::Handshake, Direction::Write),
            secret_of(run.client_secrets, Level::Application, Direction::Write));

  // The order QUIC relies on: handshake keys before application keys.
  EXPECT_EQ(run.client_secrets[0].level, Level::Handshake);
  EXPECT_EQ(run.client_secrets[3].level, Level::Application);
  EXPECT_EQ(run.server_secrets[0].level, Level::Handshake);
  EXPECT_EQ(run.server_secrets[3].level, Level::Application);
  // The server's application read secret has to come last, so the client's application data
  // becomes readable only once the other three secrets are out.
  EXPECT_EQ(run.server_secrets[3].direction, Direction::Read);

  if (c.auth == ClientAuth::None) {
    EXPECT_TRUE(server.peer_certificates().empty());
  } else {
    // The client's chain is one certificate, and the server must report it byte for byte as it was
    // sent.
    ASSERT_EQ(server.peer_certificates().size(), 1u);
    EXPECT_EQ(server.peer_certificates()[0], client_id.certificate);
  }
  ASSERT_EQ(client.peer_certificates().size(), 1u);
  EXPECT_EQ(client.peer_certificates()[0], server_identity().certificate);
}

// Each suite runs once without and once with client authentication. The last case uses Optional
// with a client that has a certificate, which must then be presented just as under Required.
INSTANTIATE_TEST_SUITE_P(
    AllSuites, HandshakeSuites,
    ::testing::Values(SuiteCase{&crypto::kTls13ChaCha20Poly1305Blake3, ClientAuth::None},
                      SuiteCase{&crypto::kTls13ChaCha20Poly1305Sha256, ClientAuth::None},
                      SuiteCase{&crypto::kTls13Aes256GcmSha384, ClientAuth::None},
                      SuiteCase{&crypto::kTls13Aes128GcmSha256, ClientAuth::None},
                      SuiteCase{&crypto::kTls13ChaCha20Poly1305Blake3, ClientAuth::Required},
                      SuiteCase{&crypto::kTls13ChaCha20Poly1305Sha256, ClientAuth::Required},
                      SuiteCase{&crypto::kTls13Aes256GcmSha384, ClientAuth::Required},
                      SuiteCase{&crypto::kTls13Aes128GcmSha256, ClientAuth::Optional}),
    [](const auto& param_info) {
      // Test names must be unique and limited to letters, digits and underscores. Required and
      // Optional share a suffix, which works because no suite is listed with both.
      std::string name(param_info.param.suite->name);
      name += param_info.param.auth == ClientAuth::None ? "_NoClientCert" : "_ClientCert";
      return name;
    });

// The suite a server with its default preference picks from what a client offers, on a processor
// with AES instructions and on one without.
struct PreferenceCase {
  const char* name;
  bool hardware_aes;
  std::vector<const crypto::CipherSuite*> offered;
  const crypto::CipherSuite* chosen;
};

class ServerSuitePreference : public ::testing::TestWithParam<PreferenceCase> {};

TEST_P(ServerSuitePreference, PicksItsFirstSuiteTheClientOffers) {
  const PreferenceCase& c = GetParam();
  const Identity& client_id = client_identity();
  EngineConfig cc = client_config(server_identity().public_key, &client_id);
  cc.provider.cipher_suites = c.offered;
  Engine client = make_engine(Role::Client, std::move(cc));
  EngineConfig sc =
      server_config(server_identity(), ClientAuth::None, std::vector<Bytes>{client_id.public_key});
  sc.suite_preference = crypto::server_suite_preference(c.hardware_aes);
  Engine server = make_engine(Role::Server, std::move(sc));

  HandshakeRun run = run_handshake(client, server);
  ASSERT_FALSE(run.client_error) << run.client_error->describe();
  ASSERT_FALSE(run.server_error) << run.server_error->describe();
  EXPECT_EQ(server.negotiated_suite(), c.chosen);
  EXPECT_EQ(client.negotiated_suite(), c.chosen);
}

const crypto::CipherSuite* const kBlake3 = &crypto::kTls13ChaCha20Poly1305Blake3;
const crypto::CipherSuite* const kChaCha = &crypto::kTls13ChaCha20Poly1305Sha256;
const crypto::CipherSuite* const kAes256 = &crypto::kTls13Aes256GcmSha384;
const crypto::CipherSuite* const kAes128 = &crypto::kTls13Aes128GcmSha256;

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSuitePreference,
    ::testing::Values(
        PreferenceCase{"PatcherOfferWithAes", true, {kBlake3, kChaCha, kAes256, kAes128}, kAes128},
        PreferenceCase{
            "PatcherOfferWithoutAes", false, {kBlake3, kChaCha, kAes256, kAes128}, kBlake3},
        PreferenceCase{"Aes256BeforeChaChaWithAes", true, {kBlake3, kChaCha, kAes256}, kAes256},
        PreferenceCase{"ChaChaOnlyWithAes", true, {kChaCha, kBlake3}, kBlake3},
        PreferenceCase{"Aes128BeforeChaChaWithAes", true, {kChaCha, kAes128}, kAes128},
        PreferenceCase{"Sha256ChaChaWithoutAes", false, {kAes128, kChaCha}, kChaCha},
        PreferenceCase{"AesOnlyWithoutAes", false, {kAes128, kAes256}, kAes256}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Neither side sets a suite preference here, so the result comes from the defaults alone.
TEST(Handshake, ServerPrefersItsOwnOrderAndDefaultsToTheBlake3Suite) {
  Engine client = make_engine(Role::Client, client_config(server_identity().public_key, nullptr));
  Engine server = make_engine(Role::Server, server_config(server_identity()));
  HandshakeRun run = run_handshake(client, server);
  ASSERT_FALSE(run.client_error || run.server_error);
  EXPECT_EQ(client.negotiated_suite(), &crypto::kTls13ChaCha20Poly1305Blake3);
}

// Only the client runs. Its first flight is taken apart and compared field by field, so a changed
// default or an additional suite, group or scheme shows up here.
TEST(Handshake, ClientHelloOffersExactlyTheProfile) {
  Engine client = make_engine(Role::Client, client_config(server_identity().public_key, nullptr));
  ASSERT_TRUE(client.start());
  auto out = client.take_output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, Level::Initial);
  MessageAssembler assembler;
  assembler.append(out[0].data);
  auto message = assembler.next();
  // There are two things to check: that the assembler reported no error, and that it had a
  // complete message to give.
  ASSERT_TRUE(message && *message);
  // Nothing may follow the ClientHello in the flight.
  EXPECT_TRUE(assembler.empty());
  auto hello = parse_client_hello((*message)->body());
  ASSERT_TRUE(hello);
  // The vector comparison covers the order too, which is the client's order of preference.
  EXPECT_EQ(hello->cipher_suites, (std::vector<std::uint16_t>{0xFFED, 0x1303, 0x1302, 0x1301}));
  // QUIC does not use TLS 1.3's middlebox compatibility mode, so the session ID has to be empty.
  EXPECT_TRUE(hello->legacy_session_id.empty());
  // TLS 1.3 requires exactly one compression method, the null method with value 0.
  EXPECT_EQ(hello->legacy_compression_methods, Bytes{0});
  // An extension that is absent gives empty bytes, so the helper does not dereference a null
  // pointer.
  auto body = [&](std::uint16_t type) {
    const Extension* e = find_extension(hello->extensions, type);
    return e ? e->body : Bytes{};
  };
  // A single group is offered, x25519, which matches the one 32-byte key share checked below.
  EXPECT_EQ(*parse_u16_list(body(ext::kSupportedGroups), "g"), std::vector<std::uint16_t>{0x001D});
  EXPECT_EQ(*parse_u16_list(body(ext::kSignatureAlgorithms), "s"),
            std::vector<std::uint16_t>{0x0807});
  EXPECT_EQ(*parse_alpn(body(ext::kAlpn)), std::vector<std::string>{"lumbrake"});
  EXPECT_EQ(*parse_server_name(body(ext::kServerName)), "lumbrake");
  EXPECT_EQ(*parse_supported_versions(body(ext::kSupportedVersions)),
            std::vector<std::uint16_t>{0x0304});
  auto shares = parse_client_key_shares(body(ext::kKeyShare));
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].group, 0x001D);
  EXPECT_EQ((*shares)[0].key_exchange.size(), 32u);
  EXPECT_EQ(body(ext::kQuicTransportParameters), kClientParams);
  // The client offers neither resumption nor early data, so none of the extensions that belong to
  // them may appear.
  for (std::uint16_t absent : {ext::kPreSharedKey, ext::kEarlyData, ext::kPskKeyExchangeModes}) {
    EXPECT_EQ(find_extension(hello->extensions, absent), nullptr);
  }
}

// Feeding single bytes shows that an incomplete message is no error: every call must succeed while
// the engine waits for the rest.
TEST(Handshake, BytesMayArriveOneAtATime) {
  Engine client = make_engine(Role::Client, client_config(server_identity().public_key, nullptr));
  Engine server = make_engine(Role::Server, server_config(server_identity(), ClientAuth::Optional));
  ASSERT_TRUE(client.start());
  // Four rounds are more than the exchange needs; the later ones simply find no output.
  for (int round = 0; round < 4; ++round) {
    for (const HandshakeData& d : client.take_output()) {
      for (std::uint8_t b : d.data) ASSERT_TRUE(server.provide_handshake_data(d.level, Bytes{b}));
    }
    for (const HandshakeData& d : server.take_output()) {
      for (std::uint8_t b : d.data) ASSERT_TRUE(client.provide_handshake_data(d.level, Bytes{b}));
    }
  }
  EXPECT_TRUE(client.handshake_complete());
  EXPECT_TRUE(server.handshake_complete());
  // Optional client authentication: the client had no certificate and sent an empty one.
  EXPECT_TRUE(server.peer_certificates().empty());
}

// Two messages arrive after the handshake: a ticket, which the client accepts without effect, and
// a key update, which it must refuse because QUIC changes keys by its own means.
TEST(Handshake, NewSessionTicketAfterTheHandshakeIsIgnoredButKeyUpdateIsNot) {
  Engine client = make_engine(Role::Client, client_config(server_identity().public_key, nullptr));
  Engine server = make_engine(Role::Server, server_config(server_identity()));
  HandshakeRun run = run_handshake(client, server);
  ASSERT_TRUE(client.handshake_complete());
  // The header gives type 04 and length 0x0F, and the 15 bytes after it complete the message, so
  // acceptance does not come from the engine still waiting for input.
  const Bytes ticket = from_hex("04 00 00 0f 00 00 1c 20 00 00 00 00 01 aa 00 01 bb 00 00");
  EXPECT_TRUE(client.provide_handshake_data(Level::Application, ticket));
  const Bytes key_update = from_hex("18 00 00 01 00");
  // This call moves the engine into its failed state; the same ticket that was accepted above is
  // refused afterwards.
  auto r = client.provide_handshake_data(Level::Application, key_update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, Alert::UnexpectedMessage);
  // Failed engines stay failed.
  EXPECT_FALSE(client.provide_handshake_data(Level::Application, ticket));
}

// ---- failures ----

struct FailureCase {
  // Used as the name of the generated test, so it must be unique and contain only letters and
  // digits.
  std::string name;
  Role failing;  // the side that must detect the fault
  Alert alert;
  // A fragment that must occur in the error text. It tells apart faults that share an alert, such
  // as the many that end in IllegalParameter.
  std::string message_part;
  // Changes the setup or the bytes in transit.
  std::function<void(EngineConfig& client, EngineConfig& server)> configure;
  // May be left empty, in which case the bytes arrive unchanged; `configure` may be null as well.
  Tamper tamper;
};

// Applies `edit` to messages of `type` sent by `sender`.
Tamper on(Role sender, HandshakeType type, std::function<void(Bytes& body)> edit) {
  // Captures by value, because the returned hook is stored in the case table and called long after
  // the arguments here are gone. It sees the traffic of both directions, hence the test on the
  // sender.
  return [=](Role from, HandshakeData& data) {
    if (from == sender) edit_message(data.data, type, edit);
  };
}

// The change is made on the parsed message and encoded again, so inner lengths stay right and only
// the intended field is wrong. The two helpers below do the same for their message types.
Tamper on_server_hello(std::function<void(ServerHello&)> change) {
  return on(Role::Server, HandshakeType::ServerHello, [=](Bytes& body) {
    edit_parsed<ServerHello>(body, parse_server_hello, encode_server_hello, change);
  });
}
Tamper on_encrypted_extensions(std::function<void(EncryptedExtensions&)> change) {
  return on(Role::Server, HandshakeType::EncryptedExtensions, [=](Bytes& body) {
    edit_parsed<EncryptedExtensions>(body, parse_encrypted_extensions, encode_encrypted_extensions,
                                     change);
  });
}
Tamper on_client_hello(std::function<void(ClientHello&)> change) {
  return on(Role::Client, HandshakeType::ClientHello, [=](Bytes& body) {
    edit_parsed<ClientHello>(body, parse_client_hello, encode_client_hello, change);
  });
}

// Each case names the side that must notice the fault, with its alert and part of its text.
// Altering a message also makes the two handshake transcripts differ, which would surface later as
// a Finished failure, so the specific alert shows that the check on the message itself came first.
// The lambdas may capture `server` and `stranger` by reference because these refer to static
// objects that outlive the table.
std::vector<FailureCase> failure_cases() {
  const Identity& server = server_identity();
  const Identity& stranger = stranger_identity();
  return {
      {"CertificateWithAnotherKey",
       Role::Client,
       Alert::BadCertificate,
       "Public Key Mismatch",
       [&](EngineConfig& c, EngineConfig&) {
         // The server presents its usual certificate while the client pins the stranger's key, so
         // the certificate is refused before any signature matters.
         c.verifier = SelfSignedCertificateVerifier::create(stranger.public_key,
                                                            *c.provider.signature_verification);
       },
       {}},
      {"CertificateVerifyByAnotherKey",
       Role::Client,
       Alert::DecryptError,
       "CertificateVerify",
       [&](EngineConfig&, EngineConfig& s) { s.certificate->signer = stranger.signer; },
       {}},
      {"CertificateVerifyWithAnotherScheme", Role::Client, Alert::IllegalParameter, "scheme 2052",
       nullptr,
       on(Role::Server, HandshakeType::CertificateVerify,
          [](Bytes& body) {
            // The body begins with the two-byte signature scheme. 0x0804 is 8 * 256 + 4 = 2052,
            // the number expected in the message, and the client offers only 0x0807.
            body[0] = 0x08;
            body[1] = 0x04;
          })},
      {"ServerFinishedTampered", Role::Client, Alert::DecryptError, "verify_data", nullptr,
       on(Role::Server, HandshakeType::Finished, [](Bytes& body) { body[5] ^= 1; })},
      {"SuiteNotOffered", Role::Client, Alert::IllegalParameter, "was not offered",
       [](EngineConfig& c, EngineConfig&) {
         // The client offers a single suite, so the 0x1302 written into the ServerHello below is a
         // known suite that this client left out.
         c.provider.cipher_suites = {&crypto::kTls13Aes128GcmSha256};
       },
       on_server_hello([](ServerHello& m) { m.cipher_suite = 0x1302; })},
      {"GroupNotOffered", Role::Client, Alert::IllegalParameter, "group 23", nullptr,
       on_server_hello([](ServerHello& m) {
         // Group 0x0017 is 23 in decimal. The share has the 65 bytes of an uncompressed point on
         // that curve, so its size is plausible and the group number is what must be refused.
         set_extension(m.extensions, ext::kKeyShare, server_key_share_body({0x0017, Bytes(65, 4)}));
       })},
      {"HelloRetryRequest", Role::Client, Alert::IllegalParameter, "HelloRetryRequest", nullptr,
       on_server_hello([](ServerHello& m) {
         // A HelloRetryRequest is a ServerHello with one fixed random value, and its key_share
         // names only a group, hence the two-byte body.
         const ByteView hrr = hello_retry_request_random();
         m.random.assign(hrr.begin(), hrr.end());
         set_extension(m.extensions, ext::kKeyShare, Bytes{0x00, 0x17});
       })},
      {"NoSupportedVersions", Role::Client, Alert::ProtocolVersion, "TLS 1.3", nullptr,
       on_server_hello(
           [](ServerHello& m) { remove_extension(m.extensions, ext::kSupportedVersions); })},
      {"DowngradeSentinel", Role::Client, Alert::IllegalParameter, "downgrade", nullptr,
       on_server_hello([](ServerHello& m) {
         // Removing the extension alone would give ProtocolVersion, as in the case before. With
         // the marker in the last eight bytes of the random, the client must report the downgrade
         // instead, so that check has to come first.
         remove_extension(m.extensions, ext::kSupportedVersions);
         const Bytes sentinel = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
         std::copy(sentinel.begin(), sentinel.end(), m.random.end() - 8);
       })},
      {"SessionIdEchoMismatch", Role::Client, Alert::IllegalParameter, "legacy_session_id_echo",
       nullptr, on_server_hello([](ServerHello& m) { m.legacy_session_id_echo = Bytes(32, 7); })},
      {"UnsolicitedServerHelloExtension", Role::Client, Alert::UnsupportedExtension,
       "was not offered", nullptr, on_server_hello([](ServerHello& m) {
         // Even an empty extension of a type the client did not send has to be refused.
         m.extensions.push_back({0x1234, {}});
       })},
      {"AlpnNotOffered", Role::Client, Alert::IllegalParameter, "ALPN", nullptr,
       on_encrypted_extensions([](EncryptedExtensions& m) {
         const std::string other[] = {"h3"};
         set_extension(m.extensions, ext::kAlpn, *alpn_body(other));
       })},
      {"NoAlpnFromServer", Role::Client, Alert::NoApplicationProtocol, "application protocol",
       nullptr, on_encrypted_extensions([](EncryptedExtensions& m) {
         // QUIC makes agreement on an application protocol mandatory, so a missing answer is an
         // error and not a fallback to none.
         remove_extension(m.extensions, ext::kAlpn);
       })},
      {"NoTransportParametersFromServer", Role::Client, Alert::MissingExtension,
       "transport parameters", nullptr, on_encrypted_extensions([](EncryptedExtensions& m) {
         remove_extension(m.extensions, ext::kQuicTransportParameters);
       })},
      {"KeyShareInEncryptedExtensions", Role::Client, Alert::IllegalParameter, "does not belong",
       nullptr, on_encrypted_extensions([](EncryptedExtensions& m) {
         // The client did send key_share, so "was not offered" would be the wrong complaint: the
         // extension is in the wrong message, which gives IllegalParameter instead of
         // UnsupportedExtension.
         m.extensions.push_back({ext::kKeyShare, Bytes(4, 0)});
       })},
      {"TruncatedServerHello", Role::Client, Alert::DecodeError, "ServerHello", nullptr,
       on(Role::Server, HandshakeType::ServerHello, [](Bytes& body) { body.pop_back(); })},
      {"OversizedMessage", Role::Client, Alert::IllegalParameter, "over the limit", nullptr,
       [](Role from, HandshakeData& data) {
         // The whole encrypted flight is replaced by a bare 4-byte header. No body follows, so the
         // client has to refuse on the announced length alone, without waiting for the bytes.
         if (from == Role::Server && data.level == Level::Handshake) {
           data.data = {0x08, 0x01, 0x00, 0x01};  // EncryptedExtensions of 65537 bytes
         }
       }},
      {"MessageAtTheWrongLevel", Role::Client, Alert::UnexpectedMessage, "level", nullptr,
       [](Role from, HandshakeData& data) {
         // The bytes stay as they are and only the level changes, so the client must check where a
         // message arrived as well as what it says.
         if (from == Role::Server && data.level == Level::Handshake) data.level = Level::Initial;
       }},
      {"NoCommonSuite",
       Role::Server,
       Alert::HandshakeFailure,
       "cipher suite",
       [](EngineConfig& c, EngineConfig& s) {
         // Each side is left with one suite, and the two differ.
         c.provider.cipher_suites = {&crypto::kTls13Aes128GcmSha256};
         s.suite_preference = {&crypto::kTls13ChaCha20Poly1305Blake3};
       },
       {}},
      {"NoCommonAlpn",
       Role::Server,
       Alert::NoApplicationProtocol,
       "application protocols",
       [](EngineConfig&, EngineConfig& s) {
         s.alpn_protocols = {"h3", "other"};
       },
       {}},
      {"NoX25519FromClient", Role::Server, Alert::HandshakeFailure, "group", nullptr,
       on_client_hello([](ClientHello& m) {
         // The group list and the share are changed together, so the hello remains consistent and
         // the only fault is the lack of a common group.
         const std::uint16_t groups[] = {0x0017};
         const KeyShareEntry shares[] = {{0x0017, Bytes(65, 4)}};
         set_extension(m.extensions, ext::kSupportedGroups, u16_list_body(groups));
         set_extension(m.extensions, ext::kKeyShare, client_key_shares_body(shares));
       })},
      {"NoEd25519FromClient", Role::Server, Alert::HandshakeFailure, "signature scheme", nullptr,
       on_client_hello([](ClientHello& m) {
         // Leaves out 0x0807, the one scheme the server's Ed25519 key can sign with.
         const std::uint16_t schemes[] = {0x0804, 0x0403};
         set_extension(m.extensions, ext::kSignatureAlgorithms, u16_list_body(schemes));
       })},
      {"OnlyTls12FromClient", Role::Server, Alert::ProtocolVersion, "TLS 1.3", nullptr,
       on_client_hello([](ClientHello& m) {
         // 0x0303 is TLS 1.2. The extension is present and well formed but lacks 0x0304.
         const std::uint16_t versions[] = {0x0303};
         set_extension(m.extensions, ext::kSupportedVersions, supported_versions_body(versions));
       })},
      {"NoTransportParametersFromClient", Role::Server, Alert::MissingExtension,
       "transport parameters", nullptr, on_client_hello([](ClientHello& m) {
         remove_extension(m.extensions, ext::kQuicTransportParameters);
       })},
      {"DuplicateExtension", Role::Server, Alert::IllegalParameter, "duplicate", nullptr,
       on_client_hello([](ClientHello& m) { m.extensions.push_back(m.extensions.front()); })},
      {"TruncatedClientHello", Role::Server, Alert::DecodeError, "ClientHello", nullptr,
       on(Role::Client, HandshakeType::ClientHello, [](Bytes& body) { body.pop_back(); })},
      {"ClientCertificateMissing",
       Role::Server,
       Alert::CertificateRequired,
       "no certificate",
       [](EngineConfig& c, EngineConfig& s) {
         // A client without a certificate answers the request with an empty list. Optional accepts
         // that, as the byte-by-byte test shows, and Required must not.
         c.certificate.reset();
         s.client_auth = ClientAuth::Required;
       },
       {}},
      {"ClientKeyNotAllowed",
       Role::Server,
       Alert::AccessDenied,
       "not allowed",
       [&](EngineConfig&, EngineConfig& s) {
         // The client signs correctly with its own key here; it is refused only because the list
         // holds just the stranger's.
         s.client_auth = ClientAuth::Required;
         s.verifier = std::make_shared<ClientKeyVerifier>(*s.provider.signature_verification,
                                                          std::vector<Bytes>{stranger.public_key});
       },
       {}},
      {"ClientCertificateVerifyByAnotherKey",
       Role::Server,
       Alert::AccessDenied,
       "CertificateVerify",
       [&](EngineConfig& c, EngineConfig& s) {
         // The client shows its own certificate but signs with another key. The server answers
         // AccessDenied, where a client that finds the same fault in the server reports
         // DecryptError.
         c.certificate->signer = stranger.signer;
         s.client_auth = ClientAuth::Required;
       },
       {}},
      // Without the private key, a listed key is refused exactly like an unlisted one.
      {"ListedClientKeyWithoutItsPrivateKey",
       Role::Server,
       Alert::AccessDenied,
       "CertificateVerify",
       [&](EngineConfig& c, EngineConfig& s) {
         // This case and the next differ only in whether the allowed list holds the client's key.
         // Alert and text must be the same for both, so the answer does not reveal which keys are
         // listed.
         c.certificate->signer = stranger.signer;
         s.client_auth = ClientAuth::Required;
         s.verifier = std::make_shared<ClientKeyVerifier>(
             *s.provider.signature_verification, std::vector<Bytes>{client_identity().public_key});
       },
       {}},
      {"UnlistedClientKeyWithoutItsPrivateKey",
       Role::Server,
       Alert::AccessDenied,
       "CertificateVerify",
       [&](EngineConfig& c, EngineConfig& s) {
         // The key is unlisted and the signature is wrong as well; the signature has to be what
         // gets reported, so the outcome of the list must not show before the proof of possession.
         c.certificate->signer = stranger.signer;
         s.client_auth = ClientAuth::Required;
         s.verifier = std::make_shared<ClientKeyVerifier>(*s.provider.signature_verification,
                                                          std::vector<Bytes>{stranger.public_key});
       },
       {}},
      {"ClientFinishedTampered", Role::Server, Alert::DecryptError, "verify_data", nullptr,
       on(Role::Client, HandshakeType::Finished, [](Bytes& body) { body[0] ^= 0x80; })},
  };
  (void)server;
}

class HandshakeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailures, FailWithTheRightAlert) {
  const FailureCase& c = GetParam();
  // The client always gets a certificate, but the server does not ask for one unless the case
  // turns `client_auth` on.
  EngineConfig cc = client_config(server_identity().public_key, &client_identity());
  EngineConfig sc = server_config(server_identity());
  // Has to run before the engines are made, because the configurations are moved into them.
  if (c.configure) c.configure(cc, sc);
  Engine client = make_engine(Role::Client, std::move(cc));
  Engine server = make_engine(Role::Server, std::move(sc));
  HandshakeRun run = run_handshake(client, server, c.tamper);

  // Only the side named by the case is judged. The link carries no alerts, so the other side may
  // have no error at all and simply be left waiting.
  const std::optional<TlsError>& error =
      c.failing == Role::Client ? run.client_error : run.server_error;
  ASSERT_TRUE(error) << "no failure; other side: "
                     << (run.client_error   ? run.client_error->describe()
                         : run.server_error ? run.server_error->describe()
                                            : "");
  EXPECT_EQ(error->alert, c.alert) << error->describe();
  EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->describe();
  // The failing side must not count itself as complete. The other may: a client can finish before
  // the server has refused its certificate.
  EXPECT_FALSE(c.failing == Role::Client ? client.handshake_complete()
                                         : server.handshake_complete());
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeFailures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Compares the complete text, where the table above looks only for a fragment, so any change of
// wording, alert name or number fails here.
TEST(Handshake, PinnedKeyMismatchKeepsTheExactMessage) {
  EngineConfig cc = client_config(stranger_identity().public_key, nullptr);
  Engine client = make_engine(Role::Client, std::move(cc));
  Engine server = make_engine(Role::Server, server_config(server_identity()));
  HandshakeRun run = run_handshake(client, server);
  ASSERT_TRUE(run.client_error);
  EXPECT_EQ(run.client_error->message, "Public Key Mismatch");
  EXPECT_EQ(run.client_error->describe(), "bad_certificate (42): Public Key Mismatch");
}

// Each configuration is valid except for the one part removed, so the refusal can only be due to
// that part. It has to come from Engine::create, before any bytes are exchanged.
TEST(Handshake, ConfigurationIsCheckedUpFront) {
  EngineConfig no_alpn = client_config(server_identity().public_key, nullptr);
  no_alpn.alpn_protocols.clear();
  EXPECT_FALSE(Engine::create(Role::Client, std::move(no_alpn)));
  EngineConfig no_verifier = client_config(server_identity().public_key, nullptr);
  no_verifier.verifier.reset();
  EXPECT_FALSE(Engine::create(Role::Client, std::move(no_verifier)));
  EngineConfig no_certificate = server_config(server_identity());
  no_certificate.certificate.reset();
  auto r = Engine::create(Role::Server, std::move(no_certificate));
  ASSERT_FALSE(r);
  // The mistake is local and not the peer's, hence InternalError.
  EXPECT_EQ(r.error().alert, Alert::InternalError);
}

}  // namespace
}  // namespace lumbrake::tls13
