// X25519 (RFC 7748) and Ed25519 (RFC 8032) with the private-key loader: published vectors,
// key documents made by OpenSSL and by hand, and the refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "crypto/kx.h"
#include "crypto/kx_internal.h"
#include "crypto/sign.h"
#include "crypto_test_util.h"

namespace lumbrake::crypto {
namespace {

using namespace testing;  // the helpers of test_util.h

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- X25519 ----

Result<Bytes> x25519(std::string_view scalar_hex, const Bytes& u) {
  const Bytes scalar = from_hex(scalar_hex);
  auto state = x25519_from_scalar(std::span<const std::uint8_t, 32>(scalar.data(), 32));
  if (!state) return std::move(state).error();
  return std::move(*state).complete(u);
}

TEST(X25519, Rfc7748Section52) {
  EXPECT_EQ(
      to_hex(*x25519("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                     from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
      "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(
      to_hex(*x25519("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                     from_hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
      "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST(X25519, Rfc7748Section61) {
  const std::string_view alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string_view bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const Bytes alice_scalar = from_hex(alice);
  const Bytes bob_scalar = from_hex(bob);
  auto a = x25519_from_scalar(std::span<const std::uint8_t, 32>(alice_scalar.data(), 32));
  auto b = x25519_from_scalar(std::span<const std::uint8_t, 32>(bob_scalar.data(), 32));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(to_hex(a->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(b->public_key()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes a_public(a->public_key().begin(), a->public_key().end());
  const Bytes b_public(b->public_key().begin(), b->public_key().end());
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(*std::move(*a).complete(b_public)), shared);
  EXPECT_EQ(to_hex(*std::move(*b).complete(a_public)), shared);
}

TEST(X25519, FreshStatesAgreeAndDiffer) {
  auto a = X25519Ephemeral::start();
  auto b = X25519Ephemeral::start();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->public_key().size(), 32u);
  EXPECT_EQ(&a->group(), &kX25519);
  EXPECT_EQ(kX25519.code_point, 0x001D);
  EXPECT_EQ(kX25519.name, "X25519");
  const Bytes a_public(a->public_key().begin(), a->public_key().end());
  const Bytes b_public(b->public_key().begin(), b->public_key().end());
  EXPECT_NE(a_public, b_public);
  const auto ab = std::move(*a).complete(b_public);
  const auto ba = std::move(*b).complete(a_public);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RefusesKeySharesOfTheWrongLengthOrSmallOrder) {
  const std::string_view scalar =
      "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
  for (const std::size_t len : {0u, 31u, 33u, 64u}) {
    const auto result = x25519(scalar, Bytes(len, 9));
    ASSERT_FALSE(result.has_value()) << len;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidKeyShare);
  }
  // u = 0 and a point of order 8 give the all-zero secret (RFC 7748 section 6.1, RFC 8446 7.4.2).
  for (const std::string_view u :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    const auto result = x25519(scalar, from_hex(u));
    ASSERT_FALSE(result.has_value()) << u;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidKeyShare);
  }
}

// ---- Ed25519, RFC 8032 section 7.1 ----

struct Ed25519Vector {
  const char* name;
  std::string_view seed, public_key, message, signature;
};

const Ed25519Vector kEd25519Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "030"
     "3dca179c138ac17ad9bef1177331a704"},
};

// A PKCS#8 version 1 document (RFC 8410) for an Ed25519 seed, written by hand.
Bytes pkcs8_v1(const Bytes& seed) {
  return concat(from_hex("302e020100300506032b657004220420"), seed);
}

// Version 2 with the public key as [1] IMPLICIT BIT STRING (RFC 5958).
Bytes pkcs8_v2(const Bytes& seed, const Bytes& public_key) {
  return concat(
      concat(concat(from_hex("3051020101300506032b657004220420"), seed), from_hex("812100")),
      public_key);
}

// A SubjectPublicKeyInfo for an Ed25519 key, written by hand.
Bytes spki(const Bytes& public_key) {
  return concat(from_hex("302a300506032b6570032100"), public_key);
}

TEST(Ed25519, SignsAndVerifiesRfc8032Vectors) {
  for (const auto& v : kEd25519Vectors) {
    const auto signer = Ed25519Signer::load(pkcs8_v1(from_hex(v.seed)));
    ASSERT_TRUE(signer.has_value()) << v.name;
    const auto signature = (*signer)->sign(from_hex(v.message));
    ASSERT_TRUE(signature.has_value()) << v.name;
    EXPECT_EQ(to_hex(*signature), clean_hex(v.signature)) << v.name;
    EXPECT_TRUE(kEd25519Verifier.verify(from_hex(v.public_key), from_hex(v.message), *signature)
                    .has_value())
        << v.name;
    const auto from_seed = ed25519_sign(from_hex(v.seed), from_hex(v.message));
    ASSERT_TRUE(from_seed.has_value()) << v.name;
    EXPECT_EQ(to_hex(*from_seed), clean_hex(v.signature)) << v.name;
  }
}

TEST(Ed25519, SigningRefusesASeedOfAnotherLength) {
  const Bytes seed = from_hex(kEd25519Vectors[0].seed);
  const Bytes longer = concat(seed, Bytes{0});
  for (const ByteView wrong : {ByteView(seed).first(31), ByteView(longer)}) {
    const auto signature = ed25519_sign(wrong, from_hex("72"));
    ASSERT_FALSE(signature.has_value()) << wrong.size();
    EXPECT_EQ(signature.error().kind, ErrorKind::InvalidKey);
  }
}

TEST(Ed25519, VerifierRefusesDamagedSignaturesAndWrongLengths) {
  const auto& v = kEd25519Vectors[2];
  const Bytes key = from_hex(v.public_key);
  const Bytes message = from_hex(v.message);
  const Bytes signature = from_hex(v.signature);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    Bytes damaged = signature;
    damaged[i] ^= 0x10;
    const auto result = kEd25519Verifier.verify(key, message, damaged);
    ASSERT_FALSE(result.has_value()) << i;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidSignature);
  }
  EXPECT_FALSE(kEd25519Verifier.verify(key, from_hex("af83"), signature).has_value());
  Bytes other_key = key;
  other_key[0] ^= 1;
  EXPECT_FALSE(kEd25519Verifier.verify(other_key, message, signature).has_value());
  EXPECT_FALSE(kEd25519Verifier.verify(ByteView(key).first(31), message, signature).has_value());
  EXPECT_FALSE(kEd25519Verifier.verify(key, message, ByteView(signature).first(63)).has_value());
  EXPECT_FALSE(kEd25519Verifier.verify(key, message, concat(signature, Bytes{0})).has_value());
}

TEST(Ed25519, VerifierRefusesSNotBelowTheGroupOrder) {
  // S + L gives the same point [S]B, so only the range check refuses it.
  const auto& v = kEd25519Vectors[0];
  Bytes signature = from_hex(v.signature);
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(kEd25519Verifier.verify(from_hex(v.public_key), {}, signature).has_value());
}

// ---- key documents ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bytes der_private_key(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PrivateKey(key, &out);
  Bytes der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

Bytes der_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  Bytes der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

std::string load_error(const Bytes& der) {
  const auto result = Ed25519Signer::load(der);
  if (result.has_value()) return "loaded";
  EXPECT_EQ(result.error().kind, ErrorKind::General);
  return result.error().message;
}

TEST(Ed25519Signer, LoadsAVersion1DocumentMadeByOpenSsl) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  const Bytes der = der_pkcs8(key.get());
  ASSERT_EQ(der.size(), 48u);
  ASSERT_EQ(der[4], 0x00);  // version 1
  const auto signer = Ed25519Signer::load(der);
  ASSERT_TRUE(signer.has_value());
  Bytes public_key(32);
  std::size_t len = public_key.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len), 1);
  const auto signature = (*signer)->sign(as_bytes("certificate verify"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_TRUE(
      kEd25519Verifier.verify(public_key, as_bytes("certificate verify"), *signature).has_value());
}

TEST(Ed25519Signer, LoadsVersion2Documents) {
  // RFC 8410 section 10.3: version 2 with an attribute and the public key.
  const Bytes rfc8410 = from_hex(
      "3072020101300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f4475"
      "5842a01f301d060a2a864886f70d01090914310f0c0d437572646c652043686169727381210019bf44096984cdfe"
      "8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  const Bytes rfc8410_public =
      from_hex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  const auto loaded = Ed25519Signer::load(rfc8410);
  ASSERT_TRUE(loaded.has_value());
  const auto signature = (*loaded)->sign(as_bytes("m"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(kEd25519Verifier.verify(rfc8410_public, as_bytes("m"), *signature).has_value());

  // Built by hand from RFC 8032 TEST 2, implicit [1] and the explicit wrapping some encoders write.
  const auto& v = kEd25519Vectors[1];
  const Bytes seed = from_hex(v.seed);
  const Bytes public_key = from_hex(v.public_key);
  const Bytes explicit_form = concat(
      concat(concat(from_hex("3053020101300506032b657004220420"), seed), from_hex("a123032100")),
      public_key);
  for (const Bytes& der : {pkcs8_v2(seed, public_key), explicit_form}) {
    const auto signer = Ed25519Signer::load(der);
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(to_hex(*(*signer)->sign(from_hex(v.message))), clean_hex(v.signature));
  }

  // A public key that does not belong to the private key.
  Bytes wrong = public_key;
  wrong[5] ^= 1;
  EXPECT_EQ(load_error(pkcs8_v2(seed, wrong)),
            "failed to decrypt private key: inconsistent components");
}

TEST(Ed25519PrivateKey, ReadsSeedAndPublicKeyOfBothVersions) {
  for (const auto& v : kEd25519Vectors) {
    const Bytes seed = from_hex(v.seed);
    for (const Bytes& der : {pkcs8_v1(seed), pkcs8_v2(seed, from_hex(v.public_key))}) {
      const auto key = parse_ed25519_private_key(der);
      ASSERT_TRUE(key.has_value()) << key.error().message;
      EXPECT_EQ(to_hex(key->seed), clean_hex(v.seed));
      EXPECT_EQ(to_hex(key->public_key), clean_hex(v.public_key));
    }
  }
  // The refusals are the loader's.
  const auto refused = parse_ed25519_private_key(from_hex("0001020304"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::General);
  EXPECT_EQ(refused.error().message, "failed to decrypt private key: invalid encoding");
  Bytes short_seed = from_hex(kEd25519Vectors[0].seed);
  short_seed.pop_back();
  EXPECT_FALSE(ed25519_public_key_of_seed(short_seed).has_value());
}

TEST(Ed25519Signer, RefusesPkcs1) {
  PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}), EVP_PKEY_free);
  ASSERT_NE(rsa, nullptr);
  const Bytes pkcs1 = der_private_key(rsa.get());
  ASSERT_GT(pkcs1.size(), 100u);
  EXPECT_EQ(load_error(pkcs1), "ED25519 does not support PKCS#1 key");
  // The same RSA key as PKCS#8 reaches the decoder, which refuses its algorithm.
  EXPECT_EQ(load_error(der_pkcs8(rsa.get())), "failed to decrypt private key: wrong algorithm");
}

TEST(Ed25519Signer, RefusesSec1AndOtherDocuments) {
  PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  ASSERT_NE(ec, nullptr);
  const Bytes sec1 = der_private_key(ec.get());
  ASSERT_GT(sec1.size(), 30u);
  ASSERT_EQ(sec1[5], 0x04);  // ECPrivateKey: version 1, then the key OCTET STRING
  EXPECT_EQ(load_error(sec1), "failed to decrypt private key: wrong algorithm");
  EXPECT_EQ(load_error(der_pkcs8(ec.get())), "failed to decrypt private key: wrong algorithm");

  const Bytes seed = from_hex(kEd25519Vectors[0].seed);
  EXPECT_EQ(load_error({}), "failed to decrypt private key: invalid encoding");
  EXPECT_EQ(load_error(from_hex("0001020304")), "failed to decrypt private key: invalid encoding");
  Bytes version3 = pkcs8_v1(seed);
  version3[4] = 2;
  EXPECT_EQ(load_error(version3), "failed to decrypt private key: unsupported version");
  // Version 1 must not carry a public key.
  Bytes v1_with_public = pkcs8_v2(seed, from_hex(kEd25519Vectors[0].public_key));
  v1_with_public[4] = 0;
  EXPECT_EQ(load_error(v1_with_public), "failed to decrypt private key: invalid encoding");
  // Parameters after id-Ed25519, a short seed, trailing bytes.
  EXPECT_EQ(load_error(concat(from_hex("3030020100300706032b65700500 04220420"), seed)),
            "failed to decrypt private key: invalid encoding");
  EXPECT_EQ(load_error(from_hex("302d020100300506032b657004210420" + std::string(62, '1'))),
            "failed to decrypt private key: invalid encoding");
  EXPECT_EQ(load_error(concat(pkcs8_v1(seed), Bytes{0})),
            "failed to decrypt private key: invalid encoding");

  // Every truncation of a good document is refused.
  const Bytes good = pkcs8_v2(seed, from_hex(kEd25519Vectors[0].public_key));
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(Ed25519Signer::load(ByteView(good).first(len)).has_value()) << len;
  }
}

TEST(Ed25519Signer, ChoosesASignerOnlyWhenEd25519IsOffered) {
  const auto& v = kEd25519Vectors[1];
  const auto key = Ed25519Signer::load(pkcs8_v1(from_hex(v.seed)));
  ASSERT_TRUE(key.has_value());
  const std::array<std::uint16_t, 3> without = {0x0403, 0x0804, 0x0808};
  EXPECT_EQ((*key)->choose_scheme(without), nullptr);
  EXPECT_EQ((*key)->choose_scheme({}), nullptr);
  const std::array<std::uint16_t, 3> with = {0x0403, 0x0807, 0x0804};
  const auto signer = (*key)->choose_scheme(with);
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer.get(), key->get());  // another handle to the same key
  EXPECT_EQ(signer->scheme(), 0x0807);
  EXPECT_EQ(signer->algorithm(), "Ed25519");
  EXPECT_EQ(to_hex(*signer->sign(from_hex(v.message))), clean_hex(v.signature));
}

// ---- the verification table ----

TEST(SignatureVerificationTable, Tls13Check) {
  const SignatureVerificationTable& table = signature_verification_table();
  ASSERT_EQ(table.all.size(), 1u);
  EXPECT_EQ(table.all[0], &kEd25519Verifier);
  ASSERT_EQ(table.mapping.size(), 1u);
  EXPECT_EQ(table.mapping[0].first, kSchemeEd25519);
  EXPECT_EQ(table.mapping[0].second, std::vector<const Ed25519Verifier*>{&kEd25519Verifier});

  const auto& v = kEd25519Vectors[2];
  const Bytes message = from_hex(v.message);
  const Bytes signature = from_hex(v.signature);

  // The SubjectPublicKeyInfo as OpenSSL writes it equals ours.
  const Bytes public_key = from_hex(v.public_key);
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32),
              EVP_PKEY_free);
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key.get(), &out);
  const Bytes openssl_spki(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  EXPECT_EQ(openssl_spki, spki(public_key));
  EXPECT_EQ(to_hex(*ed25519_public_key_from_spki(openssl_spki)), v.public_key);

  EXPECT_TRUE(table.verify_tls13(0x0807, openssl_spki, message, signature).has_value());
  const auto bad = table.verify_tls13(0x0807, openssl_spki, from_hex("af83"), signature);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidSignature);
  for (const std::uint16_t scheme :
       {std::uint16_t{0x0403}, std::uint16_t{0x0804}, std::uint16_t{0x0808}}) {
    const auto unmapped = table.verify_tls13(scheme, openssl_spki, message, signature);
    ASSERT_FALSE(unmapped.has_value());
    EXPECT_EQ(unmapped.error().kind, ErrorKind::InvalidSignature);
  }
  // Not an Ed25519 key: X25519's OID, parameters present, a short key, trailing bytes.
  for (const Bytes& not_ed25519 : std::vector<Bytes>{
           concat(from_hex("302a300506032b656e032100"), public_key),
           concat(from_hex("302c300706032b65700500032100"), public_key),
           concat(from_hex("3029300506032b6570032000"), ByteView(public_key).first(31)),
           concat(spki(public_key), Bytes{0})}) {
    const auto refused = table.verify_tls13(0x0807, not_ed25519, message, signature);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidKey);
  }
}

}  // namespace
}  // namespace lumbrake::crypto
