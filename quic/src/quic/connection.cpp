// The Connection handle, and ConnectionCore's creation and connection IDs: a client or server
// ngtcp2 connection with our settings, transport parameters and TLS engine, the connection IDs it
// is reached by (registered with the endpoint as routes), and random data for path challenges.
// The rest of ConnectionCore: connection_callbacks.cpp (ngtcp2's callbacks),
// connection_handshake.cpp (handshake and keys), connection_streams.cpp (streams) and
// connection_write.cpp (packets in and out, the timer, the end of the connection).
#include "quic/connection_internal.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "common/asio.h"
#include "quic/connection_id.h"
#include "quic/crypto_glue.h"
#include "quic/datagram_size.h"
#include "quic/endpoint.h"

namespace lumbrake::quic {
namespace {

using asio::ip::udp;

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

void log_printf(void* /*user_data*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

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

void Connection::set_idle(bool idle) { owner_->core->set_idle(idle); }

const HandshakeInfo& Connection::handshake() const { return owner_->core->handshake_info(); }

namespace {

struct CongestionName {
  CongestionControl congestion;
  std::string_view name;
};
constexpr CongestionName kCongestionNames[] = {
    {CongestionControl::kCubic, "cubic"},
    {CongestionControl::kBbr, "bbr"},
    {CongestionControl::kBbr2, "bbr2"},
};

}  // namespace

std::optional<CongestionControl> congestion_control_named(std::string_view name) {
  for (const CongestionName& entry : kCongestionNames) {
    if (entry.name == name) return entry.congestion;
  }
  return std::nullopt;
}

std::string_view name_of(CongestionControl congestion) {
  for (const CongestionName& entry : kCongestionNames) {
    if (entry.congestion == congestion) return entry.name;
  }
  return "?";
}

const udp::endpoint& Connection::remote_endpoint() const { return owner_->core->remote(); }

asio::any_io_executor Connection::executor() const { return owner_->core->strand(); }

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

// The datagram size for a loopback peer, when the settings set no limit of their own.
std::optional<std::size_t> loopback_datagram(const udp::endpoint& remote,
                                             const TransportSettings& transport) {
  if (transport.max_datagram) return std::nullopt;
  return loopback_datagram_size(remote);
}

// The largest datagram to `remote` that path MTU discovery tries: what the route's interface
// takes, within the settings' limit.
std::size_t largest_datagram(const udp::endpoint& remote, const TransportSettings& transport) {
  const std::size_t route = route_datagram_size(remote).value_or(kNetworkDatagram);
  return std::min(route, transport.max_datagram.value_or(route));
}

}  // namespace

ConnectionCore::ConnectionCore(Key, EndpointCore& endpoint, const udp::endpoint& remote,
                               const TransportSettings& transport)
    : endpoint_(&endpoint),
      strand_(endpoint.connection_strand()),
      local_(endpoint.local()),
      remote_(remote),
      transport_(transport),
      loopback_datagram_(loopback_datagram(remote, transport)),
      path_mtu_(loopback_datagram_
                    ? std::nullopt
                    : std::optional(PathMtuSearch(largest_datagram(remote, transport)))),
      provider_(crypto::make_crypto_provider()),
      idle_since_(static_cast<std::int64_t>(now_ts())),
      changed_(strand_),
      timer_(strand_, asio::steady_timer::time_point::max()) {}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

void ConnectionCore::set_idle(bool idle) {
  if (!idle) {
    idle_since_.store(kBusy, std::memory_order_relaxed);
    return;
  }
  std::int64_t busy = kBusy;  // an idle connection keeps the time it became idle
  idle_since_.compare_exchange_strong(busy, static_cast<std::int64_t>(now_ts()),
                                      std::memory_order_relaxed);
}

std::optional<std::int64_t> ConnectionCore::idle_since() const {
  const std::int64_t since = idle_since_.load(std::memory_order_relaxed);
  if (since == kBusy) return std::nullopt;
  return since;
}

ngtcp2_settings ConnectionCore::make_settings(tls13::Role role) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout =
      to_duration(transport_.handshake_timeout.value_or(transport_.idle_timeout));
  settings.max_window = transport_.max_window;
  settings.max_stream_window = transport_.max_stream_window;
  settings.rand_ctx.native_handle = &provider_;
  switch (transport_.congestion) {
    case CongestionControl::kCubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::kBbr:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::kBbr2:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
  // The server, which sends the bulk, takes a loopback path's size from its first packet (and
  // keeps to the client's max_udp_payload_size); a client there shapes and probes as ngtcp2 does:
  // its own packets are small, and its Initial is not padded to 64 KiB. Elsewhere our path MTU
  // discovery chooses the size of each write (the buffer given to ngtcp2), from the 1,200 bytes
  // of the Initial up to the largest size, which ngtcp2's own discovery would never pass.
  if (role == tls13::Role::Server && loopback_datagram_) {
    settings.max_tx_udp_payload_size = *loopback_datagram_;
    settings.no_tx_udp_payload_size_shaping = 1;  // this size from the first packet on
    settings.no_pmtud = 1;                        // nothing to discover
  } else if (path_mtu_) {
    settings.max_tx_udp_payload_size = path_mtu_->largest();
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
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
  // What we take: a loopback path's size, or what our side of the path takes. A peer that
  // reaches us through a relay on its own machine (its side of the path is loopback, ours is
  // not) so keeps to our interface's sizes.
  params.max_udp_payload_size =
      loopback_datagram_ ? *loopback_datagram_ : std::max(kNetworkDatagram, path_mtu_->largest());
  // DATAGRAM frames (RFC 9221) mark the peer's path MTU probes; we take and ignore them.
  params.max_datagram_frame_size = kMaxDatagramFrame;
  return params;
}

Result<void> ConnectionCore::start_engine(tls13::Role role, tls13::EngineConfig tls) {
  std::array<std::uint8_t, 512> buffer{};
  const auto length =
      ngtcp2_conn_encode_local_transport_params(conn_, buffer.data(), buffer.size());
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
  const ngtcp2_settings settings = core->make_settings(tls13::Role::Client);
  const ngtcp2_transport_params params = core->make_transport_params();
  const ngtcp2_path path = make_path(core->local_, remote);
  const int rv =
      ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                             &connection_callbacks(), &settings, &params, nullptr, core.get());
  if (rv != 0) return library_error("creating the connection", rv);
  auto started = core->start_engine(tls13::Role::Client, std::move(tls));
  if (!started) return std::move(started).error();
  core->add_own_cid(scid);
  asio::co_spawn(core->strand_, core->timer_loop(core), asio::detached);
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_server(
    EndpointCore& endpoint, const udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
    const std::optional<ngtcp2_cid>& original_dcid, tls13::EngineConfig tls,
    const TransportSettings& transport) {
  auto core = std::make_shared<ConnectionCore>(Key{}, endpoint, remote, transport);
  ngtcp2_cid scid{};
  scid.datalen = EndpointCore::kCidLen;
  if (!fill_connection_id(std::span(scid.data, scid.datalen), endpoint.server_id(),
                          core->provider_)) {
    return make_error(QuicError::Kind::Internal, "failed to get random bytes");
  }
  ngtcp2_settings settings = core->make_settings(tls13::Role::Server);
  ngtcp2_transport_params params = core->make_transport_params();
  params.original_dcid = initial.dcid;
  params.initial_scid = scid;  // ngtcp2 0.12 fills this in too late for our early encoding
  if (original_dcid) {
    // After a Retry the client checks both IDs (RFC 9000 section 7.3): its first Destination
    // Connection ID, and the Retry's Source Connection ID, to which this Initial went.
    params.original_dcid = *original_dcid;
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    settings.token = initial.token;  // the address is validated: no amplification limit
    core->handshake_info_.after_retry = true;
  }
  const ngtcp2_path path = make_path(core->local_, remote);
  const int rv =
      ngtcp2_conn_server_new(&core->conn_, &initial.scid, &scid, &path, initial.version,
                             &connection_callbacks(), &settings, &params, nullptr, core.get());
  if (rv != 0) return library_error("creating the connection", rv);
  auto started = core->start_engine(tls13::Role::Server, std::move(tls));
  if (!started) return std::move(started).error();
  core->add_own_cid(scid);
  core->add_own_cid(initial.dcid);  // the client uses it until it learns ours
  asio::co_spawn(core->strand_, core->timer_loop(core), asio::detached);
  return core;
}

// ---------------------------------------------------------------------------------------------
// Connection IDs and path challenges

void ConnectionCore::add_own_cid(const ngtcp2_cid& cid) {
  own_cids_.push_back(cid_key(cid.data, cid.datalen));
  endpoint_->add_route(ByteView(cid.data, cid.datalen), shared_from_this());
}

ConnectionCore::CallbackResult ConnectionCore::fill_random(std::span<std::uint8_t> out) {
  auto filled = provider_.fill_random(out);
  if (!filled) return crypto_error("random source", filled.error());
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_new_connection_id(ngtcp2_cid& cid,
                                                                    std::uint8_t* token,
                                                                    std::size_t cid_len) {
  cid.datalen = cid_len;
  if (auto own =
          fill_connection_id(std::span(cid.data, cid_len), endpoint_->server_id(), provider_);
      !own) {
    return crypto_error("random source", own.error());
  }
  auto filled = fill_random(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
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

}  // namespace lumbrake::quic
