// The handshake and its keys: Initial keys from the client's first Destination Connection ID,
// the TLS engine fed with CRYPTO data and its output handed to ngtcp2 (transport parameters,
// traffic secrets turned into packet keys, handshake bytes), the end of the handshake, and key
// updates.
#include "quic/connection_internal.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/asio.h"
#include "quic/crypto_glue.h"
#include "quic/endpoint.h"

namespace lumbrake::quic {
namespace {

tls13::Level to_tls_level(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return tls13::Level::Handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
      return tls13::Level::Application;
    default:
      return tls13::Level::Initial;
  }
}

ngtcp2_crypto_level to_ngtcp2_level(tls13::Level level) {
  switch (level) {
    case tls13::Level::Handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls13::Level::Application:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
    case tls13::Level::Initial:
      break;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake callbacks

ConnectionCore::CallbackResult ConnectionCore::install_initial_keys(const ngtcp2_cid& client_dcid,
                                                                    bool vneg,
                                                                    std::uint32_t version) {
  const crypto::CipherSuite& suite = crypto::kTls13Aes128GcmSha256;  // RFC 9001 section 5.2
  if (!vneg) {
    const ngtcp2_crypto_ctx ctx = make_crypto_ctx(suite);
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &ctx);
  }
  auto secrets = derive_initial_secrets(ByteView(client_dcid.data, client_dcid.datalen));
  if (!secrets) return crypto_error("Initial secrets", secrets.error());
  const bool server = ngtcp2_conn_is_server(conn_) != 0;
  auto rx = DirectionKeys::derive(suite, server ? secrets->client : secrets->server);
  if (!rx) return crypto_error("Initial keys", rx.error());
  auto tx = DirectionKeys::derive(suite, server ? secrets->server : secrets->client);
  if (!tx) return crypto_error("Initial keys", tx.error());
  const int rv = vneg ? ngtcp2_conn_install_vneg_initial_key(
                            conn_, version, rx->packet_ctx(), rx->iv(), rx->header_ctx(),
                            tx->packet_ctx(), tx->iv(), tx->header_ctx(), kQuicIvLen)
                      : ngtcp2_conn_install_initial_key(conn_, rx->packet_ctx(), rx->iv(),
                                                        rx->header_ctx(), tx->packet_ctx(),
                                                        tx->iv(), tx->header_ctx(), kQuicIvLen);
  if (rv != 0) return callback_error(library_error("installing Initial keys", rv));
  rx->release();
  tx->release();
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_client_initial() {
  auto installed = install_initial_keys(*ngtcp2_conn_get_dcid(conn_), false, NGTCP2_PROTO_VER_V1);
  if (!installed) return installed;
  auto retry_ctx = make_retry_packet_ctx();
  if (!retry_ctx) return crypto_error("Retry key", retry_ctx.error());
  const ngtcp2_crypto_aead aead = retry_aead();
  ngtcp2_conn_set_retry_aead(conn_, &aead, &retry_ctx.value());
  auto started = engine_->start();
  if (!started) return tls_failure(started.error());
  return pump_engine();
}

ConnectionCore::CallbackResult ConnectionCore::on_recv_client_initial(const ngtcp2_cid& dcid) {
  return install_initial_keys(dcid, false, NGTCP2_PROTO_VER_V1);
}

ConnectionCore::CallbackResult ConnectionCore::on_recv_retry(const ngtcp2_pkt_hd& header) {
  // The Retry's Source Connection ID is the client's new Destination Connection ID.
  return install_initial_keys(header.scid, false, NGTCP2_PROTO_VER_V1);
}

ConnectionCore::CallbackResult ConnectionCore::on_version_negotiation(
    std::uint32_t version, const ngtcp2_cid& client_dcid) {
  if (version != NGTCP2_PROTO_VER_V1) {
    return callback_error(make_error(QuicError::Kind::Internal, "unsupported QUIC version"));
  }
  return install_initial_keys(client_dcid, true, version);
}

ConnectionCore::CallbackResult ConnectionCore::tls_failure(const tls13::TlsError& error) {
  const auto alert = static_cast<std::uint8_t>(error.alert);
  ngtcp2_conn_set_tls_alert(conn_, alert);
  // The peer learns the alert only: the detail (a parser's text, "client key is not allowed")
  // stays in the local error, and a peer that is not yet authenticated is told no more than
  // the alert says.
  ConnectionClose close{ConnectionClose::Type::Transport, NGTCP2_CRYPTO_ERROR + alert,
                        std::string(tls13::alert_name(error.alert)), false};
  QuicError failure{QuicError::Kind::Closed, "TLS handshake failed: " + error.describe(),
                    std::move(close)};
  return CallbackError{NGTCP2_ERR_CRYPTO, std::move(failure)};
}

ConnectionCore::CallbackResult ConnectionCore::on_recv_crypto_data(ngtcp2_crypto_level level,
                                                                   ByteView data) {
  auto provided = engine_->provide_handshake_data(to_tls_level(level), data);
  if (!provided) return tls_failure(provided.error());
  return pump_engine();
}

// Hands everything the engine produced to ngtcp2: the peer's transport parameters (before any
// key that depends on them), new traffic secrets as packet keys, handshake bytes to send, and
// finally the end of the TLS handshake.
ConnectionCore::CallbackResult ConnectionCore::pump_engine() {
  if (!peer_parameters_set_) {
    if (const Bytes* parameters = engine_->peer_transport_parameters()) {
      const int rv =
          ngtcp2_conn_decode_remote_transport_params(conn_, parameters->data(), parameters->size());
      if (rv != 0) {
        return CallbackError{rv, library_error("the peer's transport parameters", rv)};
      }
      peer_parameters_set_ = true;
      // Path MTU discovery goes no further than the peer takes.
      const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
      if (path_mtu_ && peer != nullptr) path_mtu_->limit(peer->max_udp_payload_size);
    }
  }
  for (const tls13::TrafficSecret& secret : engine_->take_secrets()) {
    auto installed = install_secret(secret);
    if (!installed) return installed;
  }
  for (const tls13::HandshakeData& out : engine_->take_output()) {
    const int rv = ngtcp2_conn_submit_crypto_data(conn_, to_ngtcp2_level(out.level),
                                                  out.data.data(), out.data.size());
    if (rv != 0) return CallbackError{rv, library_error("sending handshake data", rv)};
  }
  if (!told_handshake_complete_ && engine_->handshake_complete()) {
    told_handshake_complete_ = true;
    ngtcp2_conn_handshake_completed(conn_);
  }
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::install_secret(const tls13::TrafficSecret& secret) {
  if (secret.suite == nullptr || secret.level == tls13::Level::Initial) {
    return callback_error(make_error(QuicError::Kind::Internal, "unexpected traffic secret"));
  }
  if (ngtcp2_conn_get_crypto_ctx(conn_)->aead.native_handle == nullptr) {
    const ngtcp2_crypto_ctx ctx = make_crypto_ctx(*secret.suite);
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
  }
  auto keys = DirectionKeys::derive(*secret.suite, secret.secret);
  if (!keys) return crypto_error("packet keys", keys.error());
  const bool read = secret.direction == tls13::Direction::Read;
  int rv = 0;
  if (secret.level == tls13::Level::Handshake) {
    rv = read ? ngtcp2_conn_install_rx_handshake_key(conn_, keys->packet_ctx(), keys->iv(),
                                                     keys->iv_len(), keys->header_ctx())
              : ngtcp2_conn_install_tx_handshake_key(conn_, keys->packet_ctx(), keys->iv(),
                                                     keys->iv_len(), keys->header_ctx());
  } else {
    rv = read ? ngtcp2_conn_install_rx_key(conn_, secret.secret.data(), secret.secret.size(),
                                           keys->packet_ctx(), keys->iv(), keys->iv_len(),
                                           keys->header_ctx())
              : ngtcp2_conn_install_tx_key(conn_, secret.secret.data(), secret.secret.size(),
                                           keys->packet_ctx(), keys->iv(), keys->iv_len(),
                                           keys->header_ctx());
  }
  if (rv != 0) return CallbackError{rv, library_error("installing packet keys", rv)};
  keys->release();
  return {};
}

// A server's handshake is confirmed when it completes; a client's when the server's
// HANDSHAKE_DONE arrives (RFC 9001 section 4.1.2). A client counts as connected only then, so
// that its Finished has reached the server and an immediate close is an application close.
ConnectionCore::CallbackResult ConnectionCore::on_handshake_completed() {
  handshake_info_.alpn = engine_->negotiated_alpn();
  handshake_info_.suite = engine_->negotiated_suite();
  const auto certificates = engine_->peer_certificates();
  handshake_info_.peer_certificates.assign(certificates.begin(), certificates.end());
  if (ngtcp2_conn_is_server(conn_) == 0) {
    handshake_info_.after_retry = ngtcp2_conn_after_retry(conn_) != 0;
    return {};
  }
  if (state_ == State::Handshaking) state_ = State::Established;
  changed_.notify_all();
  endpoint_->on_established(shared_from_this());
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_handshake_confirmed() {
  if (state_ == State::Handshaking) state_ = State::Established;
  changed_.notify_all();
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_update_key(
    std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx& rx_ctx,
    std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx& tx_ctx, std::uint8_t* tx_iv, ByteView current_rx,
    ByteView current_tx) {
  const crypto::CipherSuite& suite = suite_of(*ngtcp2_conn_get_crypto_ctx(conn_));
  auto next_rx = next_traffic_secret(suite, current_rx);
  if (!next_rx) return crypto_error("key update", next_rx.error());
  auto next_tx = next_traffic_secret(suite, current_tx);
  if (!next_tx) return crypto_error("key update", next_tx.error());
  auto rx = DirectionKeys::derive(suite, *next_rx, false);
  if (!rx) return crypto_error("key update", rx.error());
  auto tx = DirectionKeys::derive(suite, *next_tx, false);
  if (!tx) return crypto_error("key update", tx.error());
  std::memcpy(rx_secret, next_rx->data(), next_rx->size());
  std::memcpy(tx_secret, next_tx->data(), next_tx->size());
  std::memcpy(rx_iv, rx->iv(), rx->iv_len());
  std::memcpy(tx_iv, tx->iv(), tx->iv_len());
  rx_ctx = *rx->packet_ctx();
  tx_ctx = *tx->packet_ctx();
  rx->release();
  tx->release();
  OPENSSL_cleanse(next_rx->data(), next_rx->size());
  OPENSSL_cleanse(next_tx->data(), next_tx->size());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Application side

asio::awaitable<Result<void>> ConnectionCore::wait_handshake() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (state_ == State::Established) co_return Result<void>{};
    if (error_) co_return *error_;
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<void>> ConnectionCore::update_keys() {
  if (error_) co_return *error_;
  const int rv = ngtcp2_conn_initiate_key_update(conn_, now_ts());
  if (rv != 0) co_return library_error("key update", rv);
  schedule_flush();
  co_return Result<void>{};
}

}  // namespace lumbrake::quic
