// The wire reader/writer and the message codecs: the RFC 8448 messages round-trip byte for
// byte, every truncation and every trailing byte is refused with decode_error, and the
// assembler cuts streams correctly and refuses oversized messages.
#include <gtest/gtest.h>

#include <functional>

#include "handshake_link.h"
#include "rfc8448_data.h"
#include "tls13/extensions.h"
#include "tls13/messages.h"
#include "tls13/wire.h"

namespace lumbrake::tls13 {
namespace {

using test_support::from_hex;

// The data holds a single byte 1, then a two-byte length 2 with AA BB, then a three-byte length 5
// with nothing behind it.
TEST(Wire, ReaderStopsAtTheEndAndLeavesItsPositionOnFailure) {
  const Bytes data = {0x01, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x05};
  Reader r(data);
  std::uint8_t u8 = 0;
  ByteView field;
  ASSERT_TRUE(r.read_u8(u8));
  EXPECT_EQ(u8, 1);
  ASSERT_TRUE(r.read_prefixed(2, field));
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{0xAA, 0xBB}));
  // A u24 prefix announcing 5 bytes with none left fails and consumes nothing.
  EXPECT_FALSE(r.read_prefixed(3, field));
  // The three bytes left are the length prefix itself. Reading them again as a plain u24 gives 5,
  // which shows that the failed read went back to before the prefix.
  EXPECT_EQ(r.remaining(), 3u);
  std::uint32_t u24 = 0;
  ASSERT_TRUE(r.read_u24(u24));
  EXPECT_EQ(u24, 5u);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_u8(u8));
  std::uint16_t u16 = 0;
  EXPECT_FALSE(r.read_u16(u16));
}

TEST(Wire, WriterFillsNestedPrefixesAndReportsOverflow) {
  Writer w;
  // The length of an open block is known only at close_block, which fills in the reserved bytes.
  // Here the block holds one byte, a one-byte prefix and three bytes of data, so the outer length
  // is 5.
  w.open_block(2);
  w.u8(7);
  w.prefixed(1, Bytes{1, 2, 3});
  w.close_block();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.data(), (Bytes{0x00, 0x05, 0x07, 0x03, 0x01, 0x02, 0x03}));

  // A one-byte prefix can announce at most 255 bytes, so 256 do not fit. The write returns nothing
  // to check; the error shows up in ok().
  Writer too_long;
  too_long.prefixed(1, Bytes(256, 0));
  EXPECT_FALSE(too_long.ok());
  // A block left open also makes ok() false, because its length has not been filled in.
  Writer left_open;
  left_open.open_block(2);
  EXPECT_FALSE(left_open.ok());
}

// One RFC 8448 message with its codec.
struct TraceMessage {
  // Besides labelling failures, the name selects the ClientHello exception in the truncation test.
  const char* name;
  // The whole message, including its four-byte header.
  std::string_view hex;
  // Takes the body without the header but returns the message with it, so the result can be
  // compared with the full original bytes.
  std::function<Result<Bytes>(ByteView body)> round_trip;  // parse then encode
};

// M is deduced from both function pointers, so a parser and an encoder of different message types
// do not compile together. The pointers are captured by value, which lets the returned function
// outlive this call. A parse error is passed on unchanged, so tests can check its alert.
template <typename M>
std::function<Result<Bytes>(ByteView)> codec(Result<M> (*parse)(ByteView),
                                             Result<Bytes> (*encode)(const M&)) {
  return [=](ByteView body) -> Result<Bytes> {
    LB_ASSIGN_OR_RETURN(M m, parse(body));
    return encode(m);
  };
}

std::vector<TraceMessage> trace_messages() {
  return {
      {"ClientHello", rfc8448::kClientHello, codec(parse_client_hello, encode_client_hello)},
      {"ServerHello", rfc8448::kServerHello, codec(parse_server_hello, encode_server_hello)},
      {"EncryptedExtensions", rfc8448::kEncryptedExtensions,
       codec(parse_encrypted_extensions, encode_encrypted_extensions)},
      {"Certificate", rfc8448::kCertificate, codec(parse_certificate, encode_certificate)},
      {"CertificateVerify", rfc8448::kCertificateVerify,
       codec(parse_certificate_verify, encode_certificate_verify)},
      {"Finished", rfc8448::kServerFinished,
       [](ByteView body) -> Result<Bytes> {
         // A Finished body carries no length of its own, so the parser must be told the hash size,
         // 32 for the trace's SHA-256. This extra argument is why codec() cannot wrap it.
         LB_ASSIGN_OR_RETURN(Finished m, parse_finished(body, 32));
         return encode_finished(m);
       }},
  };
}

TEST(Messages, Rfc8448MessagesRoundTripByteForByte) {
  for (const TraceMessage& m : trace_messages()) {
    const Bytes raw = from_hex(m.hex);
    auto encoded = m.round_trip(ByteView(raw).subspan(4));
    ASSERT_TRUE(encoded) << m.name << ": " << encoded.error().describe();
    EXPECT_EQ(*encoded, raw) << m.name;
  }
}

TEST(Messages, EveryTruncationAndEveryTrailingByteIsADecodeError) {
  for (const TraceMessage& m : trace_messages()) {
    const Bytes raw = from_hex(m.hex);
    const ByteView body = ByteView(raw).subspan(4);
    // Runs from an empty body to one byte short of the full one. In the skipped ClientHello case,
    // the 45 bytes are the version, the random, an empty session id, the length of the suite list,
    // three suites, and one compression method with its length.
    for (std::size_t len = 0; len < body.size(); ++len) {
      // A ClientHello may end right after its compression methods (2 + 32 + 1 + 2 + 6 + 2
      // bytes here): old clients send no extensions, and the server refuses them for the
      // missing supported_versions instead.
      if (std::string_view(m.name) == "ClientHello" && len == 45) continue;
      auto r = m.round_trip(body.first(len));
      ASSERT_FALSE(r) << m.name << " truncated to " << len;
      EXPECT_EQ(r.error().alert, Alert::DecodeError) << m.name << " truncated to " << len;
    }
    // The body is only a view into raw, so it is copied before a byte is appended.
    Bytes longer(body.begin(), body.end());
    longer.push_back(0);
    auto r = m.round_trip(longer);
    ASSERT_FALSE(r) << m.name << " with a trailing byte";
    EXPECT_EQ(r.error().alert, Alert::DecodeError);
  }
}

TEST(Messages, Rfc8448ClientHelloFields) {
  const Bytes raw = from_hex(rfc8448::kClientHello);
  auto hello = parse_client_hello(ByteView(raw).subspan(4));
  ASSERT_TRUE(hello);
  // The comparison includes the order, which expresses the client's preference.
  EXPECT_EQ(hello->cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1303, 0x1302}));
  EXPECT_EQ(*parse_server_name(find_extension(hello->extensions, ext::kServerName)->body),
            "server");
  EXPECT_EQ(
      *parse_supported_versions(find_extension(hello->extensions, ext::kSupportedVersions)->body),
      std::vector<std::uint16_t>{0x0304});
  auto groups =
      parse_u16_list(find_extension(hello->extensions, ext::kSupportedGroups)->body, "groups");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->front(), 0x001D);
  EXPECT_EQ(hello->extensions.size(), 9u);
}

TEST(Messages, FieldLimitsAreEnforced) {
  // A ClientHello whose legacy_session_id is 33 bytes long.
  Writer w;
  // The body is written by hand, without a handshake header, as the parser expects. The session id
  // is one byte over its limit of 32.
  w.u16(0x0303);
  w.bytes(Bytes(32, 0));
  w.prefixed(1, Bytes(33, 0));
  w.prefixed(2, Bytes{0x13, 0x01});
  w.prefixed(1, Bytes{0});
  w.prefixed(2, Bytes{});
  EXPECT_FALSE(parse_client_hello(w.data()));
  // Empty lists where the grammar needs at least one entry.
  EXPECT_FALSE(parse_alpn(Bytes{0x00, 0x00}));
  EXPECT_FALSE(parse_alpn(Bytes{0x00, 0x01, 0x00}));  // an empty protocol name
  EXPECT_FALSE(parse_u16_list(Bytes{0x00, 0x00}, "x"));
  EXPECT_FALSE(parse_u16_list(Bytes{0x00, 0x01, 0x00}, "x"));  // odd length
  // The client's version list has a one-byte length prefix, unlike the two-byte prefixes of the
  // lists above, so a single zero is an empty list.
  EXPECT_FALSE(parse_supported_versions(Bytes{0x00}));
  // A certificate entry must not be empty.
  EXPECT_FALSE(parse_certificate(Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Finished of the wrong length for the hash.
  EXPECT_FALSE(parse_finished(Bytes(48, 0), 32));
  // Two shares for one group.
  const KeyShareEntry twice[] = {{0x001D, Bytes(32, 1)}, {0x001D, Bytes(32, 2)}};
  // The two keys differ, so the repeated group alone counts as the duplicate. The encoding itself
  // is well formed, hence illegal_parameter and not decode_error.
  auto shares = parse_client_key_shares(client_key_shares_body(twice));
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error().alert, Alert::IllegalParameter);
}

TEST(Messages, HelloRetryRandomIsTheHashOfItsName) {
  const std::string_view name = "HelloRetryRequest";
  const Bytes digest =
      crypto::hash_algorithm(crypto::HashKind::Sha256)
          .hash(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  // The begin and end iterators come from separate calls, so hello_retry_request_random() must
  // refer to the same storage each time and not return a fresh copy.
  EXPECT_EQ(Bytes(hello_retry_request_random().begin(), hello_retry_request_random().end()),
            digest);
}

TEST(MessageAssembler, CutsAStreamIntoMessagesWhateverTheChunks) {
  Bytes stream = from_hex(rfc8448::kEncryptedExtensions);
  const Bytes second = from_hex(rfc8448::kServerFinished);
  stream.insert(stream.end(), second.begin(), second.end());
  // Chunks of 1 and 3 bytes split even the header. EncryptedExtensions is 40 bytes long, so a
  // 41-byte chunk ends one byte into Finished, and the last size delivers both messages at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{41}, stream.size()}) {
    MessageAssembler assembler;
    std::vector<HandshakeMessage> got;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      assembler.append(ByteView(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
      // One chunk may complete several messages, so next() is called until it has none left. A
      // failed result means a refused stream, while a successful but empty one means that more
      // bytes are needed.
      for (;;) {
        auto next = assembler.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(got[0].type, HandshakeType::EncryptedExtensions);
    EXPECT_EQ(got[1].type, HandshakeType::Finished);
    // raw keeps the header, so it can go into the transcript as it is.
    EXPECT_EQ(got[1].raw, second);
    EXPECT_TRUE(assembler.empty());
  }
}

TEST(MessageAssembler, HoldsOnlyTheUnfinishedMessageAcrossChunks) {
  // Each chunk ends one KeyUpdate and starts the next, so something is always left over.
  const Bytes key_update = {0x18, 0x00, 0x00, 0x01, 0x00};
  MessageAssembler assembler;
  // Three bytes are less than a header. Every later chunk brings the two bytes that finish this
  // message and the first three of the next.
  assembler.append(ByteView(key_update).first(3));
  std::size_t messages = 0;
  for (int i = 0; i < 1000; ++i) {
    Bytes chunk(key_update.begin() + 3, key_update.end());
    chunk.insert(chunk.end(), key_update.begin(), key_update.begin() + 3);
    assembler.append(chunk);
    for (;;) {
      auto next = assembler.next();
      ASSERT_TRUE(next);
      if (!*next) break;
      EXPECT_EQ((*next)->raw, key_update);
      ++messages;
    }
    // After draining, only the three bytes of the next message are unfinished, and the bound of 10
    // leaves some slack. Were finished messages kept, the 5 bytes from each chunk would soon pass
    // it.
    ASSERT_LE(assembler.held(), 2 * key_update.size()) << "after chunk " << i;
  }
  EXPECT_EQ(messages, 1000u);
  EXPECT_FALSE(assembler.empty());
}

TEST(MessageAssembler, RefusesAnOversizedMessageFromItsHeader) {
  MessageAssembler at_limit;
  // The three length bytes 01 00 00 give 65536, the largest length accepted.
  at_limit.append(Bytes{0x0b, 0x01, 0x00, 0x00});  // exactly 64 KiB: waits for the body
  auto waiting = at_limit.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);

  MessageAssembler over;
  // A length of 65537 is refused from these four bytes alone, so an oversized body need not be
  // buffered first.
  over.append(Bytes{0x0b, 0x01, 0x00, 0x01});
  auto r = over.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, Alert::IllegalParameter);
}

}  // namespace
}  // namespace lumbrake::tls13
