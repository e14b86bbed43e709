#include "crypto/hash.h"

#include <array>
#include <variant>

#include "crypto/blake3.h"
#include "crypto/ossl.h"

namespace lumbrake::crypto {

constexpr std::array<HashAlgorithm, 3> kHashAlgorithms = {{
    {HashKind::Blake3, 32, 0xE6},
    {HashKind::Sha256, 32, 4},
    {HashKind::Sha384, 48, 5},
}};

// BLAKE3 keeps its own state; the SHA-2 kinds run in an EVP digest context.
struct HashContext::State {
  std::variant<Blake3Hasher, ossl::MdCtx> running;
};

HashContext::HashContext(HashKind kind, std::unique_ptr<State> state)
    : kind_(kind), state_(std::move(state)) {}
HashContext::HashContext(HashContext&&) noexcept = default;
HashContext& HashContext::operator=(HashContext&&) noexcept = default;
HashContext::~HashContext() = default;

std::size_t HashContext::output_len() const { return hash_algorithm(kind_).output_len; }

void HashContext::update(ByteView data) {
  if (auto* b3 = std::get_if<Blake3Hasher>(&state_->running)) {
    b3->update(data);
  } else {
    ossl::require(
        EVP_DigestUpdate(std::get<ossl::MdCtx>(state_->running).get(), data.data(), data.size()),
        "EVP_DigestUpdate");
  }
}

HashContext HashContext::fork() const {
  auto copy = std::make_unique<State>();
  if (const auto* b3 = std::get_if<Blake3Hasher>(&state_->running)) {
    copy->running = *b3;
  } else {
    ossl::MdCtx ctx = ossl::new_md_ctx();
    ossl::require(EVP_MD_CTX_copy_ex(ctx.get(), std::get<ossl::MdCtx>(state_->running).get()),
                  "EVP_MD_CTX_copy_ex");
    copy->running = std::move(ctx);
  }
  return HashContext(kind_, std::move(copy));
}

Bytes HashContext::fork_finish() const { return fork().finish(); }

Bytes HashContext::finish() && {
  Bytes digest(output_len());
  if (const auto* b3 = std::get_if<Blake3Hasher>(&state_->running)) {
    b3->finalize(digest);
  } else {
    ossl::require(
        EVP_DigestFinal_ex(std::get<ossl::MdCtx>(state_->running).get(), digest.data(), nullptr),
        "EVP_DigestFinal_ex");
  }
  state_.reset();
  return digest;
}

Bytes HashAlgorithm::hash(ByteView data) const {
  HashContext ctx = start();
  ctx.update(data);
  return std::move(ctx).finish();
}

HashContext HashAlgorithm::start() const {
  auto state = std::make_unique<HashContext::State>();
  if (kind == HashKind::Blake3) {
    state->running = Blake3Hasher();
  } else {
    ossl::MdCtx ctx = ossl::new_md_ctx();
    ossl::require(EVP_DigestInit_ex(ctx.get(), ossl::sha_md(kind), nullptr), "EVP_DigestInit_ex");
    state->running = std::move(ctx);
  }
  return HashContext(kind, std::move(state));
}

const HashAlgorithm& hash_algorithm(HashKind kind) {
  return kHashAlgorithms[static_cast<std::size_t>(kind)];
}

}  // namespace lumbrake::crypto
