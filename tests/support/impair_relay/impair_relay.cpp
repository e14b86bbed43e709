#include "impair_relay/impair_relay.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/asio.h"

namespace lumbrake::test_support {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The largest UDP payload.
constexpr std::size_t kMaxDatagram = 65535;
// Datagrams read in one turn once a read completes, before the socket is waited on again.
constexpr int kReadBatch = 64;
// Socket buffers asked for, so that the relay's own sockets do not drop what a fast peer sends;
// the kernel may grant less.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

ErrorChain io_error(std::string what, const asio::error_code& ec) {
  return ErrorChain::from_system(ec).context(std::move(what));
}

// Larger buffers than the system's default, past its limit where this process may do so.
void enlarge_buffers(udp::socket& socket) {
  const int fd = socket.native_handle();
  const int bytes = kSocketBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

// SplitMix64's output function: spreads one seed into unrelated seeds for the two directions.
std::uint64_t split_mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One direction's random source. The draws are made here rather than with the standard
// distributions, whose results differ between standard libraries, so that a seed gives the
// same run wherever it is built.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(engine_() >> 11) * kTwoToMinus53; }

  // True with a chance of `percent`; draws nothing when the chance is 0.
  bool chance(double percent) { return percent > 0 && unit() * 100.0 < percent; }

  // Uniform whole number in [-bound, bound].
  std::int64_t symmetric(std::int64_t bound) {
    const std::int64_t width = 2 * bound + 1;
    const auto offset = static_cast<std::int64_t>(unit() * static_cast<double>(width));
    return std::min(offset, width - 1) - bound;
  }

 private:
  static constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
  std::mt19937_64 engine_;
};

// Durations in nanoseconds, counted in buckets: exact below 256 ns, and above that 256 buckets
// for each power of two, so a bucket is at most 1/256 of its lower bound wide. Its size is
// bounded whatever the number of samples; the median is the middle of its bucket, kept within
// the smallest and the largest sample.
class DelayHistogram {
 public:
  void add(nanoseconds duration) {
    const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    const std::size_t index = bucket(value);
    if (index >= counts_.size()) counts_.resize(index + 1);
    ++counts_[index];
    ++samples_;
    sum_ += value;
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }

  QueueDelay summary() const {
    QueueDelay out;
    out.samples = samples_;
    if (samples_ == 0) return out;
    out.mean = nanoseconds(static_cast<std::int64_t>(sum_ / samples_));
    out.max = nanoseconds(static_cast<std::int64_t>(max_));
    const std::uint64_t rank = (samples_ + 1) / 2;  // the lower median
    std::uint64_t seen = 0;
    for (std::size_t index = 0; index < counts_.size(); ++index) {
      seen += counts_[index];
      if (seen >= rank) {
        const std::uint64_t middle = (lower_bound(index) + lower_bound(index + 1) - 1) / 2;
        out.median = nanoseconds(static_cast<std::int64_t>(std::clamp(middle, min_, max_)));
        break;
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kSubBuckets = 256;
  static constexpr int kSubBits = 8;

  static std::size_t bucket(std::uint64_t value) {
    if (value < kSubBuckets) return value;
    const int exponent = static_cast<int>(std::bit_width(value)) - 1;  // at least kSubBits
    const std::uint64_t mantissa = value >> (exponent - kSubBits);     // in [256, 512)
    return static_cast<std::size_t>(exponent - kSubBits + 1) * kSubBuckets +
           (mantissa - kSubBuckets);
  }

  static std::uint64_t lower_bound(std::size_t index) {
    if (index < kSubBuckets) return index;
    const int exponent = static_cast<int>(index / kSubBuckets) + kSubBits - 1;
    const std::uint64_t mantissa = index % kSubBuckets + kSubBuckets;
    return mantissa << (exponent - kSubBits);
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t samples_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
};

// One direction: takes datagrams in as they arrive, applies the impairments in order, holds each
// survivor until its time and hands it to the sink then. Confined to the relay's thread.
class Lane {
 public:
  // Sends one datagram on; false if it could not be sent.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  Lane(asio::io_context& io, const Impairments& impairments, std::uint64_t seed, Sink sink)
      : impairments_(impairments), random_(seed), sink_(std::move(sink)), timer_(io) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // A datagram from the sending side, received at `arrival`.
  void take(std::span<const std::uint8_t> datagram, Clock::time_point arrival) {
    ++stats_.received_datagrams;
    stats_.received_bytes += datagram.size();
    stats_.largest_datagram = std::max<std::uint64_t>(stats_.largest_datagram, datagram.size());
    if (impairments_.max_datagram > 0 && datagram.size() > impairments_.max_datagram &&
        stats_.received_bytes > impairments_.max_datagram_from_bytes) {
      ++stats_.too_large;
      return;
    }
    if (lose()) {
      ++stats_.lost;
      return;
    }
    const bool twice = random_.chance(impairments_.duplicate_percent);
    admit(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), arrival);
    if (twice) {
      ++stats_.duplicated;
      admit(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), arrival);
    }
    release_due();
  }

  // No more releases: the relay is stopping.
  void close() {
    closed_ = true;
    timer_.cancel();
  }

  DirectionStats stats() const {
    DirectionStats out = stats_;
    out.in_flight = held_.size();
    out.queue_delay = queue_delay_.summary();
    return out;
  }

 private:
  struct Held {
    Clock::time_point send_at;
    std::uint64_t order;  // arrival order, which breaks ties between equal times
    std::vector<std::uint8_t> bytes;
  };
  // The heap's order: the datagram to leave first on top.
  struct LeavesLater {
    bool operator()(const Held& a, const Held& b) const {
      return a.send_at != b.send_at ? a.send_at > b.send_at : a.order > b.order;
    }
  };

  // Random loss, then the burst chain's move for this datagram.
  bool lose() {
    bool lost = random_.chance(impairments_.loss_percent);
    if (impairments_.burst_enter_percent > 0) {
      if (bad_state_) {
        bad_state_ = !random_.chance(100.0 / impairments_.burst_length);
      } else {
        bad_state_ = random_.chance(impairments_.burst_enter_percent);
      }
      lost = lost || bad_state_;
    }
    return lost;
  }

  // The rate limit, the delay with its jitter, and reordering: gives the datagram its time to
  // leave and holds it, unless the queue is full.
  void admit(std::vector<std::uint8_t> bytes, Clock::time_point arrival) {
    Clock::time_point departure = arrival;  // from the rate limit
    if (impairments_.rate_bits_per_second > 0) {
      while (!queue_.empty() && queue_.front() <= arrival) queue_.pop_front();
      if (queue_.size() >= impairments_.queue_packets) {
        ++stats_.queue_dropped;
        return;
      }
      departure = std::max(arrival, link_free_) + serialisation(bytes.size());
      link_free_ = departure;
      queue_.push_back(departure);
      queue_delay_.add(departure - arrival);
    }
    Clock::time_point send_at = departure + impairments_.delay;
    if (impairments_.jitter.count() > 0) {
      send_at += nanoseconds(random_.symmetric(impairments_.jitter.count()));
      send_at = std::max(send_at, departure);
    }
    if (random_.chance(impairments_.reorder_percent)) {
      ++stats_.reordered;
      send_at += impairments_.reorder_gap.value_or(impairments_.delay);
    } else {
      // Not before the datagram in front of it: jitter does not reorder.
      send_at = std::max(send_at, last_in_order_);
      last_in_order_ = send_at;
    }
    held_.push_back(Held{send_at, next_order_++, std::move(bytes)});
    std::push_heap(held_.begin(), held_.end(), LeavesLater{});
  }

  // size * 8 / rate, with the remainder of the division carried into the next datagram's time so
  // that a long run keeps the rate exactly.
  nanoseconds serialisation(std::size_t bytes) {
    const std::uint64_t rate = impairments_.rate_bits_per_second;
    const std::uint64_t scaled = static_cast<std::uint64_t>(bytes) * 8 * 1'000'000'000ULL + carry_;
    carry_ = scaled % rate;
    return nanoseconds(static_cast<std::int64_t>(scaled / rate));
  }

  // Sends every datagram whose time has come, then waits for the next one's.
  void release_due() {
    Clock::time_point now = Clock::now();
    while (!held_.empty()) {
      if (held_.front().send_at > now) {
        now = Clock::now();  // sending took a while: more may be due by now
        if (held_.front().send_at > now) break;
      }
      std::pop_heap(held_.begin(), held_.end(), LeavesLater{});
      Held next = std::move(held_.back());
      held_.pop_back();
      if (sink_(next.bytes)) {
        ++stats_.forwarded_datagrams;
        stats_.forwarded_bytes += next.bytes.size();
        stats_.largest_forwarded =
            std::max<std::uint64_t>(stats_.largest_forwarded, next.bytes.size());
      } else {
        ++stats_.send_failed;
      }
    }
    arm();
  }

  // One wait at a time, for the earliest datagram held; a datagram due sooner moves it forward.
  // A wait that has been replaced finds its generation gone and does nothing.
  void arm() {
    if (held_.empty() || closed_) return;
    const Clock::time_point due = held_.front().send_at;
    if (armed_ && armed_for_ <= due) return;
    armed_ = true;
    armed_for_ = due;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(due);
    timer_.async_wait([this, generation](const asio::error_code& ec) {
      if (ec || generation != generation_ || closed_) return;
      armed_ = false;
      release_due();
    });
  }

  const Impairments impairments_;
  Random random_;
  const Sink sink_;
  asio::steady_timer timer_;
  bool closed_ = false;

  bool bad_state_ = false;               // the burst chain's state
  std::deque<Clock::time_point> queue_;  // departures of the datagrams in the rate limit
  Clock::time_point link_free_{};        // when the last of them will have left
  std::uint64_t carry_ = 0;              // bit-nanoseconds not yet counted into a departure
  Clock::time_point last_in_order_{};    // when the last datagram not held back leaves

  std::vector<Held> held_;  // a heap, LeavesLater
  std::uint64_t next_order_ = 0;
  bool armed_ = false;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;

  DirectionStats stats_;
  DelayHistogram queue_delay_;
};

// ---------------------------------------------------------------------------------------------
// The text forms

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_whole(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Splits "20ms" into "20" and "ms": the unit starts at the first letter.
std::pair<std::string_view, std::string_view> split_unit(std::string_view text) {
  const auto letter = std::find_if(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const auto at = static_cast<std::size_t>(letter - text.begin());
  return {text.substr(0, at), text.substr(at)};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<nanoseconds> parse_duration(std::string_view item, std::string_view value) {
  const auto [number_text, unit] = split_unit(value);
  const auto number = parse_number(number_text);
  double scale = 0;
  if (unit == "ns") scale = 1;
  if (unit == "us") scale = 1e3;
  if (unit == "ms") scale = 1e6;
  if (unit == "s") scale = 1e9;
  // Up to a day, which also keeps the nanoseconds far from overflowing.
  if (!number || scale == 0 || *number < 0 || *number * scale > 86400e9) {
    return ErrorChain::message(fmt::format(
        "{}: expected a time of up to a day with its unit (ns, us, ms or s), e.g. 20ms", item));
  }
  return nanoseconds(std::llround(*number * scale));
}

Result<double> parse_percent(std::string_view item, std::string_view value) {
  if (!value.empty() && value.back() == '%') value.remove_suffix(1);
  const auto number = parse_number(value);
  if (!number || *number < 0 || *number > 100) {
    return ErrorChain::message(
        fmt::format("{}: expected a percentage from 0 to 100, e.g. 0.5%", item));
  }
  return *number;
}

Result<std::uint64_t> parse_rate(std::string_view item, std::string_view value) {
  const auto [number_text, unit_text] = split_unit(value);
  const auto number = parse_number(number_text);
  const std::string unit = lowercase(unit_text);
  double scale = 0;
  if (unit == "bit") scale = 1;
  if (unit == "kbit") scale = 1e3;
  if (unit == "mbit") scale = 1e6;
  if (unit == "gbit") scale = 1e9;
  if (!number || scale == 0 || *number < 0 || *number * scale > 1e15) {
    return ErrorChain::message(fmt::format(
        "{}: expected bits per second with the unit bit, kbit, mbit or gbit, e.g. 100mbit", item));
  }
  return static_cast<std::uint64_t>(std::llround(*number * scale));
}

void append_direction(std::string& out, std::string_view name, const DirectionStats& stats) {
  const auto line = [&](std::string_view key, std::uint64_t value) {
    out += fmt::format("{}.{} {}\n", name, key, value);
  };
  const auto micros = [&](std::string_view key, nanoseconds value) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0));
    out += fmt::format("{}.{} {}.{:03}\n", name, key, ns / 1000, ns % 1000);
  };
  line("received_datagrams", stats.received_datagrams);
  line("received_bytes", stats.received_bytes);
  line("largest_datagram", stats.largest_datagram);
  line("forwarded_datagrams", stats.forwarded_datagrams);
  line("forwarded_bytes", stats.forwarded_bytes);
  line("lost", stats.lost);
  line("queue_dropped", stats.queue_dropped);
  line("duplicated", stats.duplicated);
  line("reordered", stats.reordered);
  line("send_failed", stats.send_failed);
  line("in_flight", stats.in_flight);
  line("queue_samples", stats.queue_delay.samples);
  micros("queue_delay_mean_us", stats.queue_delay.mean);
  micros("queue_delay_median_us", stats.queue_delay.median);
  micros("queue_delay_max_us", stats.queue_delay.max);
  line("too_large", stats.too_large);
  line("largest_forwarded", stats.largest_forwarded);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Impairments and the text forms

Status check_impairments(const Impairments& impairments) {
  const auto percent_ok = [](double value) {
    return std::isfinite(value) && value >= 0 && value <= 100;
  };
  const std::pair<const char*, double> percentages[] = {
      {"loss_percent", impairments.loss_percent},
      {"burst_enter_percent", impairments.burst_enter_percent},
      {"duplicate_percent", impairments.duplicate_percent},
      {"reorder_percent", impairments.reorder_percent},
  };
  for (const auto& [name, value] : percentages) {
    if (!percent_ok(value)) {
      return ErrorChain::message(fmt::format("{} must be from 0 to 100, not {}", name, value));
    }
  }
  if (!std::isfinite(impairments.burst_length) || impairments.burst_length < 1) {
    return ErrorChain::message(
        fmt::format("burst_length must be at least 1, not {}", impairments.burst_length));
  }
  if (impairments.rate_bits_per_second > 0 && impairments.queue_packets == 0) {
    return ErrorChain::message("queue_packets must be at least 1 under a rate limit");
  }
  if (impairments.delay.count() < 0 || impairments.jitter.count() < 0 ||
      (impairments.reorder_gap && impairments.reorder_gap->count() < 0)) {
    return ErrorChain::message("delay, jitter and reorder_gap must not be negative");
  }
  if (impairments.reorder_percent > 0 &&
      impairments.reorder_gap.value_or(impairments.delay).count() == 0) {
    return ErrorChain::message(
        "reorder_percent needs a delay or a reorder_gap to hold datagrams back by");
  }
  return {};
}

Result<Impairments> parse_impairments(std::string_view text) {
  Impairments out;
  std::set<std::string, std::less<>> seen;
  bool burst_given = false;
  bool enter_given = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) {
      return ErrorChain::message("the list ends with a comma");
    }
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return ErrorChain::message(fmt::format("\"{}\": expected NAME=VALUE", item));
    }
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (!seen.emplace(name).second) {
      return ErrorChain::message(fmt::format("{} is given twice", name));
    }
    if (name == "delay") {
      LB_ASSIGN_OR_RETURN(out.delay, parse_duration(item, value));
    } else if (name == "jitter") {
      LB_ASSIGN_OR_RETURN(out.jitter, parse_duration(item, value));
    } else if (name == "reorder-gap") {
      LB_ASSIGN_OR_RETURN(out.reorder_gap, parse_duration(item, value));
    } else if (name == "loss") {
      LB_ASSIGN_OR_RETURN(out.loss_percent, parse_percent(item, value));
    } else if (name == "duplicate") {
      LB_ASSIGN_OR_RETURN(out.duplicate_percent, parse_percent(item, value));
    } else if (name == "reorder") {
      LB_ASSIGN_OR_RETURN(out.reorder_percent, parse_percent(item, value));
    } else if (name == "burst-enter") {
      LB_ASSIGN_OR_RETURN(out.burst_enter_percent, parse_percent(item, value));
      enter_given = true;
    } else if (name == "burst") {
      const auto length = parse_number(value);
      if (!length || *length < 1) {
        return ErrorChain::message(
            fmt::format("{}: expected a mean burst length of at least 1, e.g. 4", item));
      }
      out.burst_length = *length;
      burst_given = true;
    } else if (name == "rate") {
      LB_ASSIGN_OR_RETURN(out.rate_bits_per_second, parse_rate(item, value));
    } else if (name == "queue") {
      const auto packets = parse_whole(value);
      if (!packets || *packets == 0) {
        return ErrorChain::message(
            fmt::format("{}: expected a number of datagrams of at least 1, e.g. 1000", item));
      }
      out.queue_packets = static_cast<std::size_t>(*packets);
    } else if (name == "mtu" || name == "mtu-from") {
      const auto bytes = parse_whole(value);
      if (!bytes) {
        return ErrorChain::message(fmt::format("{}: expected a whole number of bytes", item));
      }
      if (name == "mtu") {
        out.max_datagram = static_cast<std::size_t>(*bytes);
      } else {
        out.max_datagram_from_bytes = *bytes;
      }
    } else {
      return ErrorChain::message(fmt::format(
          "{}: unknown name; known are delay, jitter, loss, burst, burst-enter, duplicate, "
          "rate, queue, reorder, reorder-gap, mtu and mtu-from",
          item));
    }
  }
  if (burst_given && !enter_given) {
    // The loss share comes in bursts: the chain's bad-state share p / (p + r), r = 1 / burst,
    // is set to it.
    const double share = out.loss_percent / 100;
    if (share <= 0) {
      return ErrorChain::message(
          "burst needs a loss share to lose in bursts (loss=...) or a burst-enter chance");
    }
    if (share < 1) {
      const double enter = share / (1 - share) / out.burst_length;
      if (enter > 1) {
        return ErrorChain::message(fmt::format(
            "loss={}%: too high a share for bursts of {} (at most {:.4g}%)", out.loss_percent,
            out.burst_length, 100 * out.burst_length / (out.burst_length + 1)));
      }
      out.burst_enter_percent = enter * 100;
      out.loss_percent = 0;
    }
  }
  LB_TRY(check_impairments(out));
  return out;
}

Result<udp::endpoint> parse_endpoint(std::string_view text) {
  const auto fail = [&] {
    return ErrorChain::message(fmt::format(
        "\"{}\": expected a numeric address and a port, e.g. 127.0.0.1:4004 or [::1]:4004", text));
  };
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1).size() < 2 ||
        text[close + 1] != ':') {
      return fail();
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return fail();
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_whole(port_text);
  if (!port || *port > 65535) return fail();
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail();
  return udp::endpoint(address, static_cast<std::uint16_t>(*port));
}

std::string format_stats(const RelayStats& stats) {
  std::string out;
  append_direction(out, "up", stats.up);
  append_direction(out, "down", stats.down);
  out += fmt::format("rebinds {}\nupstream_port {}\n", stats.rebinds, stats.upstream_port);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The relay

class ImpairRelay::Core {
 public:
  explicit Core(RelayOptions options)
      : options_(std::move(options)),
        listen_(io_),
        rebind_timer_(io_),
        up_(io_, options_.up, split_mix(2 * options_.seed),
            [this](std::span<const std::uint8_t> bytes) { return send_up(bytes); }),
        down_(io_, options_.down, split_mix(2 * options_.seed + 1),
              [this](std::span<const std::uint8_t> bytes) { return send_down(bytes); }) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { stop(); }

  // Binds both sockets (on the caller's thread; nothing runs yet).
  Status open() {
    asio::error_code ec;
    listen_.open(options_.listen.protocol(), ec);
    // An IPv6 socket takes IPv4 clients too, whatever the system's default.
    if (!ec && options_.listen.address().is_v6()) listen_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) listen_.bind(options_.listen, ec);
    if (!ec) listen_.non_blocking(true, ec);
    if (!ec) listen_endpoint_ = listen_.local_endpoint(ec);
    if (ec) {
      return io_error(fmt::format("cannot listen on {}", format_endpoint(options_.listen)), ec);
    }
    enlarge_buffers(listen_);
    LB_ASSIGN_OR_RETURN(auto upstream, open_upstream());
    upstreams_.push_back(std::move(upstream));
    return {};
  }

  // Starts reading, the rebind timer and the thread.
  Status launch() {
    receive_client();
    receive_upstream(upstreams_.back().get());
    if (options_.rebind_after) {
      rebind_timer_.expires_after(*options_.rebind_after);
      rebind_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) (void)rebind_now();  // on failure the old socket stays in use
      });
    }
    work_.emplace(io_.get_executor());
    running_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      running_ = false;
      work_.reset();
      return ErrorChain::message(e.what()).context("cannot start the relay's thread");
    }
    return {};
  }

  void stop() {
    if (!running_) return;
    asio::post(io_, [this] {
      // run() returns once this and the operations cancelled here have finished.
      work_.reset();
      stopping_ = true;
      asio::error_code ignored;
      listen_.close(ignored);
      upstreams_.back()->socket.close(ignored);
      rebind_timer_.cancel();
      up_.close();
      down_.close();
    });
    thread_.join();
    running_ = false;
  }

  const udp::endpoint& listen_endpoint() const { return listen_endpoint_; }

  std::uint16_t upstream_port() {
    return on_relay_thread([this] { return upstreams_.back()->port; });
  }

  Result<std::uint16_t> rebind() {
    return on_relay_thread([this]() -> Result<std::uint16_t> {
      if (stopping_ || !running_) return ErrorChain::message("the relay has stopped");
      return rebind_now();
    });
  }

  RelayStats stats() {
    return on_relay_thread([this] {
      RelayStats out;
      out.up = up_.stats();
      out.down = down_.stats();
      out.rebinds = rebinds_;
      out.upstream_port = upstreams_.back()->port;
      return out;
    });
  }

 private:
  // An upstream socket with its read buffer. Replaced ones stay (closed) until the relay goes,
  // so that an operation of theirs still under way never outlives them.
  struct Upstream {
    explicit Upstream(asio::io_context& io) : socket(io), buffer(kMaxDatagram) {}
    udp::socket socket;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> buffer;
    udp::endpoint from;
  };

  static std::string format_endpoint(const udp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return endpoint.address().is_v6() ? fmt::format("[{}]:{}", address, endpoint.port())
                                      : fmt::format("{}:{}", address, endpoint.port());
  }

  // Runs `work` on the relay's thread and returns its result; directly once the thread has
  // ended or when called from the thread itself.
  template <typename Work>
  std::invoke_result_t<Work&> on_relay_thread(Work work) {
    using Value = std::invoke_result_t<Work&>;
    if (!running_ || std::this_thread::get_id() == relay_thread_.load()) return work();
    // Shared: the promise lives on in the handler until set_value() has returned.
    auto done = std::make_shared<std::promise<Value>>();
    std::future<Value> result = done->get_future();
    asio::post(io_, [done, &work] { done->set_value(work()); });
    return result.get();
  }

  void run() {
    relay_thread_ = std::this_thread::get_id();
    // Timers wake the thread on time rather than within the default slack of 50 µs.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler ran out of memory; the others carry on.
      }
    }
  }

  // A socket for talking to the server, on the next of the upstream ports or an ephemeral one,
  // on the loopback address when the server is on it, so that nothing outside the machine can
  // reach the port.
  Result<std::unique_ptr<Upstream>> open_upstream() {
    const std::size_t turn = upstreams_.size();
    const std::uint16_t port =
        turn < options_.upstream_ports.size() ? options_.upstream_ports[turn] : 0;
    auto upstream = std::make_unique<Upstream>(io_);
    const asio::ip::address& server = options_.server.address();
    asio::ip::address local;
    if (server.is_v4()) {
      local = server.is_loopback() ? asio::ip::address(asio::ip::address_v4::loopback())
                                   : asio::ip::address(asio::ip::address_v4::any());
    } else {
      local = server.is_loopback() ? asio::ip::address(asio::ip::address_v6::loopback())
                                   : asio::ip::address(asio::ip::address_v6::any());
    }
    asio::error_code ec;
    upstream->socket.open(options_.server.protocol(), ec);
    if (!ec) upstream->socket.bind(udp::endpoint(local, port), ec);
    if (!ec) upstream->socket.non_blocking(true, ec);
    udp::endpoint bound;
    if (!ec) bound = upstream->socket.local_endpoint(ec);
    if (ec) return io_error("cannot open an upstream socket", ec);
    enlarge_buffers(upstream->socket);
    upstream->port = bound.port();
    return upstream;
  }

  Result<std::uint16_t> rebind_now() {
    LB_ASSIGN_OR_RETURN(auto fresh, open_upstream());
    Upstream& old = *upstreams_.back();
    asio::error_code ignored;
    old.socket.close(ignored);
    const std::uint16_t old_port = old.port;
    const std::uint16_t new_port = fresh->port;
    upstreams_.push_back(std::move(fresh));
    receive_upstream(upstreams_.back().get());
    ++rebinds_;
    if (options_.on_rebind) options_.on_rebind(old_port, new_port);
    return new_port;
  }

  void receive_client() {
    listen_.async_receive_from(
        asio::buffer(client_buffer_), client_from_,
        [this](const asio::error_code& ec, std::size_t length) {
          if (ec == asio::error::operation_aborted || !listen_.is_open()) return;
          if (!ec) {
            from_client(length);
            // Take what has queued up meanwhile before waiting again.
            for (int i = 1; i < kReadBatch; ++i) {
              asio::error_code read_ec;
              length = listen_.receive_from(asio::buffer(client_buffer_), client_from_, 0, read_ec);
              if (read_ec) break;
              from_client(length);
            }
          }
          receive_client();  // other errors: e.g. an ICMP error reported on the socket
        });
  }

  void from_client(std::size_t length) {
    client_ = client_from_;
    up_.take(std::span(client_buffer_.data(), length), Clock::now());
  }

  void receive_upstream(Upstream* upstream) {
    upstream->socket.async_receive_from(
        asio::buffer(upstream->buffer), upstream->from,
        [this, upstream](const asio::error_code& ec, std::size_t length) {
          // Replaced by a rebind, or stopping: what it still brought is dropped.
          if (ec == asio::error::operation_aborted || !current(upstream)) return;
          if (!ec) {
            from_server(*upstream, length);
            for (int i = 1; i < kReadBatch && current(upstream); ++i) {
              asio::error_code read_ec;
              length = upstream->socket.receive_from(asio::buffer(upstream->buffer), upstream->from,
                                                     0, read_ec);
              if (read_ec) break;
              from_server(*upstream, length);
            }
          }
          if (current(upstream)) receive_upstream(upstream);
        });
  }

  bool current(const Upstream* upstream) const {
    return upstream == upstreams_.back().get() && upstream->socket.is_open();
  }

  void from_server(const Upstream& upstream, std::size_t length) {
    if (upstream.from != options_.server) return;
    down_.take(std::span(upstream.buffer.data(), length), Clock::now());
  }

  bool send_up(std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    upstreams_.back()->socket.send_to(asio::buffer(bytes.data(), bytes.size()), options_.server, 0,
                                      ec);
    if (ec) return false;
    up_bytes_sent_ += bytes.size();
    if (options_.rebind_after_up_bytes && !bytes_rebind_done_ &&
        up_bytes_sent_ >= *options_.rebind_after_up_bytes) {
      bytes_rebind_done_ = true;
      (void)rebind_now();  // on failure the old socket stays in use
    }
    return true;
  }

  bool send_down(std::span<const std::uint8_t> bytes) {
    if (!client_) return false;
    asio::error_code ec;
    listen_.send_to(asio::buffer(bytes.data(), bytes.size()), *client_, 0, ec);
    return !ec;
  }

  const RelayOptions options_;
  asio::io_context io_{1};  // declared before every socket and timer, so it outlives them
  udp::socket listen_;
  udp::endpoint listen_endpoint_;
  std::vector<std::uint8_t> client_buffer_ = std::vector<std::uint8_t>(kMaxDatagram);
  udp::endpoint client_from_;
  std::optional<udp::endpoint> client_;  // where replies go: the last client address seen
  std::vector<std::unique_ptr<Upstream>> upstreams_;  // the last one is in use
  asio::steady_timer rebind_timer_;
  std::uint64_t up_bytes_sent_ = 0;
  bool bytes_rebind_done_ = false;
  std::uint64_t rebinds_ = 0;
  bool stopping_ = false;
  Lane up_;
  Lane down_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<bool> running_{false};             // from launch() until stop() has joined
  std::atomic<std::thread::id> relay_thread_{};  // set first thing on the thread
};

Result<ImpairRelay> ImpairRelay::start(RelayOptions options) {
  LB_TRY(check_impairments(options.up).context("up"));
  LB_TRY(check_impairments(options.down).context("down"));
  auto core = std::make_unique<Core>(std::move(options));
  LB_TRY(core->open());
  LB_TRY(core->launch());
  return ImpairRelay(std::move(core));
}

ImpairRelay::ImpairRelay(std::unique_ptr<Core> core) : core_(std::move(core)) {}
ImpairRelay::ImpairRelay(ImpairRelay&& other) noexcept = default;
ImpairRelay& ImpairRelay::operator=(ImpairRelay&& other) noexcept = default;
ImpairRelay::~ImpairRelay() = default;

udp::endpoint ImpairRelay::listen_endpoint() const { return core_->listen_endpoint(); }
std::uint16_t ImpairRelay::upstream_port() const { return core_->upstream_port(); }
Result<std::uint16_t> ImpairRelay::rebind() { return core_->rebind(); }
RelayStats ImpairRelay::stats() const { return core_->stats(); }
void ImpairRelay::stop() { core_->stop(); }

}  // namespace lumbrake::test_support
