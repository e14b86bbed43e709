// ImpairRelay: a UDP relay between one client and one server on this machine that makes the
// path between them behave like a real network: loss, bursts of loss, duplicates, a rate limit
// with a bounded queue, delay with jitter, reordering, and a change of the relay's upstream port
// in the middle of a run (what a NAT rebinding looks like to the server). Tests run it in-process
// on its own thread; benchmark scripts run it as the impair_relay program (main.cpp).
//
// Addresses. The client sends to the relay's listen address; the relay forwards each datagram to
// the server from an upstream socket of its own, bound to an ephemeral port. What the server
// sends to that port goes back, from the listen address, to the last client address seen (one
// client at a time). Datagrams on the upstream socket from any address but the server's are
// ignored and not counted.
//
// Each direction, up (client to server) and down (server to client), has its own Impairments and
// its own random source, and applies them in this order, as Linux's netem does:
//   1. loss: random loss, and burst loss from a Gilbert-Elliott chain (see Impairments);
//   2. duplication: the copy follows the original through the remaining steps;
//   3. the rate limit: a FIFO of at most `queue_packets` datagrams that leave one after another,
//      each taking size * 8 / rate seconds (size: the UDP payload); a datagram arriving at a full
//      queue is dropped (tail drop);
//   4. the one-way delay plus jitter, uniform in [-jitter, +jitter], never less than zero; a
//      datagram never leaves before one that came before it, so jitter alone does not reorder;
//   5. reordering: a share of the datagrams is held back `reorder_gap` longer than its turn, and
//      the datagrams after it leave at their own times, overtaking it.
// Departure times are computed on arrival (steady_clock); one timer per direction wakes the relay
// at the earliest of them and every datagram whose time has come leaves then, so the release
// keeps pace however short the serialisation time is. Nothing waits on a sleep or a poll.
//
// The relay's own figures, per direction, are in DirectionStats; format_stats() writes them as
// text lines for scripts.
//
// In a test, with the server already listening:
//   RelayOptions options;
//   options.listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
//   options.server = server_endpoint;
//   options.up = parse_impairments("delay=20ms,rate=100mbit,queue=200").value();
//   options.down = options.up;
//   auto relay = ImpairRelay::start(std::move(options));  // the client connects to
//   ... relay->listen_endpoint(); relay->rebind(); relay->stats() ...
//
// Thread safety: start() returns a relay whose work runs on a thread of its own. Its methods may
// be called from any thread, one at a time, and wait for the relay's thread to answer (from
// `on_rebind`, on that thread, they answer at once). stop() and the destructor must not race with
// other calls, nor be called from `on_rebind`. A moved-from relay may only be destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace lumbrake::test_support {

// What one direction does to its datagrams. All zero (the default) forwards them unchanged.
struct Impairments {
  // Random loss: each datagram is lost with this chance, in percent (0 to 100).
  double loss_percent = 0;
  // Burst loss, a Gilbert-Elliott chain of two states that moves once for every datagram. In the
  // good state datagrams pass, and each one moves the chain to the bad state with
  // `burst_enter_percent` (that datagram is then the first one lost). In the bad state every
  // datagram is lost, and each one moves the chain back to good with 1 / `burst_length`, so a
  // burst is `burst_length` datagrams long on average (at least 1). The long-run share lost this
  // way is p / (p + 1 / burst_length), p = burst_enter_percent / 100. A datagram lost both ways
  // counts once. 0 turns burst loss off.
  double burst_enter_percent = 0;
  double burst_length = 1;
  // Each datagram that is not lost is sent twice with this chance, in percent.
  double duplicate_percent = 0;
  // The rate limit, in bits per second; 0: none (and no queue).
  std::uint64_t rate_bits_per_second = 0;
  // The most datagrams the rate limit holds, the one being sent included (at least 1).
  std::size_t queue_packets = 1000;
  // One-way delay added after the rate limit, and its jitter (uniform in [-jitter, +jitter]).
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds jitter{0};
  // The share of datagrams held back, in percent, and how much longer they are held: by default
  // the delay. Reordering needs a delay or a gap.
  double reorder_percent = 0;
  std::optional<std::chrono::nanoseconds> reorder_gap;
  // A link's MTU: datagrams of more than this many bytes (UDP payload) are dropped before
  // anything else happens to them, once the direction has received `max_datagram_from_bytes`
  // bytes (a path whose MTU shrinks in the middle of a run). 0: no limit.
  std::size_t max_datagram = 0;
  std::uint64_t max_datagram_from_bytes = 0;
};

// Whether `impairments` can be applied: percentages within 0 to 100, a burst length of at least
// 1, a queue of at least one datagram under a rate limit, no negative time, and some time to hold
// reordered datagrams back by. The error names the field.
Status check_impairments(const Impairments& impairments);

// Impairments from their text form: a comma-separated list of NAME=VALUE items, each name at most
// once, e.g. "delay=20ms,jitter=1ms,loss=0.5%,burst=4,reorder=1%,duplicate=1%,rate=100mbit,
// queue=1000". The empty text means no impairment.
//   delay, jitter, reorder-gap   a time with its unit: ns, us, ms or s ("20ms", "1.5ms")
//   loss, duplicate, reorder     a percentage, the % sign optional ("0.5%")
//   burst-enter                  burst_enter_percent, a percentage
//   burst                        burst_length. Without burst-enter it makes the loss given by
//                                `loss` come in bursts of this mean length instead, at the same
//                                long-run share: burst_enter_percent is derived from the two and
//                                loss_percent becomes 0 (the share must be at most
//                                burst / (burst + 1)). With burst-enter, loss stays random loss.
//   rate                         bits per second with its unit: bit, kbit, mbit or gbit (powers of
//                                1000; "100mbit", "1.5gbit")
//   queue                        queue_packets, a whole number
//   mtu, mtu-from                max_datagram and max_datagram_from_bytes, whole numbers of bytes
// The result has passed check_impairments(). The error names the item at fault.
Result<Impairments> parse_impairments(std::string_view text);

// A numeric UDP address with its port: "127.0.0.1:4004", "[::1]:0".
Result<asio::ip::udp::endpoint> parse_endpoint(std::string_view text);

struct RelayOptions {
  // The client-facing address; port 0 picks a free port (listen_endpoint() tells which).
  asio::ip::udp::endpoint listen;
  // Where the client's datagrams go.
  asio::ip::udp::endpoint server;
  Impairments up;    // client to server
  Impairments down;  // server to client
  // Seeds the random sources of both directions: the same seed and the same datagrams in the same
  // order give the same losses, duplicates, jitter and reordering.
  std::uint64_t seed = 1;
  // Rebinds once, this long after start().
  std::optional<std::chrono::milliseconds> rebind_after;
  // Rebinds once, right after the datagram with which the bytes forwarded up reach this many.
  std::optional<std::uint64_t> rebind_after_up_bytes;
  // The ports of the upstream sockets in turn: the first one's, then each rebind's. Past the end
  // of the list, and for a 0, the system picks a free port.
  std::vector<std::uint16_t> upstream_ports;
  // Called on the relay's thread after each rebind, whatever asked for it, with the old and the
  // new upstream port.
  std::function<void(std::uint16_t old_port, std::uint16_t new_port)> on_rebind;
};

// Time that datagrams spent in the rate limit: from arrival until their last bit has left, so a
// datagram that finds the link idle spends its own serialisation time there. The median is that
// of a histogram whose buckets are at most 1/256 of their value wide.
struct QueueDelay {
  std::uint64_t samples = 0;  // datagrams that went through the rate limit
  std::chrono::nanoseconds mean{0};
  std::chrono::nanoseconds median{0};
  std::chrono::nanoseconds max{0};
};

// One direction's figures. Every datagram received, and every copy made, is in exactly one of
// too_large, lost, queue_dropped, forwarded_datagrams, send_failed and in_flight:
//   received_datagrams + duplicated == too_large + lost + queue_dropped + forwarded_datagrams
//                                      + send_failed + in_flight
struct DirectionStats {
  std::uint64_t received_datagrams = 0;  // taken in from the sending side
  std::uint64_t received_bytes = 0;
  std::uint64_t largest_datagram = 0;     // bytes of the largest one received
  std::uint64_t forwarded_datagrams = 0;  // sent on to the other side, copies included
  std::uint64_t forwarded_bytes = 0;
  std::uint64_t largest_forwarded = 0;  // bytes of the largest one forwarded
  std::uint64_t too_large = 0;          // dropped for being larger than max_datagram
  std::uint64_t lost = 0;               // dropped by random or burst loss
  std::uint64_t queue_dropped = 0;      // dropped because the rate limit's queue was full
  std::uint64_t duplicated = 0;         // copies made
  std::uint64_t reordered = 0;          // datagrams held back for reordering
  std::uint64_t send_failed = 0;        // refused by the socket, or down with no client seen yet
  std::uint64_t in_flight = 0;          // held by the relay now, waiting for their time
  QueueDelay queue_delay;
};

struct RelayStats {
  DirectionStats up;
  DirectionStats down;
  std::uint64_t rebinds = 0;
  std::uint16_t upstream_port = 0;  // the upstream socket's port now
};

// The stats as text, one "KEY VALUE" line each, in this order, for the direction "up" then
// "down" (times in microseconds with three decimals, all other values whole numbers):
//   <dir>.received_datagrams <dir>.received_bytes <dir>.largest_datagram <dir>.forwarded_datagrams
//   <dir>.forwarded_bytes <dir>.lost <dir>.queue_dropped <dir>.duplicated <dir>.reordered
//   <dir>.send_failed <dir>.in_flight <dir>.queue_samples <dir>.queue_delay_mean_us
//   <dir>.queue_delay_median_us <dir>.queue_delay_max_us <dir>.too_large <dir>.largest_forwarded
// then "rebinds N" and "upstream_port N". E.g. "up.lost 12" and "down.queue_delay_max_us 1.500".
std::string format_stats(const RelayStats& stats);

class ImpairRelay {
 public:
  // Binds the listen and upstream sockets and starts the relay's thread. Fails with the socket's
  // error, or with check_impairments()'s for either direction.
  static Result<ImpairRelay> start(RelayOptions options);

  ImpairRelay(ImpairRelay&& other) noexcept;
  ImpairRelay& operator=(ImpairRelay&& other) noexcept;
  ~ImpairRelay();  // stop()

  // The bound client-facing address.
  asio::ip::udp::endpoint listen_endpoint() const;
  std::uint16_t listen_port() const { return listen_endpoint().port(); }
  // The upstream socket's port now.
  std::uint16_t upstream_port() const;

  // Opens a new upstream socket (on a port other than the old one, since the old one is still
  // open then), closes the old one and sends every datagram from now on from the new one. Replies
  // that reach the old port afterwards are dropped. Returns the new port; on failure the old
  // socket stays in use.
  Result<std::uint16_t> rebind();

  // The figures as they stand now.
  RelayStats stats() const;

  // Stops the thread and closes the sockets; datagrams still held are dropped and stay counted
  // in in_flight. stats() still answers afterwards. Idempotent.
  void stop();

 private:
  class Core;
  explicit ImpairRelay(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace lumbrake::test_support
