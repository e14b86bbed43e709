// The impairment relay driven with plain UDP sockets on loopback: a client socket, the relay in
// front of a server socket, datagrams numbered so that losses, copies and order show. Times are
// checked as lower bounds only; every random choice comes from a fixed seed. The program is run
// as a script runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "impair_relay/impair_relay.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace lumbrake::test_support {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The reader thread stamps `at` once recvfrom has returned, so a slow reader can only make a
// measured delay longer. A lower-bound check on it therefore cannot fail because of scheduling.
struct Datagram {
  Bytes bytes;
  std::uint16_t from_port = 0;
  Clock::time_point at;
};

// A UDP socket on 127.0.0.1 whose own thread collects every datagram that reaches it, so that
// its receive buffer never overflows whatever the test thread is doing.
class Peer {
 public:
  // Port 0 lets the system pick a free port. The bind happens here in the initialiser, so port()
  // and endpoint() have their final values as soon as the object exists.
  Peer() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // 4 << 20 is 4,194,304 bytes.
    const int bytes = 4 << 20;
    const int fd = socket_.native_handle();
    // SO_RCVBUFFORCE may go above the system's receive buffer limit but needs CAP_NET_ADMIN.
    // Without that privilege the plain option is tried, which the kernel caps at its limit; its
    // result is ignored because a smaller buffer is still usable.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // An eventfd can sit in the same poll() call as the socket, which lets the destructor end a
    // wait that has no timeout.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error("eventfd failed");
    // The thread starts last, when the socket and the eventfd are both ready and every member that
    // read() uses has been constructed.
    reader_ = std::thread([this] { read(); });
  }
  // The reader thread holds `this`, so the object must stay at one address. Deleting the copies
  // also suppresses the implicit moves.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    const std::uint64_t one = 1;
    // An eventfd takes writes of 8 bytes. If this one failed, the reader would stay in poll() and
    // join() would hang the test run, so the process aborts instead. The descriptor is closed
    // after the join, when the reader no longer polls it.
    if (::write(wake_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::abort();
    reader_.join();
    ::close(wake_);
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // Uses the raw descriptor, which the kernel allows while the reader thread is receiving on the
  // same socket. It can therefore be called from the test thread without a lock.
  void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const udp::endpoint to(asio::ip::address_v4::loopback(), port);
    const ssize_t sent = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), 0, to.data(),
                                  static_cast<socklen_t>(to.size()));
    // A datagram that failed to leave would later look like a loss in the relay, so it stops the
    // test here.
    if (sent != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("sendto failed");
  }

  // Everything received so far, once there are at least `count` datagrams or `timeout` has
  // passed.
  std::vector<Datagram> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    // `count` is the total since construction or the last clear(), not a number of new arrivals. A
    // timeout is not an error: the result is just shorter, and it can also be longer than `count`,
    // so callers check its size.
    arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    return received_;
  }

  // A copy taken under the lock without waiting, for checks where the datagrams of interest are
  // already known to have arrived.
  std::vector<Datagram> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Restarts the count that wait_for() compares with, so that later waits can again start from 1.
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  // Body of the reader thread: sleeps until the socket or the eventfd is readable, then empties
  // the socket before it sleeps again. It runs until the destructor writes to the eventfd.
  void read() {
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so recvfrom never cuts a datagram
    // short.
    Bytes buffer(65536);
    pollfd fds[2] = {{socket_.native_handle(), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      // The wake-up is looked at before the socket, so shutdown does not wait for datagrams that
      // are still queued.
      if (fds[1].revents != 0) return;
      for (;;) {
        udp::endpoint from;
        // recvfrom uses `length` both as input and output: it must hold the room available before
        // each call and holds the address's real size afterwards. That is why it is set afresh in
        // every round.
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(),
                                     MSG_DONTWAIT, from.data(), &length);
        // With MSG_DONTWAIT an empty socket gives an error instead of blocking, which leads back
        // to poll(). A result of 0 is an empty datagram and is recorded like the others.
        if (n < 0) break;
        from.resize(length);
        // Copied and stamped before the lock is taken, so that a test thread holding the mutex
        // does not push the arrival time back.
        Datagram datagram{Bytes(buffer.begin(), buffer.begin() + n), from.port(), Clock::now()};
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(datagram));
        arrived_.notify_all();
      }
    }
  }

  // Declared before the socket because the socket refers to it: it has to be constructed first and
  // destroyed last. It is not run, as all traffic goes through plain system calls.
  asio::io_context io_;
  udp::socket socket_;
  int wake_ = -1;
  // Guards received_, which the reader thread fills while the test thread reads or clears it. It
  // is mutable, like the condition variable, so that the const readers can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Datagram> received_;
  std::thread reader_;
};

// Up is from the client to the server, Down from the server to the client.
enum class Way { Up, Down };

// Returns a reference into `stats`. Where the argument is a temporary, the reference ends with the
// full expression, so callers either read one field at once or copy the whole DirectionStats.
const DirectionStats& of(const RelayStats& stats, Way way) {
  return way == Way::Up ? stats.up : stats.down;
}

// A server socket, a relay in front of it and a client socket.
class Path {
 public:
  // Whatever `options` says about the listening address and the server is overwritten; callers set
  // only the rest. The server socket is already bound at this point, because members are
  // constructed before the body runs.
  explicit Path(RelayOptions options) {
    options.listen = udp::endpoint(asio::ip::address_v4::loopback(), 0);
    options.server = server.endpoint();
    auto started = ImpairRelay::start(std::move(options));
    // A constructor cannot hand back the error, so it becomes an exception that fails the test
    // with the relay's own message.
    if (!started) throw std::runtime_error(started.error().to_string());
    relay_.emplace(std::move(started).value());
  }

  ImpairRelay& relay() { return *relay_; }

  // Client to relay (up), or server to the relay's upstream port (down).
  void send(Way way, std::span<const std::uint8_t> bytes) {
    // Both ports are asked for at each send. After a rebind, a datagram sent down thus goes to the
    // new upstream port without the caller doing anything.
    if (way == Way::Up) {
      client.send_to(relay_->listen_port(), bytes);
    } else {
      server.send_to(relay_->upstream_port(), bytes);
    }
  }
  // The socket at the far end of `way`, where datagrams sent with send(way, ...) come out.
  Peer& receiver(Way way) { return way == Way::Up ? server : client; }

  // One datagram up, so that the relay knows where the client is; the server forgets it.
  void introduce() {
    // Needed before a test sends down first, as the relay passes replies to the last client
    // address it has seen. The hello stays in the relay's up counters even though the server
    // forgets it, so tests that call this do not compare exact up counts.
    const Bytes hello{'h', 'i'};
    client.send_to(relay_->listen_port(), hello);
    if (server.wait_for(1).size() != 1) throw std::runtime_error("the hello did not arrive");
    server.clear();
  }

  // Declared before relay_, so both sockets exist before the relay starts and are destroyed after
  // it.
  Peer server;
  Peer client;

 private:
  // Empty until start() has succeeded in the constructor's body.
  std::optional<ImpairRelay> relay_;
};

// Impairs one direction and leaves the other at its defaults, so that what a test sees can be put
// down to `way` alone.
RelayOptions impaired(Way way, const Impairments& impairments, std::uint64_t seed = 1) {
  RelayOptions options;
  (way == Way::Up ? options.up : options.down) = impairments;
  options.seed = seed;
  return options;
}

// `size` bytes that start with `number` (4 bytes, little-endian) and go on with a pattern of it.
Bytes numbered(std::uint32_t number, std::size_t size) {
  // Never shorter than the number itself, so number_of() can read each datagram built here. A
  // `size` below 4 gives 4 bytes.
  Bytes out(std::max<std::size_t>(size, 4));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // For example numbered(258, 6) gives 2, 1, 0, 0 for the number and then 66, 67: 258 * 31 + 4
    // is 8002, which is 66 modulo 256. The pattern ties the content to the number, so mixed-up
    // payloads show when whole datagrams are compared.
    out[i] = i < 4 ? static_cast<std::uint8_t>(number >> (8 * i))
                   : static_cast<std::uint8_t>(number * 31 + i);
  }
  return out;
}

std::uint32_t number_of(const Datagram& datagram) {
  std::uint32_t n = 0;
  // at() throws if the datagram has fewer than 4 bytes, as the two-byte hello does. The byte is
  // widened to 32 unsigned bits first, because shifting a promoted int by 24 could reach its sign
  // bit.
  for (std::size_t i = 0; i < 4; ++i) n |= std::uint32_t{datagram.bytes.at(i)} << (8 * i);
  return n;
}

// Keeps the order of arrival, which the tests on order and on gaps rely on.
std::vector<std::uint32_t> numbers(const std::vector<Datagram>& datagrams) {
  std::vector<std::uint32_t> out;
  for (const Datagram& datagram : datagrams) out.push_back(number_of(datagram));
  return out;
}

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = 10s) {
  // Polls once a millisecond, for states that offer nothing to wait on, such as the relay's
  // counters or a log file. The condition is evaluated before the deadline is looked at, so it is
  // tried at least once even with a timeout of zero.
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sends datagrams 0 .. count-1 of `size` bytes in groups of 32, each group once the relay has
// taken in the one before, so that no socket buffer on the way overflows: every loss is the
// relay's.
void send_numbered(Path& path, Way way, std::uint32_t count, std::size_t size = 200) {
  // The relay's counters run from its start, so progress is measured from their value now. This
  // lets the function follow earlier traffic.
  const std::uint64_t before = of(path.relay().stats(), way).received_datagrams;
  for (std::uint32_t n = 0; n < count; ++n) {
    path.send(way, numbered(n, size));
    // The second test covers a last group that is not full: with 300 datagrams, nine groups of 32
    // end at number 287 and the remaining 12 are waited for at number 299.
    if ((n + 1) % 32 == 0 || n + 1 == count) {
      // Waits for reception, not forwarding, so a delay, a queue or a loss in the relay does not
      // slow the sending. Later groups can thus overtake datagrams that are being held back.
      const bool taken = wait_until(
          [&] { return of(path.relay().stats(), way).received_datagrams >= before + n + 1; });
      if (!taken) throw std::runtime_error("the relay did not take the datagrams in");
    }
  }
}

// Waits until the relay holds nothing in `way` and the receiver has what it forwarded.
std::vector<Datagram> settle(Path& path, Way way) {
  // Works only once the relay has taken in everything sent: in_flight is also 0 before the first
  // datagram gets there. send_numbered() ensures this, and tests that send by themselves wait for
  // received_datagrams first. The check is an EXPECT because ASSERT needs a function that returns
  // void.
  EXPECT_TRUE(wait_until([&] { return of(path.relay().stats(), way).in_flight == 0; }));
  // Copied after the wait, when the forwarded count for the datagrams taken in is final.
  const DirectionStats stats = of(path.relay().stats(), way);
  // The relay counts from its start but the receiver from its last clear(). Settling Up after
  // introduce() would therefore wait out the timeout for one datagram too many.
  return path.receiver(way).wait_for(static_cast<std::size_t>(stats.forwarded_datagrams));
}

// Every datagram received, and every copy, is accounted for once.
void expect_accounted(const DirectionStats& s) {
  // The left side is what entered, the right side each way it can end. With every one of 1000
  // datagrams duplicated, 1000 + 1000 has to equal 2000 forwarded when nothing is dropped or still
  // held.
  EXPECT_EQ(
      s.received_datagrams + s.duplicated,
      s.too_large + s.lost + s.queue_dropped + s.forwarded_datagrams + s.send_failed + s.in_flight);
}

// Datagrams received after one with a higher number.
std::size_t late_count(const std::vector<std::uint32_t>& order) {
  // Compares each number with the highest one so far. In 0, 3, 1, 2, 4 both 1 and 2 come after 3,
  // so the result is 2; the 3 that went ahead is not counted.
  std::size_t late = 0;
  std::uint32_t highest = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && order[i] < highest) ++late;
    highest = std::max(highest, order[i]);
  }
  return late;
}

// ---------------------------------------------------------------------------------------------
// Forwarding

TEST(ForwardingTest, CarriesDatagramsBothWaysWithTheRelayAsEachSidesPeer) {
  Path path({});
  // The smallest size is 4 because numbered() makes nothing shorter. The largest is 65535 less 20
  // bytes of IP header and 8 of UDP header.
  const std::vector<std::size_t> sizes = {4, 1200, 65507};  // 65507: IPv4's largest payload
  for (std::uint32_t i = 0; i < sizes.size(); ++i)
    path.client.send_to(path.relay().listen_port(), numbered(i, sizes[i]));
  const auto at_server = path.server.wait_for(sizes.size());
  ASSERT_EQ(at_server.size(), sizes.size());
  const std::uint16_t upstream = path.relay().upstream_port();
  // The server must see the relay's own upstream socket, which is neither the client's nor the one
  // the relay listens on.
  EXPECT_NE(upstream, path.client.port());
  EXPECT_NE(upstream, path.relay().listen_port());
  // Compared by index, so this checks the order as well as the content.
  for (std::uint32_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(at_server[i].bytes, numbered(i, sizes[i]));
    EXPECT_EQ(at_server[i].from_port, upstream);
  }

  // Numbers from 100 up keep the replies distinct from what went up, so an echo of the client's
  // own datagrams would not pass.
  for (std::uint32_t i = 0; i < sizes.size(); ++i)
    path.server.send_to(upstream, numbered(100 + i, sizes[i]));
  const auto at_client = path.client.wait_for(sizes.size());
  ASSERT_EQ(at_client.size(), sizes.size());
  for (std::uint32_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(at_client[i].bytes, numbered(100 + i, sizes[i]));
    // The client gets its replies from the port it sent to, as it would from a real server.
    EXPECT_EQ(at_client[i].from_port, path.relay().listen_port());
  }

  const RelayStats stats = path.relay().stats();
  const std::uint64_t bytes = 4 + 1200 + 65507;
  // The same three sizes went each way, so one set of figures fits both directions.
  for (const DirectionStats& s : {stats.up, stats.down}) {
    EXPECT_EQ(s.received_datagrams, 3u);
    EXPECT_EQ(s.forwarded_datagrams, 3u);
    EXPECT_EQ(s.received_bytes, bytes);
    EXPECT_EQ(s.largest_datagram, 65507u);
    EXPECT_EQ(s.largest_forwarded, 65507u);
    EXPECT_EQ(s.forwarded_bytes, bytes);
    EXPECT_EQ(s.lost + s.queue_dropped + s.duplicated + s.reordered + s.send_failed, 0u);
    EXPECT_EQ(s.queue_delay.samples, 0u);  // no rate limit, no queue
  }
  EXPECT_EQ(stats.rebinds, 0u);
  EXPECT_EQ(stats.upstream_port, upstream);
}

TEST(ForwardingTest, RepliesGoToTheLastClientAddressSeen) {
  Path path({});
  path.introduce();
  Peer second;
  // This moves the relay's idea of the client from path.client to `second`; the hello before it
  // had set the first address.
  second.send_to(path.relay().listen_port(), numbered(1, 10));
  ASSERT_EQ(path.server.wait_for(1).size(), 1u);
  path.server.send_to(path.relay().upstream_port(), numbered(2, 10));
  const auto at_second = second.wait_for(1);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(number_of(at_second[0]), 2u);
  // Needs no wait: the single reply has already turned up at the second client.
  EXPECT_TRUE(path.client.received().empty());
}

TEST(ForwardingTest, RepliesFromAnotherAddressThanTheServerAreIgnored) {
  Path path({});
  path.introduce();
  Peer stranger;
  // Sent before the server's reply and to the same upstream socket. Once number 2 has come out at
  // the client, number 1 has been dealt with too, so its absence is proven without a sleep.
  stranger.send_to(path.relay().upstream_port(), numbered(1, 10));
  path.server.send_to(path.relay().upstream_port(), numbered(2, 10));
  const auto at_client = path.client.wait_for(1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(number_of(at_client[0]), 2u);
  // The stranger's datagram is not even counted as received; the 1 is the server's reply.
  EXPECT_EQ(path.relay().stats().down.received_datagrams, 1u);
}

// ---------------------------------------------------------------------------------------------
// Delay and jitter

struct DelayCase {
  std::string name;
  Impairments up;
  Impairments down;
  Clock::duration least_up;  // the least one-way time each way
  Clock::duration least_down;
  std::size_t size = 100;
};
void PrintTo(const DelayCase& c, std::ostream* out) { *out << c.name; }

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, AddsAtLeastTheConfiguredOneWayTime) {
  const DelayCase& c = GetParam();
  RelayOptions options;
  options.up = c.up;
  options.down = c.down;
  Path path(options);
  // One datagram is under way at a time, so each round measures the path itself and not a wait
  // behind earlier traffic. The up leg comes first, which also tells the relay where the client is
  // before anything goes down.
  for (std::uint32_t round = 0; round < 3; ++round) {
    // Taken before the send, so the measured time covers at least the whole way through the relay.
    const auto sent_up = Clock::now();
    path.client.send_to(path.relay().listen_port(), numbered(round, c.size));
    // The peers are not cleared between rounds, so round r waits for a total of r + 1 and looks at
    // the last one.
    const auto at_server = path.server.wait_for(round + 1);
    ASSERT_EQ(at_server.size(), round + 1);
    EXPECT_GE(at_server.back().at - sent_up, c.least_up) << "round " << round;

    const auto sent_down = Clock::now();
    path.server.send_to(path.relay().upstream_port(), numbered(round, c.size));
    const auto at_client = path.client.wait_for(round + 1);
    ASSERT_EQ(at_client.size(), round + 1);
    EXPECT_GE(at_client.back().at - sent_down, c.least_down) << "round " << round;
  }
}

// The impairments of a text form that must be right.
Impairments parsed(std::string_view text) {
  // Throws instead of returning the error, because it is called while the lists of test parameters
  // are being built, where no assertion could report it.
  auto impairments = parse_impairments(text);
  if (!impairments) throw std::runtime_error(impairments.error().to_string());
  return *impairments;
}

Impairments delayed(std::chrono::nanoseconds delay, std::chrono::nanoseconds jitter = {}) {
  Impairments out;
  out.delay = delay;
  out.jitter = jitter;
  return out;
}

// The default queue of 1000 is larger than any burst a test sends through it, so drops need a
// smaller `queue`.
Impairments rate_limited(std::uint64_t bits_per_second, std::size_t queue = 1000) {
  Impairments out;
  out.rate_bits_per_second = bits_per_second;
  out.queue_packets = queue;
  return out;
}

// Jitter may also shorten the delay, so 30 ms with 20 ms of jitter promises no more than 30 - 20 =
// 10 ms. A way without impairments has a bound of 0 ms, which any time meets.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayTest,
    ::testing::Values(
        DelayCase{"UpOnly", delayed(40ms), {}, 40ms, 0ms},
        DelayCase{"DownOnly", {}, delayed(40ms), 0ms, 40ms},
        DelayCase{"BothWithJitter", delayed(30ms, 20ms), delayed(30ms, 20ms), 10ms, 10ms},
        // 1250 bytes at 1 Mbit/s take 10 ms to serialise, before the delay.
        DelayCase{"RateThenDelay", parsed("rate=1mbit,delay=10ms"), {}, 20ms, 0ms, 1250}),
    [](const auto& param_info) { return param_info.param.name; });

// With 9 ms of jitter on a 10 ms delay, one datagram can draw a much shorter delay than the one
// before it. The relay must still send them in order and must not count any as reordered.
TEST(JitterTest, DoesNotReorderWithoutReordering) {
  Path path(impaired(Way::Up, delayed(10ms, 9ms)));
  send_numbered(path, Way::Up, 300);
  const auto received = settle(path, Way::Up);
  std::vector<std::uint32_t> expected(300);
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(numbers(received), expected);
  EXPECT_EQ(path.relay().stats().up.reordered, 0u);
}

TEST(JitterTest, SpreadsTheDelayUpward) {
  // Spaced further apart than the jitter's range, so that no datagram waits for the one before.
  Path path(impaired(Way::Up, delayed(10ms, 8ms)));
  // Keeps the longest time of 20 sends. The relay's seed is the fixed default of impaired(), and
  // one delay of at least 14 ms is enough to show that jitter adds to the 10 ms.
  Clock::duration longest{};
  for (std::uint32_t i = 0; i < 20; ++i) {
    const auto sent = Clock::now();
    path.client.send_to(path.relay().listen_port(), numbered(i, 50));
    const auto received = path.server.wait_for(i + 1);
    ASSERT_EQ(received.size(), i + 1);
    longest = std::max(longest, received.back().at - sent);
    std::this_thread::sleep_for(20ms);
  }
  // Without jitter every datagram would take the delay and a little more.
  EXPECT_GE(longest, 14ms);
}

// ---------------------------------------------------------------------------------------------
// Loss

struct LossCase {
  std::string name;
  Way way;
  Impairments impairments;
  std::uint32_t count;
  double least_share;  // of the datagrams lost
  double most_share;
  // The bounds of the mean length of the runs of lost datagrams, where there are runs to measure.
  std::optional<std::pair<double, double>> run_length;
};
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LossTest : public ::testing::TestWithParam<LossCase> {};

// Runs one direction with loss, then checks three views of it against each other: the relay's
// counters, the number of datagrams received, and the gaps in their numbers.
TEST_P(LossTest, LosesTheExpectedShareInRunsOfTheExpectedLength) {
  const LossCase& c = GetParam();
  Path path(impaired(c.way, c.impairments, 7));
  // Without a hello the relay would have no client to send the server's datagrams to.
  if (c.way == Way::Down) path.introduce();
  send_numbered(path, c.way, c.count);
  const auto received = settle(path, c.way);
  const DirectionStats stats = of(path.relay().stats(), c.way);

  ASSERT_EQ(stats.received_datagrams, c.count);
  expect_accounted(stats);
  const double share = static_cast<double>(stats.lost) / c.count;
  EXPECT_GE(share, c.least_share);
  EXPECT_LE(share, c.most_share);
  ASSERT_EQ(received.size(), stats.forwarded_datagrams);
  EXPECT_EQ(received.size() + stats.lost, c.count);

  // What arrives is in order; the gaps are the losses.
  const auto got = numbers(received);
  // The gap count below depends on this order: `n - next` is unsigned and would wrap round if a
  // number came late or twice.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  std::size_t runs = 0;
  std::size_t lost = 0;
  // `next` is the number expected if nothing is missing. Of 10 datagrams, 0, 1, 4, 5, 9 arriving
  // gives a gap of 2 at number 4 and of 3 at number 9: 5 lost in 2 runs, a mean of 2.5.
  std::uint32_t next = 0;
  for (std::uint32_t n : got) {
    if (n > next) ++runs;
    lost += n - next;
    next = n + 1;
  }
  // Losses at the end have no later datagram to reveal them. When everything is lost the loop does
  // not run at all, and this counts one run of all `count` datagrams.
  if (next < c.count) ++runs;
  lost += c.count - next;
  EXPECT_EQ(lost, stats.lost);
  if (c.run_length) {
    ASSERT_GT(runs, 0u);
    const double mean_run = static_cast<double>(lost) / static_cast<double>(runs);
    EXPECT_GE(mean_run, c.run_length->first);
    EXPECT_LE(mean_run, c.run_length->second);
  }
}

// Each datagram is lost independently with this chance.
Impairments random_loss(double percent) {
  Impairments out;
  out.loss_percent = percent;
  return out;
}

// `enter_percent` is the chance per datagram that a burst begins and `length` the mean number lost
// in one. loss_percent keeps its default.
Impairments burst_loss(double enter_percent, double length) {
  Impairments out;
  out.burst_enter_percent = enter_percent;
  out.burst_length = length;
  return out;
}

// The bounds are wide around the expected values. Random loss of 10% means about 300 of 3000, with
// 210 to 390 allowed, and a mean run of 1 / 0.9, about 1.1. The 5% in bursts of 5 makes only some
// 30 runs, which scatter more, so its range goes from 75 to 240 lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossTest,
    ::testing::Values(
        // Random loss: runs of mean length 1 / (1 - p).
        LossCase{"RandomUp", Way::Up, random_loss(10), 3000, 0.07, 0.13, {{1.0, 1.5}}},
        LossCase{"RandomDown", Way::Down, random_loss(10), 3000, 0.07, 0.13, {{1.0, 1.5}}},
        LossCase{"Everything", Way::Up, random_loss(100), 300, 1.0, 1.0, std::nullopt},
        LossCase{"NothingAtZero", Way::Up, random_loss(0), 300, 0.0, 0.0, std::nullopt},
        // Bursts: the bad state's share is 0.02 / (0.02 + 1/6), about 11%, in runs of 6.
        LossCase{"Bursts", Way::Up, burst_loss(2, 6), 3000, 0.06, 0.16, {{4.0, 9.0}}},
        // 5% of the datagrams lost in bursts of 5 on average.
        LossCase{"BurstsFromText",
                 Way::Down,
                 parsed("loss=5%,burst=5"),
                 3000,
                 0.025,
                 0.08,
                 {{3.0, 8.0}}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(LossSeedTest, TheSameSeedLosesTheSameDatagrams) {
  // Each call builds a new Path, so the relay starts from the seed again. The sockets get new
  // ports each time, which must not affect what is lost.
  const auto delivered = [](std::uint64_t seed) {
    Path path(impaired(Way::Up, random_loss(30), seed));
    send_numbered(path, Way::Up, 400);
    return numbers(settle(path, Way::Up));
  };
  const auto first = delivered(5);
  // About 280 of the 400 are expected at 30% loss. The two bounds rule out a trivial match, in
  // which nothing or nearly everything is lost with each seed.
  EXPECT_GT(first.size(), 200u);
  EXPECT_LT(first.size(), 360u);
  EXPECT_EQ(delivered(5), first);
  EXPECT_NE(delivered(6), first);
}

// ---------------------------------------------------------------------------------------------
// Duplication

struct DuplicateCase {
  std::string name;
  double percent;
  std::uint64_t least;  // copies out of 1000
  std::uint64_t most;
};
void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.name; }

class DuplicateTest : public ::testing::TestWithParam<DuplicateCase> {};

// The relay's count of copies is checked against the copies found among the datagrams, so neither
// is taken on trust.
TEST_P(DuplicateTest, SendsCopiesRightAfterTheirOriginals) {
  const DuplicateCase& c = GetParam();
  Impairments impairments;
  impairments.duplicate_percent = c.percent;
  Path path(impaired(Way::Up, impairments, 3));
  send_numbered(path, Way::Up, 1000);
  const auto received = settle(path, Way::Up);
  const DirectionStats stats = path.relay().stats().up;
  expect_accounted(stats);
  EXPECT_GE(stats.duplicated, c.least);
  EXPECT_LE(stats.duplicated, c.most);
  ASSERT_EQ(received.size(), 1000 + stats.duplicated);

  // Every number once or twice, the copy next to the original, and the copy identical.
  std::uint64_t copies = 0;
  // `next` is the first number not yet seen, so a datagram with n + 1 == next repeats the one just
  // before it. For 0, 0, 1, 2, 2 the second and the last are copies, and `next` ends at 3.
  std::uint32_t next = 0;
  bool previous_was_copy = false;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const std::uint32_t n = number_of(received[i]);
    // `i > 0` keeps received[i - 1] valid. The flag allows one copy for each original: in 0, 0, 0
    // the third fails the check against `next` below.
    if (i > 0 && n + 1 == next && !previous_was_copy) {
      ++copies;
      EXPECT_EQ(received[i].bytes, received[i - 1].bytes);
      previous_was_copy = true;
      continue;
    }
    ASSERT_EQ(n, next) << "at " << i;
    ++next;
    previous_was_copy = false;
  }
  // Together with the steps of one above, this shows that each of the 1000 numbers arrived,
  // including the last ones.
  EXPECT_EQ(next, 1000u);
  EXPECT_EQ(copies, stats.duplicated);
}

// At 30% some 300 copies are expected, and 200 to 400 are accepted. At 100% and 0% the count is
// exact.
INSTANTIATE_TEST_SUITE_P(Cases, DuplicateTest,
                         ::testing::Values(DuplicateCase{"Some", 30, 200, 400},
                                           DuplicateCase{"Every", 100, 1000, 1000},
                                           DuplicateCase{"None", 0, 0, 0}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// The rate limit

TEST(RateLimitTest, PacesDatagramsAtTheRate) {
  // 1250 bytes at 10 Mbit/s: 1 ms each.
  Path path(impaired(Way::Up, rate_limited(10'000'000)));
  // Taken before the first send, so the bounds below hold however slowly the burst goes out.
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < 40; ++i)
    path.client.send_to(path.relay().listen_port(), numbered(i, 1250));
  const auto received = path.server.wait_for(40);
  ASSERT_EQ(received.size(), 40u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(number_of(received[i]), i);
    // Datagram i leaves after i others and its own millisecond: the first no earlier than 1 ms and
    // the last, number 39, no earlier than 40 ms.
    EXPECT_GE(received[i].at - start, std::chrono::milliseconds(i + 1)) << "datagram " << i;
  }
  const DirectionStats stats = path.relay().stats().up;
  EXPECT_EQ(stats.queue_dropped, 0u);
  EXPECT_EQ(stats.queue_delay.samples, 40u);
  EXPECT_GE(stats.queue_delay.median, 1ms);  // each one's own serialisation at least
  // The last of the burst could wait up to about 40 ms; 10 ms leaves room for a sender that is
  // itself slow.
  EXPECT_GE(stats.queue_delay.max, 10ms);    // the burst waited behind itself
  EXPECT_GE(stats.queue_delay.mean, 1ms);
  EXPECT_LE(stats.queue_delay.median, stats.queue_delay.max);
}

TEST(RateLimitTest, ATinyQueueDropsTheTailOfABurstAndCountsIt) {
  // 1000 bytes at 100 kbit/s: 80 ms each; four fit.
  Path path(impaired(Way::Up, rate_limited(100'000, 4)));
  // All 30 go out at once, which takes far less than the 80 ms one datagram needs at this rate.
  // That is what fills the queue.
  for (std::uint32_t i = 0; i < 30; ++i)
    path.client.send_to(path.relay().listen_port(), numbered(i, 1000));
  // Must come before settle(), which would otherwise see an idle relay while part of the burst is
  // still on its way in.
  ASSERT_TRUE(wait_until([&] { return path.relay().stats().up.received_datagrams == 30; }));
  const auto received = settle(path, Way::Up);
  const DirectionStats stats = path.relay().stats().up;
  expect_accounted(stats);

  const auto got = numbers(received);
  ASSERT_GE(got.size(), 4u);
  // A queue that drops its tail keeps what came first, so the first four get through whatever the
  // timing.
  EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.begin() + 4),
            (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(stats.queue_dropped, 30 - got.size());
  // Allows for up to ten deliveries. A place is freed every 80 ms, so six more than the first four
  // would take a sender that needs nearly half a second for the burst.
  EXPECT_GE(stats.queue_dropped, 20u);
  EXPECT_EQ(stats.lost, 0u);
  // Dropped datagrams give no sample of the queue's delay.
  EXPECT_EQ(stats.queue_delay.samples, got.size());
  EXPECT_GE(stats.queue_delay.median, 80ms);
  // The second datagram waits for the first and then takes its own time: 2 * 80 ms.
  EXPECT_GE(stats.queue_delay.max, 160ms);
}

// ---------------------------------------------------------------------------------------------
// The link's MTU

struct MtuCase {
  std::string name;
  std::size_t mtu;
  std::uint64_t from_bytes;
  std::vector<std::size_t> sizes;     // sent in this order
  std::vector<std::uint32_t> passed;  // the numbers of those that arrive
};
void PrintTo(const MtuCase& c, std::ostream* out) { *out << c.name; }

class MtuTest : public ::testing::TestWithParam<MtuCase> {};

TEST_P(MtuTest, DropsWhatIsLargerOnceTheBytesHavePassed) {
  const MtuCase& c = GetParam();
  Impairments impairments;
  impairments.max_datagram = c.mtu;
  impairments.max_datagram_from_bytes = c.from_bytes;
  Path path(impaired(Way::Up, impairments));
  for (std::uint32_t i = 0; i < c.sizes.size(); ++i) {
    path.client.send_to(path.relay().listen_port(), numbered(i, c.sizes[i]));
  }
  // All of them have to be in before settle() looks for an idle relay; large ones that are dropped
  // still count as received.
  ASSERT_TRUE(
      wait_until([&] { return path.relay().stats().up.received_datagrams == c.sizes.size(); }));
  const auto received = settle(path, Way::Up);
  const DirectionStats stats = path.relay().stats().up;
  expect_accounted(stats);
  EXPECT_EQ(numbers(received), c.passed);
  EXPECT_EQ(stats.too_large, c.sizes.size() - c.passed.size());
  std::size_t largest = 0;
  // A datagram's number is also its index in `sizes`, so the list of those that passed gives the
  // largest size the relay should report.
  for (const std::uint32_t number : c.passed) largest = std::max(largest, c.sizes[number]);
  EXPECT_EQ(stats.largest_forwarded, largest);
  EXPECT_EQ(stats.lost, 0u);
}

// In "Shrinks" the bytes received run 2000, 3000, 5000, 6000, 7400. The first 2000 passes as the
// limit is not yet in force, the total of exactly 3000 does not start it, and the third datagram
// is dropped. In the first case a size equal to the limit passes, and in the last an MTU of 0
// means no limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MtuTest,
    ::testing::Values(MtuCase{"AtAndBelowPass", 1400, 0, {1400, 1401, 1200, 9000, 8}, {0, 2, 4}},
                      // The limit holds once more than 3,000 bytes have come in.
                      MtuCase{"Shrinks", 1400, 3000, {2000, 1000, 2000, 1000, 1400}, {0, 1, 3, 4}},
                      MtuCase{"None", 0, 0, {9000, 65507}, {0, 1}}),
    [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------------
// Reordering

struct ReorderCase {
  std::string name;
  Impairments impairments;
};
void PrintTo(const ReorderCase& c, std::ostream* out) { *out << c.name; }

class ReorderTest : public ::testing::TestWithParam<ReorderCase> {};

// A quarter of 200 is 50 datagrams expected to be held back, and 25 to 80 are accepted.
TEST_P(ReorderTest, HeldBackDatagramsAreOvertakenAndNoneIsLost) {
  Path path(impaired(Way::Up, GetParam().impairments, 11));
  send_numbered(path, Way::Up, 200);
  const auto received = settle(path, Way::Up);
  const DirectionStats stats = path.relay().stats().up;
  expect_accounted(stats);
  EXPECT_GE(stats.reordered, 25u);
  EXPECT_LE(stats.reordered, 80u);

  auto got = numbers(received);
  // Worked out before the sort below, which destroys the order of arrival.
  const std::size_t late = late_count(got);
  EXPECT_GT(late, 0u);
  // Only held-back datagrams come late: the others keep their order among themselves.
  EXPECT_LE(late, stats.reordered);
  // Sorted, the numbers must be exactly 0 to 199, which rules out losses and copies in a single
  // comparison.
  std::sort(got.begin(), got.end());
  std::vector<std::uint32_t> all(200);
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(got, all);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderTest,
    ::testing::Values(ReorderCase{"ByTheDelay", parsed("delay=20ms,reorder=25%")},
                      ReorderCase{"ByAGapWithoutDelay", parsed("reorder=25%,reorder-gap=15ms")}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Rebinding

// Whether no socket holds `port` of 127.0.0.1 any more: a new one can be bound to it.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  // Opened without binding, so that a port in use shows up in `ec` below and not as an exception.
  // The probe is closed on return, which means the answer describes that moment and reserves
  // nothing.
  udp::socket probe(io, udp::v4());
  asio::error_code ec;
  probe.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

TEST(RebindTest, TheServerSeesANewPortAndRepliesToItStillReachTheClient) {
  Path path({});
  // Besides showing the old port to the server, this tells the relay the client's address. The
  // replies after the rebind rely on the relay still knowing it.
  path.client.send_to(path.relay().listen_port(), numbered(0, 20));
  ASSERT_EQ(path.server.wait_for(1).size(), 1u);
  const std::uint16_t old_port = path.server.received()[0].from_port;
  EXPECT_EQ(old_port, path.relay().upstream_port());

  auto rebound = path.relay().rebind();
  ASSERT_TRUE(rebound) << rebound.error().to_string();
  const std::uint16_t new_port = *rebound;
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(path.relay().upstream_port(), new_port);

  path.client.send_to(path.relay().listen_port(), numbered(1, 20));
  const auto at_server = path.server.wait_for(2);
  ASSERT_EQ(at_server.size(), 2u);
  EXPECT_EQ(at_server[1].from_port, new_port);

  // The old socket is closed, so a late reply to the old port is dropped; one to the new port goes
  // through.
  EXPECT_TRUE(port_free(old_port));
  EXPECT_FALSE(port_free(new_port));
  // The late reply is sent first, so if it could still get through it would be expected ahead of
  // number 3. UDP reports no failure here: sending to a port that nobody holds still succeeds.
  path.server.send_to(old_port, numbered(2, 20));
  path.server.send_to(new_port, numbered(3, 20));
  const auto at_client = path.client.wait_for(1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(number_of(at_client[0]), 3u);
  EXPECT_EQ(at_client[0].from_port, path.relay().listen_port());

  const RelayStats stats = path.relay().stats();
  EXPECT_EQ(stats.rebinds, 1u);
  EXPECT_EQ(stats.upstream_port, new_port);
  // Two replies were sent, but the one to the closed port did not reach the relay.
  EXPECT_EQ(stats.down.received_datagrams, 1u);
}

// With upstream ports given, the first socket and each rebind's take them in turn, and the system
// picks once the list is used up.
TEST(RebindTest, TheUpstreamPortsGivenAreTakenInTurn) {
  std::vector<std::uint16_t> ports;
  // Looks for two ports that are free now, as fixed ones could be in use on the machine running
  // the test.
  for (std::uint16_t port = 43100; port < 43200 && ports.size() < 2; ++port) {
    if (port_free(port)) ports.push_back(port);
  }
  ASSERT_EQ(ports.size(), 2u);
  RelayOptions options;
  // Copied, since the checks at the end still need the list after the options have been moved
  // away.
  options.upstream_ports = ports;
  Path path(std::move(options));
  std::vector<std::uint16_t> seen;
  // Three upstream sockets in turn: the first takes ports[0], the first rebind takes ports[1], and
  // the second rebind finds the list used up. Waiting for each datagram before the rebind makes
  // sure it left from the socket it is meant to show.
  for (std::uint32_t i = 0; i < 3; ++i) {
    path.client.send_to(path.relay().listen_port(), numbered(i, 20));
    ASSERT_EQ(path.server.wait_for(i + 1).size(), i + 1);
    seen.push_back(path.server.received()[i].from_port);
    if (i < 2) {
      ASSERT_TRUE(path.relay().rebind());
    }
  }
  EXPECT_EQ(seen[0], ports[0]);
  EXPECT_EQ(seen[1], ports[1]);
  EXPECT_NE(seen[2], ports[0]);
  EXPECT_NE(seen[2], ports[1]);
  EXPECT_EQ(path.relay().upstream_port(), seen[2]);
}

TEST(RebindTest, AfterTheBytesForwardedUp) {
  RelayOptions options;
  options.rebind_after_up_bytes = 1000;
  // Declared before the Path, so the mutex and the list outlive the relay that may call back into
  // them. The lock is there because the callback need not run on the test's thread.
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> rebinds;
  options.on_rebind = [&](std::uint16_t old_port, std::uint16_t new_port) {
    std::lock_guard lock(mutex);
    rebinds.emplace_back(old_port, new_port);
  };
  Path path(std::move(options));
  // 400 bytes each: the third one reaches 1000, and the fourth leaves from the new port.
  for (std::uint32_t i = 0; i < 5; ++i) {
    path.client.send_to(path.relay().listen_port(), numbered(i, 400));
    // Sent one at a time, so that the total forwarded before each datagram is known: 400, 800,
    // then 1200, which passes the mark.
    ASSERT_EQ(path.server.wait_for(i + 1).size(), i + 1);
  }
  const auto at_server = path.server.received();
  const std::uint16_t first = at_server[0].from_port;
  const std::uint16_t second = at_server[3].from_port;
  EXPECT_NE(first, second);
  EXPECT_EQ(at_server[1].from_port, first);
  EXPECT_EQ(at_server[2].from_port, first);
  EXPECT_EQ(at_server[4].from_port, second);
  EXPECT_EQ(path.relay().upstream_port(), second);
  std::lock_guard lock(mutex);
  // Exactly one rebind: the threshold does not start again, although the five datagrams add up to
  // 2000 bytes.
  EXPECT_EQ(rebinds, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{first, second}}));
}

TEST(RebindTest, AfterTheTimeGiven) {
  RelayOptions options;
  options.rebind_after = 100ms;
  // Taken before the relay starts its own clock, so the time measured cannot come out shorter than
  // the relay's 100 ms.
  const auto start = Clock::now();
  Path path(std::move(options));
  // Has to be read before the 100 ms are over, or it would already be the new port.
  const std::uint16_t old_port = path.relay().upstream_port();
  ASSERT_TRUE(wait_until([&] { return path.relay().stats().rebinds == 1; }));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_NE(path.relay().upstream_port(), old_port);
}

// A stopped relay answers with an error and leaves the count alone; its figures can still be read.
TEST(RebindTest, FailsOnceStopped) {
  Path path({});
  path.relay().stop();
  EXPECT_FALSE(path.relay().rebind());
  EXPECT_EQ(path.relay().stats().rebinds, 0u);
}

// ---------------------------------------------------------------------------------------------
// The text forms

struct ParseCase {
  std::string text;
  Impairments expected;
};
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.text; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsEveryItem) {
  // This local hides the helper parsed(): the test needs the error itself for its message, not an
  // exception.
  auto parsed = parse_impairments(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const Impairments& want = GetParam().expected;
  EXPECT_DOUBLE_EQ(parsed->loss_percent, want.loss_percent);
  // A value derived from loss and burst goes through several divisions, so it is compared with a
  // tolerance; the others are compared directly.
  EXPECT_NEAR(parsed->burst_enter_percent, want.burst_enter_percent, 1e-9);
  EXPECT_DOUBLE_EQ(parsed->burst_length, want.burst_length);
  EXPECT_DOUBLE_EQ(parsed->duplicate_percent, want.duplicate_percent);
  EXPECT_EQ(parsed->rate_bits_per_second, want.rate_bits_per_second);
  EXPECT_EQ(parsed->queue_packets, want.queue_packets);
  EXPECT_EQ(parsed->delay, want.delay);
  EXPECT_EQ(parsed->jitter, want.jitter);
  EXPECT_DOUBLE_EQ(parsed->reorder_percent, want.reorder_percent);
  EXPECT_EQ(parsed->reorder_gap, want.reorder_gap);
  EXPECT_EQ(parsed->max_datagram, want.max_datagram);
  EXPECT_EQ(parsed->max_datagram_from_bytes, want.max_datagram_from_bytes);
}

// With `burst` given and no `burst-enter`, the loss share is turned into the chance of entering a
// burst, and loss_percent is expected to stay at its default.
ParseCase full_list() {
  ParseCase c{
      "delay=20ms,jitter=1ms,loss=0.5%,burst=4,reorder=1%,duplicate=1%,rate=100mbit,"
      "queue=1000",
      {}};
  c.expected.delay = 20ms;
  c.expected.jitter = 1ms;
  // 0.5% in bursts of 4: p / (p + 1/4) = 0.005.
  c.expected.burst_enter_percent = 100 * (0.005 / 0.995 / 4);
  c.expected.burst_length = 4;
  c.expected.reorder_percent = 1;
  c.expected.duplicate_percent = 1;
  c.expected.rate_bits_per_second = 100'000'000;
  c.expected.queue_packets = 1000;
  return c;
}

// When `burst-enter` is given it is taken as it stands, and `loss` remains random loss beside it.
// The text also shows that the percent sign may be left out and that times may have fractions.
ParseCase explicit_burst() {
  ParseCase c{"loss=2,burst-enter=0.1%,burst=3.5,delay=250us,reorder=10%,reorder-gap=1.5ms", {}};
  c.expected.loss_percent = 2;
  c.expected.burst_enter_percent = 0.1;
  c.expected.burst_length = 3.5;
  c.expected.delay = 250us;
  c.expected.reorder_percent = 10;
  c.expected.reorder_gap = 1500us;
  return c;
}

// Covers the units the other cases leave out, a fraction in front of one, and capitals in a unit's
// name.
ParseCase units() {
  ParseCase c{"rate=1.5GBit,delay=2s,jitter=100ns,queue=1", {}};
  c.expected.rate_bits_per_second = 1'500'000'000;
  c.expected.delay = 2s;
  c.expected.jitter = 100ns;
  c.expected.queue_packets = 1;
  return c;
}

// Losing everything comes in no bursts: the share stays random loss.
ParseCase mtu() {
  ParseCase c{"mtu=1400,mtu-from=1000000", {}};
  c.expected.max_datagram = 1400;
  c.expected.max_datagram_from_bytes = 1'000'000;
  return c;
}

// The formula used in full_list() divides by 1 minus the share, which is zero here. So
// loss_percent keeps the 100 and burst_enter_percent is expected at its default.
ParseCase everything_lost() {
  ParseCase c{"loss=100%,burst=4", {}};
  c.expected.loss_percent = 100;
  c.expected.burst_length = 4;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest,
                         ::testing::Values(ParseCase{"", {}}, full_list(), explicit_burst(),
                                           units(), mtu(), everything_lost()));

struct BadTextCase {
  std::string text;
  std::string message;  // text the error contains
};
void PrintTo(const BadTextCase& c, std::ostream* out) { *out << c.text; }

class BadTextTest : public ::testing::TestWithParam<BadTextCase> {};

// The message must quote the item as it was written, so that a user can find it in a long list.
TEST_P(BadTextTest, IsRefusedNamingTheItem) {
  auto parsed = parse_impairments(GetParam().text);
  ASSERT_FALSE(parsed) << GetParam().text;
  EXPECT_THAT(parsed.error().to_string(), HasSubstr(GetParam().message));
}

// Some limits follow from arithmetic: 60% lost in bursts of 1 would need an entry chance of 0.6 /
// 0.4 = 1.5, above certainty, and a burst cannot be shorter than one datagram. "nan" is listed
// because number parsers commonly accept it and it passes careless range checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTextTest,
    ::testing::Values(
        BadTextCase{"delay=20", "delay=20: expected a time"},
        BadTextCase{"delay=-1ms", "delay=-1ms"}, BadTextCase{"delay=20 ms", "delay=20 ms"},
        BadTextCase{"jitter=fast", "jitter=fast"},
        BadTextCase{"loss=101%", "loss=101%: expected a percentage"},
        BadTextCase{"loss=nan", "loss=nan"}, BadTextCase{"duplicate=-1", "duplicate=-1"},
        BadTextCase{"rate=10", "rate=10: expected bits per second"},
        BadTextCase{"rate=10mbps", "rate=10mbps"}, BadTextCase{"queue=0", "queue=0"},
        BadTextCase{"queue=1.5", "queue=1.5"}, BadTextCase{"burst=0.5,loss=1%", "burst=0.5"},
        BadTextCase{"burst=4", "burst needs a loss share"},
        BadTextCase{"loss=60%,burst=1", "too high a share"},
        BadTextCase{"reorder=5%", "reorder_percent needs a delay"},
        BadTextCase{"delay=1ms,delay=2ms", "delay is given twice"},
        BadTextCase{"wobble=3", "wobble=3: unknown name"},
        BadTextCase{"mtu=1.5k", "mtu=1.5k: expected a whole number of bytes"},
        BadTextCase{"loss", "\"loss\": expected NAME=VALUE"},
        BadTextCase{"loss=1%,", "ends with a comma"},
        BadTextCase{"loss=1%,,delay=1ms", "expected NAME=VALUE"}));

TEST(CheckTest, StartRefusesImpairmentsThatCannotBeApplied) {
  RelayOptions options;
  options.listen = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  // Nothing is sent to this address, as both attempts to start must fail.
  options.server = udp::endpoint(asio::ip::address_v4::loopback(), 9);
  options.down.loss_percent = 150;
  auto started = ImpairRelay::start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "down: loss_percent must be from 0 to 100, not 150");

  // Clears the first error, so that the second refusal can come from the up direction alone.
  options.down = {};
  options.up.rate_bits_per_second = 1000;
  // A rate limit with no room in its queue is refused.
  options.up.queue_packets = 0;
  started = ImpairRelay::start(options);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().to_string(), HasSubstr("up: queue_packets"));
}

TEST(EndpointTextTest, ReadsNumericAddressesWithTheirPorts) {
  auto v4 = parse_endpoint("127.0.0.1:4004");
  ASSERT_TRUE(v4) << v4.error().to_string();
  EXPECT_EQ(*v4, udp::endpoint(asio::ip::make_address("127.0.0.1"), 4004));
  auto v6 = parse_endpoint("[::1]:0");
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(*v6, udp::endpoint(asio::ip::make_address("::1"), 0));
  // Host names are not looked up, an IPv6 address needs its brackets to set it apart from the
  // port, and the port must be a number up to 65535 with nothing after it. Port 0 is accepted
  // above, as it asks the system to pick one.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "localhost:80", "::1:80",
                          "[::1]", "[::1]80", "127.0.0.1:8x"}) {
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
  }
}

TEST(StatsTextTest, OneKeyValueLinePerFigure) {
  // Nearly every figure gets a value of its own, so two that were swapped in the text would show.
  // They need not make sense together: the mean delay here is larger than the maximum.
  RelayStats stats;
  stats.up.received_datagrams = 10;
  stats.up.received_bytes = 12520;
  stats.up.largest_datagram = 1452;
  stats.up.forwarded_datagrams = 7;
  stats.up.lost = 2;
  stats.up.queue_dropped = 1;
  // In the order samples, mean, median, maximum. Times are stored in nanoseconds and printed in
  // microseconds with three decimals, so 100'160 becomes 100.160 and 7 becomes 0.007.
  stats.up.queue_delay = {6, std::chrono::nanoseconds(100'160), std::chrono::nanoseconds(7),
                          std::chrono::nanoseconds(1'500)};
  stats.down.duplicated = 3;
  stats.down.reordered = 4;
  stats.down.in_flight = 5;
  stats.down.send_failed = 6;
  stats.down.too_large = 7;
  stats.down.largest_forwarded = 8;
  stats.rebinds = 2;
  stats.upstream_port = 40000;

  std::istringstream text(format_stats(stats));
  std::map<std::string, std::string> values;
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(text, line)) {
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // A second space would make the line ambiguous for a script that splits on spaces.
    EXPECT_EQ(line.find(' ', space + 1), std::string::npos) << line;
    keys.push_back(line.substr(0, space));
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  // 17 figures for each direction, plus rebinds and upstream_port. A new figure in the text has to
  // be added to this number.
  EXPECT_EQ(keys.size(), 36u);
  // A repeated key would overwrite its entry in the map and leave it smaller than the list.
  EXPECT_EQ(values.size(), 36u);  // no key twice
  EXPECT_EQ(keys.front(), "up.received_datagrams");
  EXPECT_EQ(keys.back(), "upstream_port");
  // A missing key makes operator[] insert an empty string, so the comparison fails and prints it
  // instead of crashing.
  EXPECT_EQ(values["up.received_datagrams"], "10");
  EXPECT_EQ(values["up.received_bytes"], "12520");
  EXPECT_EQ(values["up.largest_datagram"], "1452");
  EXPECT_EQ(values["up.forwarded_datagrams"], "7");
  EXPECT_EQ(values["up.lost"], "2");
  EXPECT_EQ(values["up.queue_dropped"], "1");
  EXPECT_EQ(values["up.queue_samples"], "6");
  EXPECT_EQ(values["up.queue_delay_mean_us"], "100.160");
  EXPECT_EQ(values["up.queue_delay_median_us"], "0.007");
  EXPECT_EQ(values["up.queue_delay_max_us"], "1.500");
  EXPECT_EQ(values["down.duplicated"], "3");
  EXPECT_EQ(values["down.reordered"], "4");
  EXPECT_EQ(values["down.in_flight"], "5");
  EXPECT_EQ(values["down.send_failed"], "6");
  EXPECT_EQ(values["down.too_large"], "7");
  EXPECT_EQ(values["down.largest_forwarded"], "8");
  EXPECT_EQ(values["up.too_large"], "0");
  EXPECT_EQ(values["down.received_datagrams"], "0");
  EXPECT_EQ(values["down.queue_delay_max_us"], "0.000");
  EXPECT_EQ(values["rebinds"], "2");
  EXPECT_EQ(values["upstream_port"], "40000");
}

// ---------------------------------------------------------------------------------------------
// The program

constexpr const char* kProgram = LUMBRAKE_BIN_DIR "/impair_relay";

struct BadOptionsCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};
void PrintTo(const BadOptionsCase& c, std::ostream* out) { *out << c.name; }

class ProgramOptionsTest : public ::testing::TestWithParam<BadOptionsCase> {};

TEST_P(ProgramOptionsTest, BadOptionsExitWithStatus2) {
  TempDir dir;
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ChildProcess program(argv, dir / "log");
  // Limited in time, because a program that wrongly accepted its options would go on relaying and
  // not exit.
  const auto status = program.wait_for(10s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 2);
  EXPECT_THAT(program.log_text(), HasSubstr(GetParam().message));
  EXPECT_THAT(program.log_text(), HasSubstr("--help"));
}

// "--up=wobble=1" also shows that an option is split at its first equals sign, with the rest left
// to the impairment parser.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOptionsTest,
    ::testing::Values(
        BadOptionsCase{"BadDelay",
                       {"--server", "127.0.0.1:9", "--up", "delay=abc"},
                       "--up: delay=abc: expected a time"},
        BadOptionsCase{
            "BadLoss", {"--server", "127.0.0.1:9", "--down", "loss=150%"}, "--down: loss=150%"},
        BadOptionsCase{"UnknownImpairment",
                       {"--server", "127.0.0.1:9", "--up=wobble=1"},
                       "wobble=1: unknown name"},
        BadOptionsCase{
            "RateWithoutUnit", {"--server", "127.0.0.1:9", "--up", "rate=10"}, "rate=10"},
        BadOptionsCase{"NoServer", {"--up", "delay=1ms"}, "--server is required"},
        BadOptionsCase{"BadListen",
                       {"--server", "127.0.0.1:9", "--listen", "localhost"},
                       "--listen: \"localhost\""},
        BadOptionsCase{"BadSeed", {"--server", "127.0.0.1:9", "--seed", "x"}, "--seed x"},
        BadOptionsCase{
            "MissingValue", {"--server", "127.0.0.1:9", "--stats"}, "--stats needs a value"},
        BadOptionsCase{
            "UnknownOption", {"--server", "127.0.0.1:9", "--fast"}, "unknown option --fast"}),
    [](const auto& param_info) { return param_info.param.name; });

std::optional<std::uint16_t> read_port(const std::filesystem::path& file) {
  std::optional<std::uint16_t> port;
  wait_until([&] {
    if (!std::filesystem::exists(file)) return false;
    const std::string text = read_file(file);
    port = static_cast<std::uint16_t>(std::stoul(text));
    // The newline marks a finished write. Until it is there the digits may be just the start of
    // the port, such as 43 of 43127, so polling goes on.
    return text.ends_with('\n');
  });
  return port;
}

// Datagrams that reach `server` and the ports they came from, sent one by one through the
// relay at `port`.
std::vector<std::uint16_t> forward_one_by_one(Peer& client, Peer& server, std::uint16_t port,
                                              std::uint32_t count, std::size_t size) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Counted from what the server already holds, so the function can be used after earlier
    // traffic. The ports returned at the end then include those of the earlier datagrams.
    const std::size_t before = server.received().size();
    client.send_to(port, numbered(i, size));
    // An empty result tells the caller that a datagram did not arrive; each is waited for before
    // the next is sent, so the bytes forwarded so far are known.
    if (server.wait_for(before + 1).size() != before + 1) return {};
  }
  std::vector<std::uint16_t> ports;
  for (const Datagram& datagram : server.received()) ports.push_back(datagram.from_port);
  return ports;
}

TEST(ProgramTest, ForwardsRebindsOnBytesAndSignalAndWritesItsFigures) {
  TempDir dir;
  Peer server;
  Peer client;
  // Listening on port 0 avoids clashes with other programs, so the test has to learn the real port
  // from the port file. The rate limit is there to make the queue figures appear.
  ChildProcess program(
      {kProgram, "--listen", "127.0.0.1:0", "--server",
       "127.0.0.1:" + std::to_string(server.port()), "--up", "delay=2ms,rate=100mbit", "--seed",
       "9", "--rebind-after-bytes", "1000", "--port-file", (dir / "port").string(), "--stats",
       (dir / "stats").string()},
      dir / "log");
  const auto port = read_port(dir / "port");
  ASSERT_TRUE(port) << program.log_text();

  // 600 bytes each: the second one reaches 1000 bytes.
  auto ports = forward_one_by_one(client, server, *port, 3, 600);
  ASSERT_EQ(ports.size(), 3u) << program.log_text();
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[2], ports[1]);

  program.signal(SIGUSR1);
  // The signal is handled at some later time, so the test waits for a second "->" in the log; the
  // first belongs to the rebind on bytes. If there is none yet, npos + 1 wraps to 0 and the second
  // search also finds nothing.
  ASSERT_TRUE(wait_until([&] {
    const std::string log = program.log_text();
    return log.find("->", log.find("->") + 1) != std::string::npos;
  })) << program.log_text();
  // Sent only after the log shows the rebind, so it must leave from the third port.
  client.send_to(*port, numbered(3, 600));
  ASSERT_EQ(server.wait_for(4).size(), 4u);
  const std::uint16_t last = server.received()[3].from_port;
  EXPECT_NE(last, ports[2]);
  EXPECT_NE(last, ports[0]);
  EXPECT_THAT(program.log_text(), HasSubstr("upstream port " + std::to_string(ports[2]) + " -> " +
                                            std::to_string(last)));

  // And back down to the client.
  server.send_to(last, numbered(9, 30));
  ASSERT_EQ(client.wait_for(1).size(), 1u);
  EXPECT_EQ(client.received()[0].from_port, *port);

  program.signal(SIGTERM);
  // The figures are read after the program has ended, when the file is complete.
  const auto status = program.wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program.log_text();
  const std::string stats = read_file(dir / "stats");
  EXPECT_THAT(stats, HasSubstr("up.received_datagrams 4\n"));
  // Four datagrams of 600 bytes; the reply that went down is counted in its own direction.
  EXPECT_THAT(stats, HasSubstr("up.forwarded_bytes 2400\n"));
  EXPECT_THAT(stats, HasSubstr("up.queue_samples 4\n"));
  EXPECT_THAT(stats, HasSubstr("down.forwarded_datagrams 1\n"));
  // One rebind from the byte count and one from the signal. Passing 2000 bytes in total causes no
  // further one.
  EXPECT_THAT(stats, HasSubstr("rebinds 2\n"));
  EXPECT_THAT(stats, HasSubstr("upstream_port " + std::to_string(last) + "\n"));
}

TEST(ProgramTest, PrintsItsPortAndItsFiguresOnStandardStreams) {
  TempDir dir;
  Peer server;
  Peer client;
  ChildProcess program(
      {kProgram, "--server", "127.0.0.1:" + std::to_string(server.port()), "--down", "delay=1ms"},
      dir / "log");
  std::optional<std::uint16_t> port;
  ASSERT_TRUE(wait_until([&] {
    const std::string log = program.log_text();
    // An empty log does not end in a newline, so this also keeps stoul from being given no digits.
    if (!log.ends_with('\n')) return false;
    // stoul stops at the newline, so this relies on the port being the first thing the program
    // prints.
    port = static_cast<std::uint16_t>(std::stoul(log));
    return true;
  })) << program.log_text();

  client.send_to(*port, numbered(0, 100));
  ASSERT_EQ(server.wait_for(1).size(), 1u);
  server.send_to(server.received()[0].from_port, numbered(1, 100));
  ASSERT_EQ(client.wait_for(1).size(), 1u);
  EXPECT_EQ(client.received()[0].from_port, *port);
  // SIGINT must end the program as cleanly as SIGTERM does in the test above: status 0 and the
  // figures written.
  program.signal(SIGINT);
  const auto status = program.wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program.log_text();
  // Read again after the exit, because the figures are printed when the program stops.
  const std::string log = program.log_text();
  EXPECT_THAT(log, HasSubstr("up.forwarded_datagrams 1\n"));
  EXPECT_THAT(log, HasSubstr("down.forwarded_datagrams 1\n"));
  EXPECT_THAT(log, HasSubstr("rebinds 0\n"));
}

}  // namespace
}  // namespace lumbrake::test_support
