#include "tls13/key_schedule.h"

#include <openssl/crypto.h>

#include "crypto/hkdf.h"

namespace lumbrake::tls13 {

namespace {

void wipe(crypto::Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

KeySchedule::KeySchedule(const crypto::CipherSuite& suite) : suite_(&suite) {
  const crypto::Bytes zeros(hash_len(), 0);
  secret_ = crypto::hkdf_extract(*suite_->mac, std::nullopt, zeros);
}

KeySchedule::~KeySchedule() { wipe(secret_); }

Result<void> KeySchedule::advance(crypto::ByteView ikm) {
  // Derive-Secret(secret, "derived", "") hashes the empty transcript.
  const crypto::Bytes empty_hash = suite_->hash->hash({});
  LB_ASSIGN_OR_RETURN(crypto::Bytes salt, derive_secret("derived", empty_hash));
  crypto::Bytes next = crypto::hkdf_extract(*suite_->mac, crypto::ByteView(salt), ikm);
  wipe(salt);
  wipe(secret_);
  secret_ = std::move(next);
  return {};
}

Result<void> KeySchedule::enter_handshake(crypto::ByteView shared_secret) {
  if (stage_ != Stage::Early) return fail(Alert::InternalError, "key schedule out of order");
  LB_TRY(advance(shared_secret));
  stage_ = Stage::Handshake;
  return {};
}

Result<void> KeySchedule::enter_master() {
  if (stage_ != Stage::Handshake) return fail(Alert::InternalError, "key schedule out of order");
  const crypto::Bytes zeros(hash_len(), 0);
  LB_TRY(advance(zeros));
  stage_ = Stage::Master;
  return {};
}

Result<crypto::Bytes> KeySchedule::derive_secret(std::string_view label,
                                                 crypto::ByteView transcript_hash) const {
  auto out = crypto::hkdf_expand_label(*suite_->mac, secret_, label, transcript_hash, hash_len());
  if (!out) return from_crypto(out.error(), "HKDF");
  return std::move(out).value();
}

Result<crypto::Bytes> KeySchedule::verify_data(crypto::ByteView base_key,
                                               crypto::ByteView transcript_hash) const {
  auto finished_key = crypto::hkdf_expand_label(*suite_->mac, base_key, "finished", {}, hash_len());
  if (!finished_key) return from_crypto(finished_key.error(), "HKDF");
  crypto::Bytes tag = suite_->mac->keyed(*finished_key)->tag(transcript_hash);
  wipe(*finished_key);
  return tag;
}

}  // namespace lumbrake::tls13
