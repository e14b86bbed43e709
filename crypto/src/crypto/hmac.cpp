#include "crypto/hmac.h"

#include <openssl/crypto.h>

#include <array>
#include <optional>
#include <type_traits>

#include "crypto/blake3.h"
#include "crypto/ossl.h"

namespace lumbrake::crypto {

constexpr std::array<MacAlgorithm, 3> kMacAlgorithms = {{
    {HashKind::Blake3, 32},
    {HashKind::Sha256, 32},
    {HashKind::Sha384, 48},
}};

namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;
constexpr std::size_t kMaxBlockLen = 128;

// Wipes the bytes of a BLAKE3 hasher, which hold the key words in keyed mode.
void wipe(Blake3Hasher& hasher) {
  static_assert(std::is_trivially_destructible_v<Blake3Hasher>);
  OPENSSL_cleanse(&hasher, sizeof hasher);
}

// An EVP digest context of `kind` that has absorbed `padded` XOR `pad`.
ossl::MdCtx padded_state(HashKind kind, std::span<const std::uint8_t> padded, std::uint8_t pad) {
  std::array<std::uint8_t, kMaxBlockLen> block{};
  for (std::size_t i = 0; i < padded.size(); ++i) block[i] = padded[i] ^ pad;
  ossl::MdCtx ctx = ossl::new_md_ctx();
  ossl::require(EVP_DigestInit_ex(ctx.get(), ossl::sha_md(kind), nullptr), "EVP_DigestInit_ex");
  ossl::require(EVP_DigestUpdate(ctx.get(), block.data(), padded.size()), "EVP_DigestUpdate");
  OPENSSL_cleanse(block.data(), block.size());
  return ctx;
}

}  // namespace

// Keyed BLAKE3: the keyed, still empty hasher. HMAC: the states after (key XOR ipad) and
// (key XOR opad).
struct KeyedMac::State {
  Blake3Hasher blake3;
  ossl::MdCtx inner;
  ossl::MdCtx outer;

  ~State() { wipe(blake3); }
};

namespace {

// One tag computation: starts from copies of the keyed states, absorbs the message part by
// part, and finishes.
class TagRun {
 public:
  TagRun(HashKind kind, const Blake3Hasher& blake3, const EVP_MD_CTX* inner,
         const EVP_MD_CTX* outer)
      : outer_(outer) {
    if (kind == HashKind::Blake3) {
      blake3_.emplace(blake3);
    } else {
      ctx_ = ossl::new_md_ctx();
      ossl::require(EVP_MD_CTX_copy_ex(ctx_.get(), inner), "EVP_MD_CTX_copy_ex");
    }
  }
  TagRun(const TagRun&) = delete;
  TagRun& operator=(const TagRun&) = delete;
  ~TagRun() {
    if (blake3_) wipe(*blake3_);
  }

  void update(ByteView part) {
    if (blake3_) {
      blake3_->update(part);
    } else {
      ossl::require(EVP_DigestUpdate(ctx_.get(), part.data(), part.size()), "EVP_DigestUpdate");
    }
  }

  Bytes finish() {
    if (blake3_) {
      const auto tag = blake3_->finalize();
      return Bytes(tag.begin(), tag.end());
    }
    Bytes tag(static_cast<std::size_t>(EVP_MD_CTX_get_size(ctx_.get())));
    ossl::require(EVP_DigestFinal_ex(ctx_.get(), tag.data(), nullptr), "EVP_DigestFinal_ex");
    ossl::require(EVP_MD_CTX_copy_ex(ctx_.get(), outer_), "EVP_MD_CTX_copy_ex");
    ossl::require(EVP_DigestUpdate(ctx_.get(), tag.data(), tag.size()), "EVP_DigestUpdate");
    ossl::require(EVP_DigestFinal_ex(ctx_.get(), tag.data(), nullptr), "EVP_DigestFinal_ex");
    return tag;
  }

 private:
  std::optional<Blake3Hasher> blake3_;
  const EVP_MD_CTX* outer_;
  ossl::MdCtx ctx_;
};

}  // namespace

KeyedMac::KeyedMac(HashKind kind, std::unique_ptr<State> state)
    : kind_(kind), state_(std::move(state)) {}
KeyedMac::~KeyedMac() = default;

std::size_t KeyedMac::tag_len() const { return mac_algorithm(kind_).output_len; }

Bytes KeyedMac::tag(std::span<const ByteView> parts) const {
  TagRun run(kind_, state_->blake3, state_->inner.get(), state_->outer.get());
  for (const ByteView part : parts) run.update(part);
  return run.finish();
}

Bytes KeyedMac::tag(ByteView first, std::span<const ByteView> middle, ByteView last) const {
  TagRun run(kind_, state_->blake3, state_->inner.get(), state_->outer.get());
  run.update(first);
  for (const ByteView part : middle) run.update(part);
  run.update(last);
  return run.finish();
}

Bytes KeyedMac::tag(ByteView message) const { return tag(std::span<const ByteView>(&message, 1)); }

std::shared_ptr<const KeyedMac> MacAlgorithm::keyed(ByteView key) const {
  auto state = std::make_unique<KeyedMac::State>();
  if (kind == HashKind::Blake3) {
    // A key over 32 bytes is replaced by its BLAKE3 hash; a shorter one is zero-padded.
    std::array<std::uint8_t, Blake3Hasher::kKeyLen> key32{};
    if (key.size() > key32.size()) {
      key32 = Blake3Hasher::hash(key);
    } else {
      std::copy(key.begin(), key.end(), key32.begin());
    }
    state->blake3 = Blake3Hasher::keyed(key32);
    OPENSSL_cleanse(key32.data(), key32.size());
  } else {
    // RFC 2104: a key longer than the block is hashed first; the pads cover one block.
    const EVP_MD* md = ossl::sha_md(kind);
    const auto block_len = static_cast<std::size_t>(EVP_MD_get_block_size(md));
    std::array<std::uint8_t, kMaxBlockLen> padded{};
    if (key.size() > block_len) {
      ossl::require(EVP_Digest(key.data(), key.size(), padded.data(), nullptr, md, nullptr),
                    "EVP_Digest");
    } else {
      std::copy(key.begin(), key.end(), padded.begin());
    }
    const auto block = std::span<const std::uint8_t>(padded).first(block_len);
    state->inner = padded_state(kind, block, kInnerPad);
    state->outer = padded_state(kind, block, kOuterPad);
    OPENSSL_cleanse(padded.data(), padded.size());
  }
  return std::shared_ptr<const KeyedMac>(new KeyedMac(kind, std::move(state)));
}

const MacAlgorithm& mac_algorithm(HashKind kind) {
  return kMacAlgorithms[static_cast<std::size_t>(kind)];
}

}  // namespace lumbrake::crypto
