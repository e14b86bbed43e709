// Endpoint: a local QUIC endpoint on one UDP socket (IPv4 or IPv6, the latter taking IPv4 peers
// too), driven by Asio; as a client it connects, as a server it accepts. EndpointCore: the socket,
// the packet read loop and the routing of datagrams to connections by Destination Connection ID;
// for a server, what becomes of an Initial for no connection (the connection limit, address
// validation with Retry).
//
// An Endpoint handle is shared: copies refer to one endpoint. When the last handle is dropped
// the socket stays open until every connection has finished closing, then it is closed.
//
// Thread safety: handles may be used from any thread. The endpoint's own work (the read loop,
// its lists of connections) runs on the endpoint's strand. A client's connections share that
// strand; a server's each have a strand of their own on the same executor, so that a server
// whose executor has several threads runs its connections in parallel. Each connection is
// confined to its strand; the routing table is the one thing both sides touch, under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/mutex.h"
#include "crypto/provider.h"
#include "quic/connection.h"
#include "quic/connection_id.h"
#include "quic/notifier.h"
#include "quic/quic_error.h"
#include "quic/retry.h"
#include "tls13/engine.h"

namespace lumbrake::quic {

// What a client connection uses: the TLS client configuration (role Client; the transport
// parameters are filled in here) and the transport settings.
struct ConnectOptions {
  tls13::EngineConfig tls;
  TransportSettings transport;
};

// What every accepted connection uses: the TLS server configuration, copied per connection.
struct ServerOptions {
  tls13::EngineConfig tls;
  TransportSettings transport;
  // Connections held at once, handshaking or not, so that a flood of Initials cannot make the
  // endpoint hold unbounded state. With all of them held, an Initial is dropped, unless
  // `make_room` is set: then a client gets a Retry first, and one that comes back with its token
  // takes the place of the connection idle longest (Connection::set_idle), which is closed with
  // make_room's code and reason; with none idle it is refused with CONNECTION_REFUSED.
  std::size_t max_connections = 4096;
  struct MakeRoom {
    std::uint64_t code = 0;
    std::string reason;
  };
  std::optional<MakeRoom> make_room{};
  // Connections held at once from one address, an IPv6 address counted by its /64 prefix (what
  // one host, or one customer of a provider, usually holds); one more is refused with
  // CONNECTION_REFUSED.
  std::size_t max_connections_per_address = 16;
  // Once this many accepted connections are in their handshake, an Initial without a token is
  // answered with a Retry (RFC 9000 section 8.1.2) instead of a connection: only a client that
  // receives at its address and comes back with the token gets one. 0: always send a Retry.
  std::size_t retry_after_pending = 64;
  // This server's ID among the servers behind one load balancer, written into every connection
  // ID it issues (connection_id.h); none: random connection IDs.
  std::optional<std::uint8_t> server_id{};
};

// What an endpoint holds now and has counted since it opened, as it stands at one moment.
struct EndpointCounters {
  std::size_t connections = 0;             // held now, handshaking or not
  std::uint64_t handshakes_started = 0;    // connections accepted from a client's Initial
  std::uint64_t handshakes_completed = 0;  // of those, handshakes that completed
  std::uint64_t retries_sent = 0;          // Retry packets sent
  std::uint64_t tokens_refused = 0;        // Initials whose token failed; none became a connection
  std::uint64_t refused = 0;               // Initials refused: their address holds its share, or
                                           // all connections are held and none is idle
  std::uint64_t made_room = 0;             // idle connections closed to make room for a new one
  // Datagrams dropped unread, by why: a header that does not parse or an Initial that cannot
  // start a connection (malformed); a packet for no connection we hold that cannot start one
  // (unknown_connection: it may belong to another server, or to one that ended); an Initial while
  // every connection is held (full).
  std::uint64_t dropped_malformed = 0;
  std::uint64_t dropped_unknown_connection = 0;
  std::uint64_t dropped_full = 0;
};

// The counters, and the accepted connections still in their handshake.
struct EndpointStats : EndpointCounters {
  std::size_t handshaking = 0;
};

class EndpointCore;

class Endpoint {
 public:
  // A client-only endpoint on a UDP socket bound to `local` (e.g. 0.0.0.0 or :: with port 0).
  // Fails with the socket's error. On an executor that is a strand<any_io_executor> the
  // endpoint runs on that strand itself (so do the server's below).
  static Result<Endpoint> client(const asio::any_io_executor& executor,
                                 const asio::ip::udp::endpoint& local);
  // A server endpoint listening on `local` that accepts connections with `options`.
  static Result<Endpoint> server(const asio::any_io_executor& executor,
                                 const asio::ip::udp::endpoint& local, ServerOptions options);

  // Connects to `remote` and waits for the handshake to complete. Fails with the connection's
  // error: a refused certificate, a close by the peer, the handshake or idle timeout.
  asio::awaitable<Result<Connection>> connect(asio::ip::udp::endpoint remote,
                                              ConnectOptions options);
  // Waits for the next connection whose handshake has completed (server endpoints).
  asio::awaitable<Result<Connection>> accept();
  // Waits until the endpoint has no connection left, i.e. every connection has been closed
  // and, on a server endpoint, its closing or draining period is over.
  asio::awaitable<void> wait_idle();
  // The endpoint's figures as they stand now.
  asio::awaitable<EndpointStats> stats();
  // The counters as they stand now, at once, from any thread.
  EndpointCounters counters() const;

  asio::ip::udp::endpoint local_endpoint() const;

 private:
  struct Owner;  // lets the socket close once idle when the last handle goes
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<Owner> owner_;
};

// The socket and routing state (internal to quic/, strand-confined).
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // Connection IDs we issue are this long.
  static constexpr std::size_t kCidLen = kConnectionIdLength;

  EndpointCore(const asio::any_io_executor& executor, std::optional<ServerOptions> server);

  // Binds the socket and, for a server, draws the Retry token key.
  Result<void> open(const asio::ip::udp::endpoint& local);
  void start();

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  // The strand a new connection runs on: the endpoint's own for a client, a new one on the
  // same executor for a server.
  asio::strand<asio::any_io_executor> connection_strand();
  const asio::ip::udp::endpoint& local() const { return local_; }
  // Whether the endpoint accepts connections; a client endpoint ignores datagrams for
  // connections it does not know (no stateless reset, no version negotiation).
  bool accepts() const { return server_.has_value(); }

  asio::awaitable<Result<Connection>> connect(asio::ip::udp::endpoint remote,
                                              ConnectOptions options);
  asio::awaitable<Result<Connection>> accept();
  asio::awaitable<void> wait_idle();
  asio::awaitable<EndpointStats> stats();
  EndpointCounters counters() const;
  void release();  // the last handle has gone

  // A server's ID for its connection IDs (ServerOptions::server_id); immutable, so any strand
  // may read it.
  std::optional<std::uint8_t> server_id() const {
    return server_ ? server_->server_id : std::nullopt;
  }

  // --- used by connections, from their own strands ---
  void add_route(ByteView cid, const std::shared_ptr<ConnectionCore>& connection);
  void remove_route(ByteView cid);
  // These two run on the endpoint's strand (at once when the caller is on it already).
  void remove_connection(std::shared_ptr<ConnectionCore> connection);
  void on_established(std::shared_ptr<ConnectionCore> connection);
  // Sends one datagram, or with `segment` > 0 a batch of datagrams of `segment` bytes each
  // (the last may be shorter) in one call (UDP generic segmentation offload, or one by one
  // where the kernel has none). False if the socket would block: the caller keeps the bytes
  // and is told through on_writable() when to try again. Other send errors count as loss.
  // Safe from any thread while the connection is held by the endpoint.
  bool send(const std::uint8_t* data, std::size_t length, const asio::ip::udp::endpoint& to,
            std::size_t segment = 0);
  // The most datagrams send() takes in one batch.
  static constexpr std::size_t kMaxBatch = 64;
  // Runs on the endpoint's strand, and on_writable() on the connection's.
  void wait_writable(std::shared_ptr<ConnectionCore> connection);

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  // One read of the socket without waiting: `length` bytes of datagrams of `segment` bytes each
  // (the last may be shorter), none when it would block or failed.
  struct Received {
    std::size_t length = 0;
    std::size_t segment = 1;
    bool would_block = false;
  };
  Received receive_some(std::vector<std::uint8_t>& buffer, asio::ip::udp::endpoint& from);
  void handle_datagram(ByteView datagram, const asio::ip::udp::endpoint& from);
  // Gives `connection` a datagram: at once if it runs on this strand, else with the others of
  // this read batch when hand_over() posts them to its strand.
  void deliver(const std::shared_ptr<ConnectionCore>& connection, ByteView datagram,
               const asio::ip::udp::endpoint& from);
  // After a read batch: the connections on this strand write their answers, the others get
  // their datagrams.
  void hand_over();
  std::shared_ptr<ConnectionCore> find_route(ByteView cid);
  void accept_new(ByteView datagram, const asio::ip::udp::endpoint& from);
  // Closes the connection idle longest, for one more; false when none is idle.
  bool make_room();
  std::size_t handshakes_pending();
  void send_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& to);
  void refuse_token(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& to);
  void refuse(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& to);
  void send_version_negotiation(const ngtcp2_version_cid& ids, const asio::ip::udp::endpoint& to);
  void close_socket_if_done();
  // Adds one to a counter, or sets `connections` to connections_.size(); on the strand.
  void count(std::uint64_t EndpointCounters::*counter);
  void count_connections();
  bool send_one(const std::uint8_t* data, std::size_t length, const asio::ip::udp::endpoint& to);

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  std::optional<ServerOptions> server_;
  std::optional<RetryTokens> retry_tokens_;  // a server's, from open()
  crypto::Provider provider_;                // randomness for Retry connection IDs
  // Changed on the strand, read by counters() from any thread.
  mutable Mutex counters_mutex_;
  EndpointCounters counters_ LB_GUARDED_BY(counters_mutex_);
  bool released_ = false;
  // A server's connections by the key of their address (address_key in endpoint.cpp).
  std::unordered_map<std::string, std::size_t> per_address_;

  Mutex routes_mutex_;  // connections change routes_ from their strands
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes_
      LB_GUARDED_BY(routes_mutex_);
  std::vector<std::shared_ptr<ConnectionCore>> connections_;
  // Accepted connections that were still in their handshake when last counted: the count a
  // flood of Initials drives up stays cheap to take however many connections are established.
  std::vector<std::shared_ptr<ConnectionCore>> handshaking_;
  std::vector<std::shared_ptr<ConnectionCore>> touched_;  // on this strand, to flush after a batch
  // Datagrams of one read batch for a connection on a strand of its own, copied one after
  // another, with each one's length and sender.
  struct Delivery {
    std::shared_ptr<ConnectionCore> connection;
    Bytes bytes;
    std::vector<std::pair<std::size_t, asio::ip::udp::endpoint>> datagrams;
  };
  std::vector<Delivery> deliveries_;
  std::deque<std::shared_ptr<ConnectionCore>> established_;
  Notifier changed_;  // a connection was established or removed

  std::vector<std::shared_ptr<ConnectionCore>> blocked_;  // waiting for the socket to drain
  bool waiting_writable_ = false;
  // Until the kernel refuses it; connections send from their own strands.
  std::atomic<bool> segmentation_offload_{true};
};

}  // namespace lumbrake::quic
