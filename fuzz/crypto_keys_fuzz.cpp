// libFuzzer target for the crypto provider's parsers of outside input: private-key documents,
// SubjectPublicKeyInfo of a peer certificate, and protected TLS records. The first byte picks
// the parser; the rest is its input.
#include <cstddef>
#include <cstdint>

#include "crypto/aead/mod.h"
#include "crypto/sign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumbrake::crypto;
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto signer = Ed25519Signer::load(input);
      if (signer.has_value()) (void)(*signer)->sign(input);
      break;
    }
    case 1: {
      const auto key = ed25519_public_key_from_spki(input);
      if (key.has_value())
        (void)kEd25519Verifier.verify(*key, input, input.first(input.size() / 2));
      break;
    }
    default: {
      static const std::uint8_t kKey[32] = {1, 2, 3};
      static const std::uint8_t kIv[12] = {4, 5, 6};
      const auto decrypter = aead_algorithm(AeadKind::ChaCha20Poly1305).make_decrypter(kKey, kIv);
      if (decrypter.has_value()) (void)decrypter->decrypt(input, 0);
      break;
    }
  }
  return 0;
}
