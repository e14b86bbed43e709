// The ngtcp2 side of a connection: the callback table every connection hands to ngtcp2, and the
// trampolines in it that find the ConnectionCore in user_data and forward to its on_* members.
// Packet protection goes straight to crypto_glue. A member's failure becomes an ngtcp2 error
// code here and nowhere else, and no exception crosses into C.
#include "quic/connection_internal.h"

#include <cstdint>
#include <exception>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "quic/crypto_glue.h"

namespace lumbrake::quic {
namespace {

ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

template <typename Body>
int forward(void* user_data, Body&& body) noexcept {
  ConnectionCore& connection = core(user_data);
  try {
    auto result = body(connection);
    if (result) return 0;
    return connection.record_callback_failure(std::move(result).error());
  } catch (const std::exception& e) {
    return connection.record_callback_failure(callback_error(
        make_error(QuicError::Kind::Internal, std::string("callback failed: ") + e.what())));
  }
}

int client_initial(ngtcp2_conn*, void* user_data) {
  return forward(user_data, [](ConnectionCore& c) { return c.on_client_initial(); });
}

int recv_client_initial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* user_data) {
  return forward(user_data, [dcid](ConnectionCore& c) { return c.on_recv_client_initial(*dcid); });
}

int recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t /*offset*/,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_recv_crypto_data(level, ByteView(data, length));
  });
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  return forward(user_data, [](ConnectionCore& c) { return c.on_handshake_completed(); });
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  return forward(user_data, [](ConnectionCore& c) { return c.on_handshake_confirmed(); });
}

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
            const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce,
            std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) noexcept {
  auto sealed = seal_packet(dest, *ctx, plaintext, plaintext_len, ByteView(nonce, nonce_len),
                            ByteView(aad, aad_len));
  return sealed ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
            const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* nonce,
            std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) noexcept {
  auto opened = open_packet(dest, *ctx, ciphertext, ciphertext_len, ByteView(nonce, nonce_len),
                            ByteView(aad, aad_len));
  return opened ? 0 : NGTCP2_ERR_DECRYPT;
}

int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
            const std::uint8_t* sample) noexcept {
  return header_mask(dest, *ctx, sample) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                     std::uint64_t /*offset*/, const std::uint8_t* data, std::size_t length,
                     void* user_data, void* /*stream_user_data*/) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_recv_stream_data(flags, stream_id, ByteView(data, length));
  });
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t length, void* user_data, void* /*stream_user_data*/) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_acked_stream_data(stream_id, offset, length);
  });
}

int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  return forward(user_data, [&](ConnectionCore& c) { return c.on_stream_open(stream_id); });
}

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                 std::uint64_t app_error_code, void* user_data, void* /*stream_user_data*/) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_stream_close(flags, stream_id, app_error_code);
  });
}

int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t /*final_size*/,
                 std::uint64_t app_error_code, void* user_data, void* /*stream_user_data*/) {
  return forward(user_data,
                 [&](ConnectionCore& c) { return c.on_stream_reset(stream_id, app_error_code); });
}

int recv_retry(ngtcp2_conn*, const ngtcp2_pkt_hd* header, void* user_data) {
  return forward(user_data, [header](ConnectionCore& c) { return c.on_recv_retry(*header); });
}

int extend_max_local_streams(ngtcp2_conn*, std::uint64_t /*max_streams*/, void* user_data) {
  return forward(user_data, [](ConnectionCore& c) { return c.on_streams_credit(); });
}

void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* rand_ctx) noexcept {
  // Only non-cryptographic uses (ngtcp2 says so); if the system source fails, fall back.
  const auto* provider = static_cast<const crypto::Provider*>(rand_ctx->native_handle);
  if (provider != nullptr && provider->fill_random(std::span(dest, length))) return;
  std::random_device device;
  for (std::size_t i = 0; i < length; ++i) dest[i] = static_cast<std::uint8_t>(device());
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cid_len,
                          void* user_data) {
  return forward(user_data,
                 [&](ConnectionCore& c) { return c.on_new_connection_id(*cid, token, cid_len); });
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return forward(user_data, [cid](ConnectionCore& c) { return c.on_remove_connection_id(*cid); });
}

int update_key(ngtcp2_conn*, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
               ngtcp2_crypto_aead_ctx* rx_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx,
               std::uint8_t* tx_iv, const std::uint8_t* current_rx, const std::uint8_t* current_tx,
               std::size_t secret_len, void* user_data) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_update_key(rx_secret, tx_secret, *rx_ctx, rx_iv, *tx_ctx, tx_iv,
                           ByteView(current_rx, secret_len), ByteView(current_tx, secret_len));
  });
}

void delete_crypto_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) noexcept {
  delete_packet_key(ctx);
}

void delete_crypto_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) noexcept {
  delete_header_key(ctx);
}

int get_path_challenge_data(ngtcp2_conn*, std::uint8_t* data, void* user_data) {
  return forward(user_data, [data](ConnectionCore& c) { return c.on_path_challenge_data(data); });
}

int ack_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* user_data) {
  return forward(user_data,
                 [dgram_id](ConnectionCore& c) { return c.on_datagram_acked(dgram_id); });
}

int lost_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* user_data) {
  return forward(user_data, [dgram_id](ConnectionCore& c) { return c.on_datagram_lost(dgram_id); });
}

int version_negotiation(ngtcp2_conn*, std::uint32_t version, const ngtcp2_cid* client_dcid,
                        void* user_data) {
  return forward(user_data, [&](ConnectionCore& c) {
    return c.on_version_negotiation(version, *client_dcid);
  });
}

constexpr ngtcp2_callbacks kCallbacks = {
    .client_initial = client_initial,
    .recv_client_initial = recv_client_initial,
    .recv_crypto_data = recv_crypto_data,
    .handshake_completed = handshake_completed,
    .recv_version_negotiation = nullptr,
    .encrypt = encrypt,
    .decrypt = decrypt,
    .hp_mask = hp_mask,
    .recv_stream_data = recv_stream_data,
    .acked_stream_data_offset = acked_stream_data_offset,
    .stream_open = stream_open,
    .stream_close = stream_close,
    .recv_stateless_reset = nullptr,
    .recv_retry = recv_retry,
    .extend_max_local_streams_bidi = extend_max_local_streams,
    .extend_max_local_streams_uni = nullptr,
    .rand = rand,
    .get_new_connection_id = get_new_connection_id,
    .remove_connection_id = remove_connection_id,
    .update_key = update_key,
    .path_validation = nullptr,
    .select_preferred_addr = nullptr,
    .stream_reset = stream_reset,
    .extend_max_remote_streams_bidi = nullptr,
    .extend_max_remote_streams_uni = nullptr,
    .extend_max_stream_data = nullptr,
    .dcid_status = nullptr,
    .handshake_confirmed = handshake_confirmed,
    .recv_new_token = nullptr,
    .delete_crypto_aead_ctx = delete_crypto_aead_ctx,
    .delete_crypto_cipher_ctx = delete_crypto_cipher_ctx,
    .recv_datagram = nullptr,
    .ack_datagram = ack_datagram,
    .lost_datagram = lost_datagram,
    .get_path_challenge_data = get_path_challenge_data,
    .stream_stop_sending = nullptr,
    .version_negotiation = version_negotiation,
    .recv_rx_key = nullptr,
    .recv_tx_key = nullptr,
    .early_data_rejected = nullptr,
};

}  // namespace

const ngtcp2_callbacks& connection_callbacks() { return kCallbacks; }

int ConnectionCore::record_callback_failure(CallbackError failure) {
  const int liberr = failure.liberr;
  if (!callback_failure_) callback_failure_ = std::move(failure);
  return liberr;
}

}  // namespace lumbrake::quic
