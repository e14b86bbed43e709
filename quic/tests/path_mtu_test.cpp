// PathMtuSearch against simulated paths: the probes it sends, the size it settles on, what a
// lost probe changes, a path whose MTU shrinks (a black hole), and its bounds (never below
// 1,200 bytes, never above the largest size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quic/path_mtu.h"

namespace lumbrake::quic {
namespace {

constexpr std::size_t kBase = PathMtuSearch::kBaseSize;

// A path that carries datagrams of up to `mtu` bytes and loses the probes whose turns (counted
// from 0) are in `lost`.
struct SimulatedPath {
  std::size_t mtu;
  std::vector<std::size_t> lost;
};

// Runs the search until it asks for no more probes (at most `limit` of them); returns the sizes
// probed in order. Each probe is answered before the next one is asked for.
std::vector<std::size_t> run(PathMtuSearch& search, const SimulatedPath& path,
                             std::uint64_t now = 0, std::size_t limit = 200) {
  std::vector<std::size_t> probes;
  while (probes.size() < limit) {
    const auto size = search.probe_due(now);
    if (!size) break;
    search.probe_sent(*size);
    EXPECT_FALSE(search.probe_due(now)) << "a second probe while one is in flight";
    const bool arrives = *size <= path.mtu && std::find(path.lost.begin(), path.lost.end(),
                                                        probes.size()) == path.lost.end();
    probes.push_back(*size);
    if (arrives) {
      search.probe_acknowledged(*size, now);
    } else {
      search.probe_lost(*size, now);
    }
    EXPECT_GE(search.size(), kBase);
    EXPECT_LE(search.size(), search.largest());
  }
  return probes;
}

struct SearchCase {
  std::string name;
  std::size_t largest;  // what the interface takes
  SimulatedPath path;
  std::vector<std::size_t> expected_probes;  // empty: only the bounds below are checked
  std::size_t expected_size;                 // exact when expected_probes is given
};

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class PathMtuSearchCases : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PathMtuSearchCases, SettlesOnWhatThePathCarries) {
  const SearchCase& c = GetParam();
  PathMtuSearch search(c.largest);
  EXPECT_EQ(search.size(), kBase);  // before any probe
  const std::vector<std::size_t> probes = run(search, c.path);
  EXPECT_FALSE(search.searching());
  EXPECT_LE(search.size(), c.path.mtu < kBase ? kBase : c.path.mtu);
  if (!c.expected_probes.empty()) {
    EXPECT_EQ(probes, c.expected_probes);
    EXPECT_EQ(search.size(), c.expected_size);
  } else {
    // Within the search's resolution of the path's MTU, in a bounded number of probes: each
    // halving of the range costs at most kMaxProbes probes.
    EXPECT_GT(search.size() + PathMtuSearch::kResolution, c.expected_size);
    EXPECT_LE(probes.size(), 14u * PathMtuSearch::kMaxProbes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathMtuSearchCases,
    ::testing::Values(
        // The interface's size is the path's: one probe.
        SearchCase{"Jumbo", 8972, {8972, {}}, {8972}, 8972},
        SearchCase{"Ethernet", 1472, {1472, {}}, {1472}, 1472},
        // A probe lost once (random loss) is sent again, and the size is not given up.
        SearchCase{"OneProbeLost", 1472, {1472, {0}}, {1472, 1472}, 1472},
        SearchCase{"TwoProbesLost", 8972, {8972, {0, 1}}, {8972, 8972, 8972}, 8972},
        // Lost kMaxProbes times, the size counts as too large; the search halves the range.
        SearchCase{
            "HalfOfJumbo",
            8972,
            {5086, {}},
            {8972, 8972, 8972, 5086, 7029, 7029, 7029, 6057, 6057, 6057, 5571, 5571, 5571, 5328,
             5328, 5328, 5207, 5207, 5207, 5146, 5146, 5146, 5116, 5116, 5116, 5101, 5101, 5101},
            5086},
        // A tunnel behind a jumbo interface, an Ethernet path behind one.
        SearchCase{"Tunnel", 8972, {1372, {}}, {}, 1372},
        SearchCase{"EthernetBehindJumbo", 8972, {1472, {3, 7}}, {}, 1472},
        // An interface that takes only the base size: nothing to probe.
        SearchCase{"BaseInterface", 1200, {1200, {}}, {}, 1200},
        SearchCase{"BelowBaseInterface", 1000, {9000, {}}, {}, 1200},
        // A path that carries nothing larger than the base: the base stays.
        SearchCase{"BasePath", 1472, {1200, {}}, {}, 1200},
        SearchCase{"PathBelowTheBase", 1472, {1100, {}}, {}, 1200}),
    [](const auto& test) { return test.param.name; });

TEST(PathMtuSearch, BlackHoleGoesBackToTheBaseAndSearchesBelowTheSizeThatFailed) {
  PathMtuSearch search(8972);
  run(search, {8972, {}});
  ASSERT_EQ(search.size(), 8972u);
  // The path's MTU shrinks to Ethernet's: packets of 8,972 bytes no longer arrive.
  search.black_hole();
  EXPECT_EQ(search.size(), kBase);
  EXPECT_TRUE(search.searching());
  const std::vector<std::size_t> probes = run(search, {1472, {}});
  ASSERT_FALSE(probes.empty());
  for (const std::size_t probe : probes) EXPECT_LT(probe, 8972u);
  EXPECT_LE(search.size(), 1472u);
  EXPECT_GT(search.size() + PathMtuSearch::kResolution, 1472u);
  // It shrinks again, below the base: nothing arrives but the base size, which stays.
  search.black_hole();
  EXPECT_EQ(search.size(), kBase);
  run(search, {1100, {}});
  EXPECT_EQ(search.size(), kBase);
  search.black_hole();  // at the base there is nothing further down
  EXPECT_EQ(search.size(), kBase);
}

TEST(PathMtuSearch, AProbeAcknowledgedAfterItsLossStillCounts) {
  PathMtuSearch search(1472);
  ASSERT_EQ(search.probe_due(0), 1472u);
  search.probe_sent(1472);
  search.probe_lost(1472, 0);  // declared lost too early
  EXPECT_EQ(search.size(), kBase);
  EXPECT_TRUE(search.probe_acknowledged(1472, 0));
  EXPECT_EQ(search.size(), 1472u);
  EXPECT_FALSE(search.probe_due(0));
}

TEST(PathMtuSearch, SearchesAgainAfterTheRaiseIntervalWhenBelowTheLargest) {
  PathMtuSearch search(8972);
  constexpr std::uint64_t kStart = 1'000'000;
  run(search, {1472, {}}, kStart);
  const std::size_t settled = search.size();
  ASSERT_LT(settled, 8972u);
  EXPECT_FALSE(search.probe_due(kStart + PathMtuSearch::kRaiseInterval - 1));
  // The path has grown meanwhile: the search starts from the interface's size again.
  EXPECT_EQ(search.probe_due(kStart + PathMtuSearch::kRaiseInterval), 8972u);
  search.probe_sent(8972);
  search.probe_acknowledged(8972, kStart + PathMtuSearch::kRaiseInterval);
  EXPECT_EQ(search.size(), 8972u);
  // At the largest size it never searches again.
  EXPECT_FALSE(search.probe_due(kStart + 10 * PathMtuSearch::kRaiseInterval));
}

TEST(PathMtuSearch, LimitKeepsEverySizeWithinThePeersLargest) {
  PathMtuSearch search(8972);
  search.limit(1452);  // what the peer takes
  EXPECT_EQ(search.largest(), 1452u);
  const std::vector<std::size_t> probes = run(search, {8972, {}});
  EXPECT_EQ(probes, std::vector<std::size_t>{1452});
  EXPECT_EQ(search.size(), 1452u);
  search.limit(1000);  // never below the base
  EXPECT_EQ(search.largest(), kBase);
  EXPECT_EQ(search.size(), kBase);
  EXPECT_FALSE(search.probe_due(0));
}

}  // namespace
}  // namespace lumbrake::quic
