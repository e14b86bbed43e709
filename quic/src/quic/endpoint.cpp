#include "quic/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/asio.h"
#include "common/run_on.h"

namespace lumbrake::quic {
namespace {

using asio::ip::udp;

// Reads (each one datagram or, with receive offload, a run of them) in one batch before the
// touched connections write their answers.
constexpr int kReadBatch = 64;
// Socket buffers asked for; the kernel may grant less.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// RFC 9000 section 14.1: a server answers only datagrams of at least this size with a
// Version Negotiation packet, so it never amplifies.
constexpr std::size_t kMinInitialDatagram = 1200;

// Whether `datagram` begins with a long header packet of the Initial type (RFC 9000 section
// 17.2.2: the form bit set, the type bits 00), the only packet that may start a connection.
bool is_initial(ByteView datagram) { return !datagram.empty() && (datagram[0] & 0xb0) == 0x80; }

QuicError io_error(std::string message) {
  return QuicError{QuicError::Kind::Io, std::move(message), std::nullopt};
}

std::string route_key(ByteView cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// What a server counts connections by: an IPv4 address (also in its IPv4-mapped IPv6 form)
// whole, an IPv6 address by its first 64 bits.
std::string address_key(const udp::endpoint& from) {
  const asio::ip::address address = from.address();
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto bytes =
        address.is_v4()
            ? address.to_v4().to_bytes()
            : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

// The strand an endpoint on `executor` runs on: the caller's own when it is one, so that the
// caller's coroutines and the endpoint's work need no hand-over between them; a new one on it
// otherwise. A strand made on the caller's strand would serialise with it all the same, but
// every operation would then go through both strands' queues.
asio::strand<asio::any_io_executor> strand_for(const asio::any_io_executor& executor) {
  if (const auto* strand = executor_as<asio::strand<asio::any_io_executor>>(executor)) {
    return *strand;
  }
  return asio::make_strand(executor);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint handle

struct Endpoint::Owner {
  explicit Owner(std::shared_ptr<EndpointCore> endpoint) : core(std::move(endpoint)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    asio::post(core->strand(), [endpoint = core] { endpoint->release(); });
  }

  const std::shared_ptr<EndpointCore> core;
};

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core)
    : owner_(std::make_shared<Owner>(std::move(core))) {}

Result<Endpoint> Endpoint::client(const asio::any_io_executor& executor,
                                  const udp::endpoint& local) {
  auto core = std::make_shared<EndpointCore>(executor, std::nullopt);
  auto opened = core->open(local);
  if (!opened) return std::move(opened).error();
  core->start();
  return Endpoint(std::move(core));
}

Result<Endpoint> Endpoint::server(const asio::any_io_executor& executor, const udp::endpoint& local,
                                  ServerOptions options) {
  auto core = std::make_shared<EndpointCore>(executor, std::move(options));
  auto opened = core->open(local);
  if (!opened) return std::move(opened).error();
  core->start();
  return Endpoint(std::move(core));
}

asio::awaitable<Result<Connection>> Endpoint::connect(udp::endpoint remote,
                                                      ConnectOptions options) {
  auto core = owner_->core;
  co_return co_await run_on(core->strand(), core->connect(remote, std::move(options)));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto core = owner_->core;
  co_return co_await run_on(core->strand(), core->accept());
}

asio::awaitable<void> Endpoint::wait_idle() {
  auto core = owner_->core;
  co_await run_on(core->strand(), core->wait_idle());
}

asio::awaitable<EndpointStats> Endpoint::stats() {
  auto core = owner_->core;
  co_return co_await run_on(core->strand(), core->stats());
}

EndpointCounters Endpoint::counters() const { return owner_->core->counters(); }

udp::endpoint Endpoint::local_endpoint() const { return owner_->core->local(); }

// ---------------------------------------------------------------------------------------------
// EndpointCore

EndpointCore::EndpointCore(const asio::any_io_executor& executor,
                           std::optional<ServerOptions> server)
    : strand_(strand_for(executor)),
      socket_(strand_),
      server_(std::move(server)),
      provider_(crypto::make_crypto_provider()),
      changed_(strand_) {}

Result<void> EndpointCore::open(const udp::endpoint& local) {
  asio::error_code ec;
  socket_.open(local.protocol(), ec);
  // An IPv6 socket takes IPv4 peers too (as mapped addresses), whatever the system's default.
  if (!ec && local.address().is_v6()) socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return io_error(ec.message());
  asio::error_code ignored;  // larger buffers only help; the kernel may refuse
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  // Receive offload: a run of datagrams in one read. Without it, one datagram a read.
  const int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
  // Datagrams leave whole with Don't Fragment set, whatever the kernel has learnt of the path: a
  // connection finds its path's size itself (path_mtu.h), and a probe too large for the path is
  // lost rather than fragmented. (An IPv6 socket takes both options: its IPv4 peers' packets
  // follow the first.)
  const int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
  if (local.address().is_v6()) {
    const int probe6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
  }
  local_ = socket_.local_endpoint(ec);
  if (ec) return io_error(ec.message());
  if (server_) {
    auto tokens = RetryTokens::create(provider_);
    if (!tokens) return std::move(tokens).error();
    retry_tokens_.emplace(std::move(tokens).value());
  }
  return {};
}

void EndpointCore::start() {
  asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  (void)self;  // keeps the endpoint alive while its socket is open
  // One read takes a single datagram or, with receive offload, a run of datagrams of one size
  // from one sender (the last may be shorter), at most 64 KiB.
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  bool readable = false;  // the last batch stopped before the socket ran dry
  while (socket_.is_open()) {
    if (readable) {
      // Let the strand's other work run between batches.
      co_await asio::post(strand_, asio::use_awaitable);
    } else {
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
      if (ec) continue;
    }
    // Take what has queued up before answering, so replies and ACKs coalesce.
    readable = false;
    for (int i = 0; i < kReadBatch && socket_.is_open(); ++i) {
      const Received received = receive_some(buffer, from);
      if (received.would_block) break;
      if (i + 1 == kReadBatch) readable = true;
      for (std::size_t at = 0; at < received.length; at += received.segment) {
        const std::size_t length = std::min(received.segment, received.length - at);
        handle_datagram(ByteView(buffer.data() + at, length), from);
      }
    }
    hand_over();
  }
}

void EndpointCore::deliver(const std::shared_ptr<ConnectionCore>& connection, ByteView datagram,
                           const udp::endpoint& from) {
  if (connection->strand() == strand_) {
    connection->on_datagram(datagram, from);
    if (std::find(touched_.begin(), touched_.end(), connection) == touched_.end()) {
      touched_.push_back(connection);
    }
    return;
  }
  auto delivery = std::find_if(deliveries_.begin(), deliveries_.end(),
                               [&](const Delivery& d) { return d.connection == connection; });
  if (delivery == deliveries_.end()) {
    deliveries_.push_back(Delivery{connection, {}, {}});
    delivery = std::prev(deliveries_.end());
  }
  delivery->bytes.insert(delivery->bytes.end(), datagram.begin(), datagram.end());
  delivery->datagrams.emplace_back(datagram.size(), from);
}

void EndpointCore::hand_over() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& connection : touched) connection->flush();
  auto deliveries = std::move(deliveries_);
  deliveries_.clear();
  for (Delivery& delivery : deliveries) {
    auto strand = delivery.connection->strand();
    asio::post(strand, [delivery = std::move(delivery)] {
      std::size_t at = 0;
      for (const auto& [length, from] : delivery.datagrams) {
        delivery.connection->on_datagram(ByteView(delivery.bytes.data() + at, length), from);
        at += length;
      }
      delivery.connection->flush();
    });
  }
}

EndpointCore::Received EndpointCore::receive_some(std::vector<std::uint8_t>& buffer,
                                                  udp::endpoint& from) {
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = from.data();
  message.msg_namelen = static_cast<socklen_t>(from.capacity());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t length = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  if (length < 0) {
    // Anything else (an ICMP error reported on the socket) ends this read only.
    return Received{0, 1, errno == EAGAIN || errno == EWOULDBLOCK};
  }
  if ((message.msg_flags & MSG_TRUNC) != 0 || length == 0) return Received{0, 1, false};
  from.resize(message.msg_namelen);
  std::size_t segment = static_cast<std::size_t>(length);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(header), sizeof(size));
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return Received{static_cast<std::size_t>(length), segment, false};
}

void EndpointCore::handle_datagram(ByteView datagram, const udp::endpoint& from) {
  ngtcp2_version_cid ids{};
  const int rv = ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && datagram.size() >= kMinInitialDatagram) {
      send_version_negotiation(ids, from);
    } else {
      count(&EndpointCounters::dropped_malformed);
    }
    return;
  }
  if (rv != 0) {
    count(&EndpointCounters::dropped_malformed);
    return;
  }
  if (auto connection = find_route(ByteView(ids.dcid, ids.dcidlen))) {
    deliver(connection, datagram, from);
    return;
  }
  if (server_ && !released_ && is_initial(datagram)) {
    accept_new(datagram, from);
  } else {
    count(&EndpointCounters::dropped_unknown_connection);
  }
}

std::shared_ptr<ConnectionCore> EndpointCore::find_route(ByteView cid) {
  const MutexLock lock(routes_mutex_);
  auto route = routes_.find(route_key(cid));
  if (route == routes_.end()) return nullptr;
  return route->second;
}

// A client Initial for no connection of ours. With every connection held it is dropped, unless
// the server makes room. From an address that holds its share of connections it is refused.
// Past the pending-handshake threshold, or with every connection held, it gets a Retry; one
// that brings a token back becomes a connection only if the token holds, and with every
// connection held only in the place of an idle one. We send no NEW_TOKEN frames, so every token
// is taken for one of our Retry tokens.
void EndpointCore::accept_new(ByteView datagram, const udp::endpoint& from) {
  const bool full = connections_.size() >= server_->max_connections;
  if (full && !server_->make_room) {
    count(&EndpointCounters::dropped_full);
    return;
  }
  ngtcp2_pkt_hd header{};
  // Our Initial salt and Retry integrity key are those of QUIC version 1.
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0 ||
      header.version != NGTCP2_PROTO_VER_V1) {
    count(&EndpointCounters::dropped_malformed);
    return;
  }
  std::string address = address_key(from);
  if (const auto held = per_address_.find(address);
      held != per_address_.end() && held->second >= server_->max_connections_per_address) {
    refuse(header, from);
    return;
  }
  std::optional<ngtcp2_cid> original_dcid;
  if (header.token.len > 0) {
    auto validated = retry_tokens_->validate(ByteView(header.token.base, header.token.len), from,
                                             header.dcid, RetryTokens::Clock::now());
    if (!validated) {
      refuse_token(header, from);
      return;
    }
    original_dcid = validated.value();
  } else if (full || handshakes_pending() >= server_->retry_after_pending) {
    send_retry(header, from);
    return;
  }
  if (full && !make_room()) {
    refuse(header, from);
    return;
  }
  auto created = ConnectionCore::create_server(*this, from, header, original_dcid, server_->tls,
                                               server_->transport);
  if (!created) return;  // the client's attempt times out; nothing useful to answer
  std::shared_ptr<ConnectionCore> connection = std::move(created).value();
  connections_.push_back(connection);
  count_connections();
  count(&EndpointCounters::handshakes_started);
  handshaking_.push_back(connection);
  ++per_address_[std::move(address)];
  deliver(connection, datagram, from);
}

bool EndpointCore::make_room() {
  std::shared_ptr<ConnectionCore> oldest;
  std::int64_t oldest_since = 0;
  for (const auto& connection : connections_) {
    if (connection->state() != ConnectionCore::State::Established) continue;
    const std::optional<std::int64_t> since = connection->idle_since();
    if (since && (!oldest || *since < oldest_since)) {
      oldest = connection;
      oldest_since = *since;
    }
  }
  if (!oldest) return false;
  oldest->set_idle(false);  // taken: the next client needs another
  asio::post(oldest->strand(),
             [oldest, code = server_->make_room->code, reason = server_->make_room->reason] {
               oldest->close(code, reason);
             });
  count(&EndpointCounters::made_room);
  return true;
}

std::size_t EndpointCore::handshakes_pending() {
  std::erase_if(handshaking_, [](const std::shared_ptr<ConnectionCore>& connection) {
    return connection->state() != ConnectionCore::State::Handshaking;
  });
  return handshaking_.size();
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& initial, const udp::endpoint& to) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLen;
  if (!fill_connection_id(std::span(retry_scid.data, retry_scid.datalen), server_id(), provider_)) {
    return;
  }
  auto token = retry_tokens_->issue(to, initial.dcid, retry_scid, RetryTokens::Clock::now());
  if (!token) return;
  auto packet = write_retry_packet(initial.scid, retry_scid, initial.dcid, *token);
  if (!packet) return;
  send(packet->data(), packet->size(), to);
  count(&EndpointCounters::retries_sent);
}

void EndpointCore::refuse_token(const ngtcp2_pkt_hd& initial, const udp::endpoint& to) {
  count(&EndpointCounters::tokens_refused);
  auto packet = write_initial_close(initial, NGTCP2_INVALID_TOKEN);
  if (packet) send(packet->data(), packet->size(), to);
}

void EndpointCore::refuse(const ngtcp2_pkt_hd& initial, const udp::endpoint& to) {
  count(&EndpointCounters::refused);
  auto packet = write_initial_close(initial, NGTCP2_CONNECTION_REFUSED);
  if (packet) send(packet->data(), packet->size(), to);
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& ids,
                                            const udp::endpoint& to) {
  std::array<std::uint8_t, 256> packet{};
  const std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused_random = 0;
  provider_.fill_random(std::span(&unused_random, 1)).has_value();
  const ngtcp2_ssize length =
      ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused_random, ids.scid,
                                           ids.scidlen, ids.dcid, ids.dcidlen, supported, 1);
  if (length > 0) send(packet.data(), static_cast<std::size_t>(length), to);
}

asio::awaitable<Result<Connection>> EndpointCore::connect(udp::endpoint remote,
                                                          ConnectOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!socket_.is_open()) co_return io_error("the endpoint is closed");
  if (remote.protocol() != local_.protocol() || remote.port() == 0) {
    co_return io_error("invalid remote address: " + remote.address().to_string() + " port " +
                       std::to_string(remote.port()));
  }
  auto created =
      ConnectionCore::create_client(*this, remote, std::move(options.tls), options.transport);
  if (!created) co_return std::move(created).error();
  std::shared_ptr<ConnectionCore> connection = std::move(created).value();
  connections_.push_back(connection);
  count_connections();
  connection->flush();  // the first Initial
  auto handshake = co_await connection->wait_handshake();
  if (!handshake) {
    connection->close(0, "");  // e.g. cancelled: do not leave it running
    co_return std::move(handshake).error();
  }
  co_return Connection(shared_from_this(), std::move(connection));
}

asio::awaitable<Result<Connection>> EndpointCore::accept() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!established_.empty()) {
      auto connection = std::move(established_.front());
      established_.pop_front();
      co_return Connection(shared_from_this(), std::move(connection));
    }
    if (!server_ || !socket_.is_open()) co_return io_error("the endpoint does not accept");
    const bool woken = co_await changed_.wait();
    if (!woken) co_return QuicError{QuicError::Kind::Internal, "operation cancelled", std::nullopt};
  }
}

asio::awaitable<void> EndpointCore::wait_idle() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!connections_.empty()) {
    const bool woken = co_await changed_.wait();
    if (!woken) break;
  }
}

asio::awaitable<EndpointStats> EndpointCore::stats() {
  EndpointStats stats{counters(), handshakes_pending()};
  co_return stats;
}

EndpointCounters EndpointCore::counters() const {
  const MutexLock lock(counters_mutex_);
  return counters_;
}

void EndpointCore::count(std::uint64_t EndpointCounters::*counter) {
  const MutexLock lock(counters_mutex_);
  ++(counters_.*counter);
}

void EndpointCore::count_connections() {
  const MutexLock lock(counters_mutex_);
  counters_.connections = connections_.size();
}

void EndpointCore::release() {
  released_ = true;
  close_socket_if_done();
}

void EndpointCore::close_socket_if_done() {
  if (released_ && connections_.empty() && socket_.is_open()) {
    asio::error_code ignored;
    socket_.close(ignored);
  }
}

asio::strand<asio::any_io_executor> EndpointCore::connection_strand() {
  if (!server_) return strand_;
  return asio::make_strand(strand_.get_inner_executor());
}

void EndpointCore::add_route(ByteView cid, const std::shared_ptr<ConnectionCore>& connection) {
  const MutexLock lock(routes_mutex_);
  routes_[route_key(cid)] = connection;
}

void EndpointCore::remove_route(ByteView cid) {
  const MutexLock lock(routes_mutex_);
  routes_.erase(route_key(cid));
}

void EndpointCore::remove_connection(std::shared_ptr<ConnectionCore> connection) {
  asio::dispatch(strand_, [self = shared_from_this(), connection = std::move(connection)] {
    auto same = [&connection](const std::shared_ptr<ConnectionCore>& c) { return c == connection; };
    std::erase_if(self->established_, same);
    std::erase_if(self->handshaking_, same);
    std::erase_if(self->blocked_, same);
    if (std::erase_if(self->connections_, same) > 0 && self->server_) {
      const auto held = self->per_address_.find(address_key(connection->remote()));
      if (held != self->per_address_.end() && --held->second == 0) self->per_address_.erase(held);
    }
    self->count_connections();
    self->changed_.notify_all();
    self->close_socket_if_done();
  });
}

void EndpointCore::on_established(std::shared_ptr<ConnectionCore> connection) {
  asio::dispatch(strand_, [self = shared_from_this(), connection = std::move(connection)] {
    if (self->released_) return;
    if (self->server_) self->count(&EndpointCounters::handshakes_completed);
    self->established_.push_back(connection);
    self->changed_.notify_all();
  });
}

bool EndpointCore::send(const std::uint8_t* data, std::size_t length, const udp::endpoint& to,
                        std::size_t segment) {
  if (segment == 0 || length <= segment) return send_one(data, length, to);
  if (segmentation_offload_.load(std::memory_order_relaxed)) {
    iovec part{const_cast<std::uint8_t*>(data), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = static_cast<socklen_t>(to.size());
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof(size));
    if (::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT) return true;  // as if lost
    // No offload here: one datagram at a time from now on.
    segmentation_offload_.store(false, std::memory_order_relaxed);
  }
  // Without offload a batch goes out datagram by datagram; should the socket fill up midway,
  // the rest counts as lost rather than being sent twice.
  for (std::size_t at = 0; at < length; at += segment) {
    if (!send_one(data + at, std::min(segment, length - at), to) && at == 0) return false;
  }
  return true;
}

bool EndpointCore::send_one(const std::uint8_t* data, std::size_t length, const udp::endpoint& to) {
  // The system call itself, not the socket object: connections on several threads send at once.
  const ssize_t sent = ::sendto(socket_.native_handle(), data, length, MSG_DONTWAIT, to.data(),
                                static_cast<socklen_t>(to.size()));
  return sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void EndpointCore::wait_writable(std::shared_ptr<ConnectionCore> connection) {
  asio::dispatch(strand_, [self = shared_from_this(), connection = std::move(connection)] {
    auto& blocked = self->blocked_;
    if (std::find(blocked.begin(), blocked.end(), connection) == blocked.end()) {
      blocked.push_back(connection);
    }
    if (self->waiting_writable_) return;
    self->waiting_writable_ = true;
    self->socket_.async_wait(udp::socket::wait_write,
                             asio::bind_executor(self->strand_, [self](asio::error_code) {
                               self->waiting_writable_ = false;
                               auto waiting = std::move(self->blocked_);
                               self->blocked_.clear();
                               for (auto& c : waiting) {
                                 asio::dispatch(c->strand(), [c] { c->on_writable(); });
                               }
                             }));
  });
}

}  // namespace lumbrake::quic
