#include "quic/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <utility>

#include "quic/crypto_glue.h"
#include "quic/endpoint.h"
#include "quic/stream_state.h"

namespace lumbrake::quic {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The largest datagram we build; ngtcp2 never asks for more than the path allows.
constexpr std::size_t kMaxDatagram = 65527;
// Stream vectors handed to ngtcp2 per packet.
constexpr std::size_t kMaxVecs = 16;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_addr make_addr(const udp::endpoint& endpoint) {
  ngtcp2_addr addr{};
  addr.addr = const_cast<ngtcp2_sockaddr*>(endpoint.data());
  addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
  return addr;
}

ngtcp2_path make_path(const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local = make_addr(local);
  path.remote = make_addr(remote);
  return path;
}

udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  udp::endpoint endpoint;
  const auto length = std::min<std::size_t>(addr.addrlen, endpoint.capacity());
  std::memcpy(endpoint.data(), addr.addr, length);
  endpoint.resize(length);
  return endpoint;
}

tls13::Level to_tls_level(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: return tls13::Level::Handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: return tls13::Level::Application;
    default: return tls13::Level::Initial;
  }
}

ngtcp2_crypto_level to_ngtcp2_level(tls13::Level level) {
  switch (level) {
    case tls13::Level::Handshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls13::Level::Application: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
    case tls13::Level::Initial: break;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

QuicError make_error(QuicError::Kind kind, std::string message) {
  return QuicError{kind, std::move(message), std::nullopt};
}

QuicError library_error(const std::string& what, int liberr) {
  return make_error(QuicError::Kind::Internal, what + ": " + ngtcp2_strerror(liberr));
}

ConnectionCore::CallbackError callback_error(QuicError error) {
  return ConnectionCore::CallbackError{NGTCP2_ERR_CALLBACK_FAILURE, std::move(error)};
}

ConnectionCore::CallbackError crypto_error(const std::string& what, const crypto::Error& error) {
  return callback_error(make_error(QuicError::Kind::Internal, what + ": " + error.message));
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

QuicError cancelled_error() { return make_error(QuicError::Kind::Internal, "operation cancelled"); }

void log_printf(void* /*user_data*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// --- Trampolines: ngtcp2 calls these; they cast user_data and forward to a member. A failure
// becomes an ngtcp2 error code here and nowhere else, and no exception crosses into C. ---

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
    .ack_datagram = nullptr,
    .lost_datagram = nullptr,
    .get_path_challenge_data = get_path_challenge_data,
    .stream_stop_sending = nullptr,
    .version_negotiation = version_negotiation,
    .recv_rx_key = nullptr,
    .recv_tx_key = nullptr,
    .early_data_rejected = nullptr,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection handle

struct Connection::Owner {
  Owner(std::shared_ptr<EndpointCore> endpoint_core, std::shared_ptr<ConnectionCore> connection)
      : endpoint(std::move(endpoint_core)), core(std::move(connection)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    asio::post(core->strand(), [connection = core] { connection->close(0, ""); });
  }

  const std::shared_ptr<EndpointCore> endpoint;  // outlives the connection's use
  const std::shared_ptr<ConnectionCore> core;
};

Connection::Connection(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<ConnectionCore> core)
    : owner_(std::make_shared<Owner>(std::move(endpoint), std::move(core))) {}

asio::awaitable<Result<BidiStream>> Connection::open_bi() {
  auto owner = owner_;
  co_return co_await owner->core->run(owner->core->open_bi());
}

asio::awaitable<Result<BidiStream>> Connection::accept_bi() {
  auto owner = owner_;
  co_return co_await owner->core->run(owner->core->accept_bi());
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(owner_->core->strand(),
             [core = owner_->core, code, text = std::string(reason)]() mutable {
               core->close(code, std::move(text));
             });
}

asio::awaitable<QuicError> Connection::closed() {
  auto owner = owner_;
  co_return co_await owner->core->run(owner->core->wait_closed());
}

asio::awaitable<Result<void>> Connection::update_keys() {
  auto owner = owner_;
  co_return co_await owner->core->run(owner->core->update_keys());
}

const HandshakeInfo& Connection::handshake() const { return owner_->core->handshake_info(); }

const udp::endpoint& Connection::remote_endpoint() const { return owner_->core->remote(); }

// ---------------------------------------------------------------------------------------------
// Creation

ConnectionCore::ConnectionCore(Key, EndpointCore& endpoint, const udp::endpoint& remote,
                               const TransportSettings& transport)
    : endpoint_(&endpoint),
      strand_(endpoint.strand()),
      local_(endpoint.local()),
      remote_(remote),
      transport_(transport),
      provider_(crypto::make_crypto_provider()),
      changed_(strand_),
      timer_(strand_, asio::steady_timer::time_point::max()),
      send_buffer_(kMaxDatagram) {}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

ngtcp2_settings ConnectionCore::make_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout =
      to_duration(transport_.handshake_timeout.value_or(transport_.idle_timeout));
  settings.max_window = transport_.max_window;
  settings.max_stream_window = transport_.max_stream_window;
  settings.rand_ctx.native_handle = &provider_;
  if (transport_.log_to_stderr) settings.log_printf = log_printf;
  return settings;
}

ngtcp2_transport_params ConnectionCore::make_transport_params() const {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = transport_.initial_max_data;
  params.initial_max_stream_data_bidi_local = transport_.initial_max_stream_data;
  params.initial_max_stream_data_bidi_remote = transport_.initial_max_stream_data;
  params.initial_max_stream_data_uni =
      transport_.max_incoming_uni_streams > 0 ? transport_.initial_max_stream_data : 0;
  params.initial_max_streams_bidi = transport_.max_incoming_bidi_streams;
  params.initial_max_streams_uni = transport_.max_incoming_uni_streams;
  params.max_idle_timeout = to_duration(transport_.idle_timeout);
  return params;
}

Result<void> ConnectionCore::start_engine(tls13::Role role, tls13::EngineConfig tls) {
  std::array<std::uint8_t, 512> buffer{};
  const auto length = ngtcp2_conn_encode_local_transport_params(conn_, buffer.data(), buffer.size());
  if (length < 0) return library_error("encoding transport parameters", static_cast<int>(length));
  tls.transport_parameters.assign(buffer.begin(), buffer.begin() + length);
  auto engine = tls13::Engine::create(role, std::move(tls));
  if (!engine) {
    return make_error(QuicError::Kind::Internal,
                      "TLS configuration refused: " + engine.error().describe());
  }
  engine_.emplace(std::move(engine).value());
  return {};
}

void ConnectionCore::add_own_cid(const ngtcp2_cid& cid) {
  own_cids_.push_back(cid_key(cid.data, cid.datalen));
  endpoint_->add_route(ByteView(cid.data, cid.datalen), shared_from_this());
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_client(
    EndpointCore& endpoint, const udp::endpoint& remote, tls13::EngineConfig tls,
    const TransportSettings& transport) {
  // Initial packets always use AES-128-GCM with HKDF-SHA256 (RFC 9001 section 5.2).
  const auto& suites = tls.provider.cipher_suites;
  if (std::find(suites.begin(), suites.end(), &crypto::kTls13Aes128GcmSha256) == suites.end()) {
    return make_error(QuicError::Kind::Internal, "no initial cipher suite found");
  }
  auto core = std::make_shared<ConnectionCore>(Key{}, endpoint, remote, transport);
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = EndpointCore::kCidLen;
  scid.datalen = EndpointCore::kCidLen;
  if (!core->provider_.fill_random(std::span(dcid.data, dcid.datalen)) ||
      !core->provider_.fill_random(std::span(scid.data, scid.datalen))) {
    return make_error(QuicError::Kind::Internal, "failed to get random bytes");
  }
  const ngtcp2_settings settings = core->make_settings();
  const ngtcp2_transport_params params = core->make_transport_params();
  const ngtcp2_path path = make_path(core->local_, remote);
  const int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &kCallbacks, &settings, &params, nullptr, core.get());
  if (rv != 0) return library_error("creating the connection", rv);
  auto started = core->start_engine(tls13::Role::Client, std::move(tls));
  if (!started) return std::move(started).error();
  core->add_own_cid(scid);
  asio::co_spawn(core->strand_, core->timer_loop(core), asio::detached);
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_server(
    EndpointCore& endpoint, const udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
    tls13::EngineConfig tls, const TransportSettings& transport) {
  auto core = std::make_shared<ConnectionCore>(Key{}, endpoint, remote, transport);
  ngtcp2_cid scid{};
  scid.datalen = EndpointCore::kCidLen;
  if (!core->provider_.fill_random(std::span(scid.data, scid.datalen))) {
    return make_error(QuicError::Kind::Internal, "failed to get random bytes");
  }
  const ngtcp2_settings settings = core->make_settings();
  ngtcp2_transport_params params = core->make_transport_params();
  params.original_dcid = initial.dcid;
  params.initial_scid = scid;  // ngtcp2 0.12 fills this in too late for our early encoding
  const ngtcp2_path path = make_path(core->local_, remote);
  const int rv = ngtcp2_conn_server_new(&core->conn_, &initial.scid, &scid, &path, initial.version,
                                        &kCallbacks, &settings, &params, nullptr, core.get());
  if (rv != 0) return library_error("creating the connection", rv);
  auto started = core->start_engine(tls13::Role::Server, std::move(tls));
  if (!started) return std::move(started).error();
  core->add_own_cid(scid);
  core->add_own_cid(initial.dcid);  // the client uses it until it learns ours
  asio::co_spawn(core->strand_, core->timer_loop(core), asio::detached);
  return core;
}

// ---------------------------------------------------------------------------------------------
// Handshake callbacks

int ConnectionCore::record_callback_failure(CallbackError failure) {
  const int liberr = failure.liberr;
  if (!callback_failure_) callback_failure_ = std::move(failure);
  return liberr;
}

ConnectionCore::CallbackResult ConnectionCore::fill_random(std::span<std::uint8_t> out) {
  auto filled = provider_.fill_random(out);
  if (!filled) return crypto_error("random source", filled.error());
  return {};
}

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
  const int rv =
      vneg ? ngtcp2_conn_install_vneg_initial_key(conn_, version, rx->packet_ctx(), rx->iv(),
                                                  rx->header_ctx(), tx->packet_ctx(), tx->iv(),
                                                  tx->header_ctx(), kQuicIvLen)
           : ngtcp2_conn_install_initial_key(conn_, rx->packet_ctx(), rx->iv(), rx->header_ctx(),
                                             tx->packet_ctx(), tx->iv(), tx->header_ctx(),
                                             kQuicIvLen);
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
  ConnectionClose close{ConnectionClose::Type::Transport, NGTCP2_CRYPTO_ERROR + alert,
                        error.message, false};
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
  if (ngtcp2_conn_is_server(conn_) == 0) return {};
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

ConnectionCore::CallbackResult ConnectionCore::on_new_connection_id(ngtcp2_cid& cid,
                                                                    std::uint8_t* token,
                                                                    std::size_t cid_len) {
  cid.datalen = cid_len;
  auto filled = fill_random(std::span(cid.data, cid_len));
  if (!filled) return filled;
  filled = fill_random(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  if (!filled) return filled;
  add_own_cid(cid);
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_remove_connection_id(const ngtcp2_cid& cid) {
  const std::string key = cid_key(cid.data, cid.datalen);
  std::erase(own_cids_, key);
  endpoint_->remove_route(ByteView(cid.data, cid.datalen));
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_path_challenge_data(std::uint8_t* data) {
  return fill_random(std::span(data, NGTCP2_PATH_CHALLENGE_DATALEN));
}

// ---------------------------------------------------------------------------------------------
// Stream callbacks

std::shared_ptr<StreamState> ConnectionCore::find_stream(std::int64_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

std::shared_ptr<StreamState> ConnectionCore::add_stream(std::int64_t stream_id) {
  auto stream = std::make_shared<StreamState>(stream_id, strand_);
  streams_.emplace(stream_id, stream);
  return stream;
}

BidiStream ConnectionCore::make_bidi(std::shared_ptr<StreamState> stream) {
  return BidiStream{SendStream(shared_from_this(), stream), RecvStream(shared_from_this(), stream)};
}

ConnectionCore::CallbackResult ConnectionCore::on_recv_stream_data(std::uint32_t flags,
                                                                   std::int64_t stream_id,
                                                                   ByteView data) {
  auto stream = find_stream(stream_id);
  if (!stream) stream = add_stream(stream_id);
  stream->on_received(data, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_acked_stream_data(std::int64_t stream_id,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t length) {
  if (auto stream = find_stream(stream_id)) stream->on_acked(offset, length);
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_stream_open(std::int64_t stream_id) {
  auto stream = add_stream(stream_id);
  if (ngtcp2_is_bidi_stream(stream_id) != 0) {
    incoming_.push_back(std::move(stream));
    changed_.notify_all();
  }
  return {};
}

// Whether or not the peer gave an application error code (the flags), a half that had not ended
// cleanly ends with the close; fail() leaves a half that had.
ConnectionCore::CallbackResult ConnectionCore::on_stream_close(std::uint32_t /*flags*/,
                                                               std::int64_t stream_id,
                                                               std::uint64_t app_error_code) {
  auto stream = find_stream(stream_id);
  if (!stream) return {};
  streams_.erase(stream_id);
  stream->fail(make_error(QuicError::Kind::Stream,
                          "stream closed with error code " + std::to_string(app_error_code)));
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_stream_reset(std::int64_t stream_id,
                                                               std::uint64_t app_error_code) {
  if (auto stream = find_stream(stream_id)) {
    stream->on_reset(make_error(QuicError::Kind::Stream, "stream reset by peer with error code " +
                                                             std::to_string(app_error_code)));
  }
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_streams_credit() {
  changed_.notify_all();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Packets in and out

void ConnectionCore::on_datagram(ByteView datagram, const udp::endpoint& from) {
  switch (state_) {
    case State::Closing:
      // RFC 9000 section 10.2.1: answer what still arrives with our CONNECTION_CLOSE.
      if (!close_packet_.empty()) endpoint_->send(close_packet_.data(), close_packet_.size(), from);
      return;
    case State::Draining:
    case State::Closed:
      return;
    case State::Handshaking:
    case State::Established:
      break;
  }
  const ngtcp2_path path = make_path(local_, from);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, datagram.data(), datagram.size(),
                                      now_ts());
  if (rv != 0) handle_error(rv);
}

void ConnectionCore::flush() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  write_loop();
  arm_timer();
}

void ConnectionCore::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool ConnectionCore::send_datagrams(const std::uint8_t* data, std::size_t length,
                                    const udp::endpoint& to, std::size_t segment) {
  if (endpoint_->send(data, length, to, segment)) return true;
  blocked_packet_.assign(data, data + length);
  blocked_to_ = to;
  blocked_segment_ = segment;
  endpoint_->wait_writable(shared_from_this());
  return false;
}

void ConnectionCore::on_writable() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (!blocked_packet_.empty()) {
    if (!endpoint_->send(blocked_packet_.data(), blocked_packet_.size(), blocked_to_,
                         blocked_segment_)) {
      endpoint_->wait_writable(shared_from_this());
      return;
    }
    blocked_packet_.clear();
  }
  flush();
}

// Writes packets until ngtcp2 has nothing more, congestion control or pacing says stop, or the
// socket would block. Stream data goes first-come by stream id; a stream that flow control
// blocks is skipped for the rest of this pass. Datagrams of one size to one address collect in
// a batch that leaves in one send (a shorter datagram closes the batch).
void ConnectionCore::write_loop() {
  if (!blocked_packet_.empty()) return;
  const std::size_t max_udp =
      std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxDatagram);
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, EndpointCore::kMaxBatch);
  batch_.resize(max_packets * max_udp);
  for (auto& entry : streams_) entry.second->clear_flow_blocked();

  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = now_ts();
  std::array<ngtcp2_vec, kMaxVecs> vecs{};

  std::size_t batched = 0;  // bytes of whole datagrams waiting in batch_
  std::size_t segment = 0;  // their size
  udp::endpoint batch_to;
  std::size_t packets = 0;
  bool blocked = false;
  while (packets < max_packets && !blocked) {
    StreamState* stream = nullptr;
    for (auto& entry : streams_) {
      if (entry.second->ready_to_send()) {
        stream = entry.second.get();
        break;
      }
    }
    std::int64_t stream_id = -1;
    StreamState::Unsent offered;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream != nullptr) {
      stream_id = stream->id();
      offered = stream->unsent(vecs);
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (offered.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    std::uint8_t* out = batch_.data() + batched;
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_, &storage.path, &info, out, max_udp, &accepted, flags, stream_id, vecs.data(),
        offered.vec_count, ts);
    if (stream != nullptr && accepted >= 0) {
      stream->mark_sent(static_cast<std::size_t>(accepted), offered);
    }
    if (written < 0) {
      switch (written) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          stream->mark_flow_blocked();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          stream->on_send_refused(
              make_error(QuicError::Kind::Stream, "stream closed for sending by the peer"));
          continue;
        default:
          handle_error(static_cast<int>(written));
          return;
      }
    }
    if (written == 0) break;
    ++packets;
    const auto size = static_cast<std::size_t>(written);
    const udp::endpoint to =
        storage.path.remote.addrlen > 0 ? to_endpoint(storage.path.remote) : remote_;
    if (batched > 0 && to != batch_to) {
      // Another address: the batch so far leaves first (should the socket refuse it, this
      // datagram is dropped and ngtcp2 declares it lost).
      if (!send_datagrams(batch_.data(), batched, batch_to, segment)) break;
      std::memmove(batch_.data(), out, size);
      batched = 0;
    }
    if (batched == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    if (size < segment) {  // a shorter datagram can only end a batch
      blocked = !send_datagrams(batch_.data(), batched, batch_to, segment);
      batched = 0;
    }
  }
  if (!blocked && batched > 0) send_datagrams(batch_.data(), batched, batch_to, segment);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// ---------------------------------------------------------------------------------------------
// Timer

void ConnectionCore::arm_timer() {
  if (state_ == State::Closed) return;
  const ngtcp2_tstamp expiry = (state_ == State::Closing || state_ == State::Draining)
                                   ? period_end_
                                   : ngtcp2_conn_get_expiry(conn_);
  // A later expiry needs no re-arming: an early wake-up finds nothing due and re-arms then.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
}

asio::awaitable<void> ConnectionCore::timer_loop(std::shared_ptr<ConnectionCore> self) {
  (void)self;  // keeps this connection alive while the loop runs
  while (state_ != State::Closed) {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state_ == State::Closed) break;
    if (ec) continue;  // re-armed earlier
    armed_expiry_ = UINT64_MAX;
    on_timer();
  }
}

void ConnectionCore::on_timer() {
  const ngtcp2_tstamp ts = now_ts();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (ts >= period_end_) {
      terminate(error_.value_or(make_error(QuicError::Kind::Internal, "connection closed")));
    } else {
      arm_timer();
    }
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// Ending

ngtcp2_tstamp ConnectionCore::closing_period_end() const {
  return now_ts() + 3 * ngtcp2_conn_get_pto(conn_);  // RFC 9000 section 10.2
}

void ConnectionCore::set_error(QuicError error) {
  if (!error_) error_ = std::move(error);
  for (auto& entry : streams_) entry.second->fail(*error_);
  streams_.clear();
  incoming_.clear();
  changed_.notify_all();
}

void ConnectionCore::handle_error(int liberr) {
  std::optional<CallbackError> failure = std::exchange(callback_failure_, std::nullopt);
  std::optional<QuicError> known;
  if (failure && failure->error) known = std::move(failure->error);

  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      start_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(make_error(QuicError::Kind::TimedOut,
                           "timed out: nothing heard from the peer within the idle timeout"));
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(known.value_or(library_error("connection dropped", liberr)));
      return;
    default:
      break;
  }

  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string reason;
  QuicError error;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    if (known && known->close) reason = known->close->reason;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_),
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    error = known.value_or(library_error("TLS handshake failed", liberr));
  } else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = make_error(QuicError::Kind::TimedOut,
                       "timed out: the handshake did not complete within the handshake timeout");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = known.value_or(library_error("connection failed", liberr));
  }
  start_closing(ccerr, std::move(error));
}

void ConnectionCore::start_closing(const ngtcp2_connection_close_error& ccerr, QuicError error) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written =
      ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, send_buffer_.data(),
                                         send_buffer_.size(), &ccerr, now_ts());
  if (written <= 0) {  // nothing can be sent (no keys yet): leave at once
    terminate(std::move(error));
    return;
  }
  close_packet_.assign(send_buffer_.begin(), send_buffer_.begin() + written);
  blocked_packet_.clear();
  state_ = State::Closing;
  period_end_ = closing_period_end();
  set_error(std::move(error));
  endpoint_->send(close_packet_.data(), close_packet_.size(), remote_);
  arm_timer();
}

void ConnectionCore::start_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  ConnectionClose close;
  close.type = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                   ? ConnectionClose::Type::Application
                   : ConnectionClose::Type::Transport;
  close.code = ccerr.error_code;
  if (ccerr.reason != nullptr) {
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  close.by_peer = true;
  state_ = State::Draining;
  period_end_ = closing_period_end();
  set_error(closed_error(std::move(close)));
  arm_timer();
}

void ConnectionCore::terminate(QuicError error) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  set_error(std::move(error));
  timer_.cancel();
  for (const std::string& cid : own_cids_) {
    endpoint_->remove_route(ByteView(reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size()));
  }
  own_cids_.clear();
  EndpointCore* endpoint = std::exchange(endpoint_, nullptr);
  endpoint->remove_connection(this);  // may drop the endpoint's reference to us: do it last
}

// ---------------------------------------------------------------------------------------------
// Application operations (on the strand)

asio::awaitable<Result<void>> ConnectionCore::wait_handshake() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (state_ == State::Established) co_return Result<void>{};
    if (error_) co_return *error_;
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<BidiStream>> ConnectionCore::open_bi() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (error_) co_return *error_;
    if (state_ == State::Established) {
      std::int64_t stream_id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr);
      if (rv == 0) co_return make_bidi(add_stream(stream_id));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return library_error("opening a stream", rv);
    }
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<BidiStream>> ConnectionCore::accept_bi() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!incoming_.empty()) {
      auto stream = std::move(incoming_.front());
      incoming_.pop_front();
      co_return make_bidi(std::move(stream));
    }
    if (error_) co_return *error_;
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ConnectionClose close{ConnectionClose::Type::Application, code, reason, false};
  start_closing(ccerr, closed_error(std::move(close)));
}

asio::awaitable<QuicError> ConnectionCore::wait_closed() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!error_) {
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
  co_return *error_;
}

asio::awaitable<Result<void>> ConnectionCore::update_keys() {
  if (error_) co_return *error_;
  const int rv = ngtcp2_conn_initiate_key_update(conn_, now_ts());
  if (rv != 0) co_return library_error("key update", rv);
  schedule_flush();
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> ConnectionCore::stream_write(
    std::shared_ptr<StreamState> stream, ByteView data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    if (stream->send_error()) co_return *stream->send_error();
    if (stream->finish_requested()) {
      co_return make_error(QuicError::Kind::Stream, "write after the stream was finished");
    }
    const std::size_t taken = stream->buffer_for_send(data);
    if (taken > 0) {
      schedule_flush();
      co_return taken;
    }
    const bool woken = co_await stream->wait_change();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<void>> ConnectionCore::stream_finish(std::shared_ptr<StreamState> stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (stream->request_finish()) schedule_flush();
  for (;;) {
    if (stream->all_acked()) co_return Result<void>{};
    if (stream->send_error()) co_return *stream->send_error();
    const bool woken = co_await stream->wait_change();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<std::size_t>> ConnectionCore::stream_read(
    std::shared_ptr<StreamState> stream, std::span<std::uint8_t> out) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (stream->buffered() > 0) {
      const std::size_t taken = stream->take_received(out);
      if (state_ == State::Handshaking || state_ == State::Established) {
        // Give the consumed bytes back to the peer as stream and connection credit.
        ngtcp2_conn_extend_max_stream_offset(conn_, stream->id(), taken);
        ngtcp2_conn_extend_max_offset(conn_, taken);
        schedule_flush();
      }
      co_return taken;
    }
    if (stream->fin_received()) co_return std::size_t{0};
    if (stream->recv_error()) co_return *stream->recv_error();
    const bool woken = co_await stream->wait_change();
    if (!woken) co_return cancelled_error();
  }
}

}  // namespace lumbrake::quic
