// The real lumbrake-server serve command against a client made from our libraries: the client
// sends its manifest, takes the offer, applies every operation to a directory (VCDIFF deltas
// through our decoder) and must end with the digest the server names in Done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/binary_file.h"
#include "common/blob_digest.h"
#include "common/scan.h"
#include "library_client.h"
#include "test_support/page_cache.h"
#include "server/keys.h"
#include "server_peer.h"
#include "test_support/process.h"
#include "test_support/quic_peers.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

using test_support::patch_dir;
using test_support::PatchRun;

// One server peer and one scratch directory per test. `start` may be called again in the same test
// to serve another release from the same peer, and `patch` then reads the port and key from that
// peer anew.
class ServeTest : public ::testing::Test {
 protected:
  // Starts `lumbrake-server serve` of `release` on a free loopback port with `extra` options.
  void start(const fs::path& release, std::vector<std::string> extra = {}) {
    peer_.serve(release, std::move(extra));
    // A failed ASSERT returns from this function only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(peer_.listening()) << peer_.log();
  }

  // The coroutine fills `result` from inside run_async, which must have run it to its end before
  // returning, since the last line dereferences the optional.
  Result<PatchRun> patch(const fs::path& dir) {
    std::optional<Result<PatchRun>> result;
    test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      result.emplace(co_await patch_dir(peer_.port(), peer_.key().public_key, dir));
    });
    return std::move(*result);
  }

  // A server of `release` with `options` brings the new directory `dir_ / name` up to it.
  void expect_served(const fs::path& release, std::vector<std::string> options,
                     const std::string& name) {
    start(release, std::move(options));
    const fs::path install = dir_ / name;
    fs::create_directories(install);
    auto run = patch(install);
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(digest_of(install), digest_of(release));
  }

  // Returns a value, so it can't use ASSERT: a failed scan marks the test as failed and yields an
  // empty Digest.
  static Digest digest_of(const fs::path& dir) {
    auto manifest = scan_install_dir(dir);
    EXPECT_TRUE(manifest);
    return manifest ? manifest_digest(*manifest) : Digest{};
  }

  // Declared before the peer, so it is destroyed after it: the directory outlives the server that
  // reads from it.
  TempDir dir_;
  test_support::ServerPeer peer_;
};

TEST_F(ServeTest, FillsAnEmptyDirectoryThenMovesAnOldReleaseToANewOne) {
  const fs::path a = dir_ / "release-a";
  const fs::path b = dir_ / "release-b";
  const std::string big = test_support::pseudo_random_content(3'000'000, 1);
  write_file(a / "bin" / "game", big);
  write_file(a / "data" / "levels" / "one.txt", "level one\n");
  write_file(a / "data" / "old.txt", "to be removed\n");
  write_file(a / "readme.txt", "version A\n");
  // B: the big file edited in place, one file removed, one changed, one new nested file.
  std::string edited = big;
  // Five bytes replace five, so everything after them keeps its offset; the 19 appended bytes then
  // make the file 3'000'019 long.
  edited.replace(1'000'000, 5, "PATCH");
  edited += "appended at the end";
  write_file(b / "bin" / "game", edited);
  write_file(b / "data" / "levels" / "one.txt", "level one\n");
  write_file(b / "data" / "levels" / "two" / "deep.txt", "level two\n");
  write_file(b / "readme.txt", "version B\n");

  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  start(a);
  auto first = patch(install);
  ASSERT_TRUE(first) << first.error().to_string() << "\n" << peer_.log();
  EXPECT_EQ(first->done.final_digest, digest_of(a));
  EXPECT_EQ(digest_of(install), digest_of(a));
  // Everything is missing from the empty install, so all four files come whole and the patch is as
  // large as the release.
  EXPECT_EQ(first->operations, (std::map<std::string, int>{{"add", 4}}));
  EXPECT_EQ(first->offer.patch_bytes, first->offer.total_bytes);
  EXPECT_EQ(first->done.full_download_percent, 100);

  start(b, {"--previous", a.string()});
  // The deltas from A (the big file and readme.txt) are ready before a client asks for them.
  EXPECT_THAT(peer_.log(), HasSubstr("deltas from the previous releases: 2 ready"));
  std::vector<std::string> prepared;
  for (const auto& file : fs::directory_iterator(peer_.delta_cache())) {
    prepared.push_back(file.path().filename().string());
  }
  // directory_iterator gives no fixed order, so both lists are sorted before they are compared.
  std::sort(prepared.begin(), prepared.end());
  // The cache names a delta by the digests of the old and new content, not by path. The unchanged
  // one.txt and the new deep.txt need none, which leaves two.
  const auto delta_name = [&](const std::string& path) {
    const auto from = blob_digest(a / path);
    const auto to = blob_digest(b / path);
    EXPECT_TRUE(from && to);
    return from && to ? from->to_hex() + "-" + to->to_hex() + ".vcdiff" : std::string();
  };
  std::vector<std::string> expected = {delta_name("bin/game"), delta_name("readme.txt")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(prepared, expected);
  auto second = patch(install);
  ASSERT_TRUE(second) << second.error().to_string() << "\n" << peer_.log();
  EXPECT_EQ(second->done.final_digest, digest_of(b));
  EXPECT_EQ(digest_of(install), digest_of(b));
  EXPECT_EQ(second->operations["remove"], 1);
  EXPECT_EQ(second->operations["add"], 1);
  EXPECT_EQ(second->operations["delta"], 1);  // the big file
  // With exactly one delta, this means one full file: readme.txt is sent whole although its delta
  // is ready.
  EXPECT_EQ(second->operations["delta"] + second->operations["full"], 2);
  EXPECT_LT(second->offer.patch_bytes, 100'000u);
  // The total covers the whole of B, unchanged files included: 3'000'019 for the big file plus
  // three text files of 10 bytes each, 3'000'049 in all.
  EXPECT_EQ(second->offer.total_bytes, edited.size() + 10 + 10 + 10);
  EXPECT_LT(second->done.full_download_percent, 5);
  EXPECT_FALSE(fs::exists(install / "data" / "old.txt"));

  // A client that is up to date is offered nothing and still gets Done.
  auto third = patch(install);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->offer.patch_bytes, 0u);
  EXPECT_TRUE(third->operations.empty());
  EXPECT_EQ(third->done.final_digest, digest_of(b));
}

// The server reads what the page cache holds on its connections' threads and the rest on its
// blocking pool: files that have left the page cache after the server loaded them are served
// whole all the same.
TEST_F(ServeTest, ServesFilesThatAreNoLongerInThePageCache) {
  const fs::path release = dir_ / "release";
  write_file(release / "bin" / "game", test_support::pseudo_random_content(3'000'000, 7));
  write_file(release / "data" / "small.txt", "small\n");
  start(release);  // hashing the release brought it into the page cache
  for (const char* file : {"bin/game", "data/small.txt"}) {
    ASSERT_EQ(test_support::evict_from_page_cache(release / file), 0u) << file;
  }
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  auto run = patch(install);
  ASSERT_TRUE(run) << run.error().to_string() << "\n" << peer_.log();
  EXPECT_EQ(run->operations, (std::map<std::string, int>{{"add", 2}}));
  EXPECT_EQ(digest_of(install), digest_of(release));
}

TEST_F(ServeTest, ADeltaThatCannotBeMadeIsSentWhole) {
  // The delta cache lies below a plain file: no delta can be stored, so the deltas from A fail
  // while the server starts. It starts all the same, and a client on A gets B's files whole.
  const fs::path a = dir_ / "release-a";
  const fs::path b = dir_ / "release-b";
  const std::string content = test_support::pseudo_random_content(200'000, 3);
  write_file(a / "data.bin", content);
  write_file(b / "data.bin", content + "appended");
  write_file(dir_ / "not-a-directory", "a file");
  peer_.share_delta_cache(dir_ / "not-a-directory" / "deltas");
  start(b, {"--previous", a.string()});
  EXPECT_THAT(peer_.log(), HasSubstr("no delta, its clients get the whole file: encoding the delta "
                                     "from " +
                                     (a / "data.bin").string()));
  EXPECT_THAT(peer_.log(), HasSubstr("deltas from the previous releases: 0 ready"));

  const fs::path install = dir_ / "install";
  fs::copy(a, install, fs::copy_options::recursive);
  auto run = patch(install);
  ASSERT_TRUE(run) << run.error().to_string() << "\n" << peer_.log();
  EXPECT_EQ(digest_of(install), digest_of(b));
  EXPECT_EQ(run->operations, (std::map<std::string, int>{{"full", 1}}));
  EXPECT_THAT(peer_.log(), HasSubstr("no delta, sending the whole file"));
}

TEST_F(ServeTest, TwoServersShareOneDeltaCacheWhileBothEncode) {
  // Four files edited between A and B. Both servers start at once with A as the previous
  // release, so both encode the same four deltas into the one directory at the same time.
  const fs::path a = dir_ / "release-a";
  const fs::path b = dir_ / "release-b";
  for (int i = 0; i < 4; ++i) {
    const std::string name = "data/file" + std::to_string(i) + ".bin";
    // The second argument differs per file, so the four contents differ. Equal contents would
    // share one delta name and the count of four at the end would not hold.
    std::string content = test_support::pseudo_random_content(1'500'000, 10 + i);
    write_file(a / name, content);
    content.replace(700'000, 6, "edited");
    write_file(b / name, content + "more");
  }
  const fs::path shared = dir_ / "shared-deltas";
  test_support::ServerPeer other;
  // Both peers get the shared directory before either server starts.
  peer_.share_delta_cache(shared);
  other.share_delta_cache(shared);
  // The second server starts on its own thread so that the two starts overlap. If `start` fails
  // its ASSERT it still returns here, so the join is always reached.
  std::thread starting([&] { other.serve(b, {"--previous", a.string()}); });
  start(b, {"--previous", a.string()});
  starting.join();
  ASSERT_TRUE(other.listening()) << other.log();

  constexpr int kClientsEach = 3;
  std::vector<fs::path> installs;
  // Sized up front, so each client thread writes to its own slot and no lock is needed.
  std::vector<std::optional<Result<PatchRun>>> runs(2 * kClientsEach);
  std::vector<std::thread> clients;
  // All installs are made before the first thread starts, because push_back could move the
  // vector's elements while a client reads its path. Each starts as a copy of A, so all four files
  // can come as deltas.
  for (int i = 0; i < 2 * kClientsEach; ++i) {
    installs.push_back(dir_ / ("install-" + std::to_string(i)));
    fs::copy(a, installs.back(), fs::copy_options::recursive);
  }
  for (int i = 0; i < 2 * kClientsEach; ++i) {
    // Even clients go to one server and odd ones to the other, three each. The lambda copies `i`,
    // which changes with the next round.
    const test_support::ServerPeer& server = i % 2 == 0 ? peer_ : other;
    clients.emplace_back([&, i, port = server.port(), key = server.key().public_key] {
      test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        runs[i].emplace(co_await patch_dir(port, key, installs[i]));
      });
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < 2 * kClientsEach; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i] && *runs[i]) << (runs[i] ? runs[i]->error().to_string() : "no run") << "\n"
                                     << peer_.log() << other.log();
    EXPECT_EQ((*runs[i])->operations, (std::map<std::string, int>{{"delta", 4}}));
    EXPECT_EQ(digest_of(installs[i]), digest_of(b));
  }
  // One stored delta per file and nothing else: no temporary file is left behind.
  std::size_t stored = 0;
  for (const auto& file : fs::directory_iterator(shared)) {
    EXPECT_EQ(file.path().extension(), ".vcdiff") << file.path();
    // A hidden name such as .x.vcdiff has the right extension and would pass the check above, but
    // not this one.
    EXPECT_NE(file.path().filename().string().front(), '.') << file.path();
    ++stored;
  }
  EXPECT_EQ(stored, 4u);
}

TEST_F(ServeTest, RefusesAClientKeyOffTheListAndLogsIt) {
  const fs::path release = dir_ / "release";
  write_file(release / "a.txt", "a");
  // A comment line and one key of 64 hex digits, which the client's freshly generated key does not
  // match.
  write_file(dir_ / "clients", "# nobody we know\n" + std::string(64, '7') + "\n");
  start(release, {"--clients", (dir_ / "clients").string()});
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  auto refused = patch(install);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("access_denied"));
  // The client learns only of access_denied; the reason stands in the server's log, which is
  // waited for because the server is a process of its own.
  EXPECT_TRUE(peer_.wait_for_log("refused client ")) << peer_.log();
  EXPECT_THAT(peer_.log(), HasSubstr("client key is not allowed"));
  EXPECT_FALSE(fs::exists(install / "a.txt"));
}

TEST_F(ServeTest, SighupPicksUpAChangedRelease) {
  const fs::path release = dir_ / "release";
  write_file(release / "a.txt", "first");
  start(release);
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  ASSERT_TRUE(patch(install));
  write_file(release / "b.txt", "added later");
  peer_.signal(SIGHUP);
  // Patching before this line appears could still get the old release.
  ASSERT_TRUE(peer_.wait_for_log("serving the new release")) << peer_.log();
  auto again = patch(install);
  ASSERT_TRUE(again) << again.error().to_string();
  // The first run already brought a.txt, so only the new file is sent.
  EXPECT_EQ(again->operations, (std::map<std::string, int>{{"add", 1}}));
  EXPECT_EQ(digest_of(install), digest_of(release));
}

// A release as a build leaves it: a link to a file that only the build machine has, a link out
// of the release and one inside it. The server starts, warns of the two it leaves out and
// serves the rest, the link inside as a copy of its target.
TEST_F(ServeTest, ServesAReleaseWithADanglingLinkAndNothingOutsideIt) {
  const fs::path release = dir_ / "release";
  write_file(release / "bin" / "game", test_support::pseudo_random_content(200'000, 3));
  write_file(release / "readme.txt", "version 1\n");
  write_file(dir_ / "outside" / "secret.txt", "top secret");  // as long as readme.txt
  fs::create_directories(release / "lib" / "security");
  fs::create_symlink(dir_ / "certs" / "cacerts", release / "lib" / "security" / "cacerts");
  fs::create_symlink("../outside/secret.txt", release / "escape");
  fs::create_symlink("bin/game", release / "game");
  start(release);
  EXPECT_THAT(peer_.log(), HasSubstr("warning: leaving out the link " +
                                     (release / "lib" / "security" / "cacerts").native() + " -> " +
                                     (dir_ / "certs" / "cacerts").native() + ": missing target\n"));
  EXPECT_THAT(peer_.log(),
              HasSubstr("warning: leaving out the link " + (release / "escape").native() +
                        " -> ../outside/secret.txt: points outside the release"));
  EXPECT_THAT(peer_.log(), HasSubstr(": 3 files, 400010 bytes"));

  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  auto run = patch(install);
  ASSERT_TRUE(run) << run.error().to_string() << "\n" << peer_.log();
  EXPECT_EQ(run->operations, (std::map<std::string, int>{{"add", 3}}));
  EXPECT_EQ(digest_of(install), run->done.final_digest);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), install).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bin/game", "game", "readme.txt"}));
  EXPECT_FALSE(fs::is_symlink(install / "game"));
  EXPECT_EQ(read_binary_file(install / "game").value(),
            read_binary_file(release / "bin" / "game").value());

  // readme.txt swapped for a link out of the release after the load, with the size the plan
  // expects: a new client is not sent what it leads to.
  fs::remove(release / "readme.txt");
  fs::create_symlink("../outside/secret.txt", release / "readme.txt");
  const fs::path second = dir_ / "second";
  fs::create_directories(second);
  auto refused = patch(second);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(peer_.wait_for_log((release / "readme.txt").native() + " lies outside the release"))
      << peer_.log();
  EXPECT_FALSE(fs::exists(second / "readme.txt"));
}

TEST_F(ServeTest, RefusesABadCommandLine) {
  const auto r = test_support::run_process(
      LUMBRAKE_BIN_DIR "/lumbrake-server",
      {"lumbrake-server", "serve", "--release", dir_.path().string(), "--key", "k", "--bogus", "1"},
      {});
  EXPECT_NE(r.exit_status, 0);
  EXPECT_THAT(r.err, HasSubstr("unknown option --bogus"));
}

// Every congestion controller brings a release across; an unknown one is refused at start.
TEST_F(ServeTest, TheCongestionControllerIsAnOption) {
  const fs::path release = dir_ / "release";
  write_file(release / "big", test_support::pseudo_random_content(3'000'000, 9));
  for (const char* congestion : {"cubic", "bbr", "bbr2"}) {
    SCOPED_TRACE(congestion);
    // Each controller fills its own new directory; in a shared one, the second and third would
    // find nothing left to transfer.
    expect_served(release, {"--congestion", congestion}, std::string("install-") + congestion);
  }
  // Calls the peer directly, since `start` asserts that the server is listening.
  peer_.serve(release, {"--congestion", "reno"});
  EXPECT_FALSE(peer_.listening());
  EXPECT_THAT(peer_.log(),
              HasSubstr("unknown congestion control \"reno\"; the choices are cubic, bbr, bbr2"));
}

// --max-datagram takes a size QUIC allows and one UDP packet carries, and nothing else.
TEST_F(ServeTest, MaxDatagramIsAQuicDatagramSize) {
  const fs::path release = dir_ / "release";
  write_file(release / "big", test_support::pseudo_random_content(300'000, 9));
  // One below and one above the range, trailing text, a sign, and no digits at all. The upper
  // limit is the largest IPv4 UDP payload: 65535 less 20 bytes of IP header and 8 of UDP header is
  // 65507.
  for (const char* size : {"1199", "65508", "1452x", "-1452", ""}) {
    SCOPED_TRACE(size);
    peer_.serve(release, {"--max-datagram", size});
    EXPECT_FALSE(peer_.listening());
    EXPECT_THAT(peer_.log(),
                HasSubstr(fmt::format("invalid --max-datagram \"{}\"; it takes a number of bytes "
                                      "from 1200 to 65507",
                                      size)));
  }
  // Both ends of the range are allowed, and each has to carry a whole release across, not just
  // start.
  for (const char* size : {"1200", "65507"}) {
    SCOPED_TRACE(size);
    expect_served(release, {"--max-datagram", size}, std::string("install-") + size);
  }
}

// --encode-memory and --cache-limit take a number of MiB, and a budget smaller than any encode
// still encodes.
TEST_F(ServeTest, EncodeMemoryAndCacheLimitAreNumbersOfMebibytes) {
  const fs::path a = dir_ / "release-a";
  const fs::path b = dir_ / "release-b";
  const std::string content = test_support::pseudo_random_content(300'000, 4);
  write_file(a / "data.bin", content);
  write_file(b / "data.bin", "prefix" + content);
  const struct {
    const char* option;
    const char* most;
  } options[] = {{"--encode-memory", "1048576"}, {"--cache-limit", "1073741824"}};
  for (const auto& option : options) {
    const std::string beyond = std::to_string(std::stoull(option.most) + 1);
    for (const std::string& mib : {std::string("0"), beyond, std::string("12x"), std::string()}) {
      SCOPED_TRACE(fmt::format("{} {}", option.option, mib));
      peer_.serve(b, {option.option, mib});
      EXPECT_FALSE(peer_.listening());
      EXPECT_THAT(peer_.log(), HasSubstr(fmt::format("invalid {} \"{}\"; it takes a number of "
                                                     "MiB from 1 to {}",
                                                     option.option, mib, option.most)));
    }
  }
  start(b, {"--previous", a.string(), "--encode-memory", "1", "--cache-limit", "1"});
  EXPECT_THAT(peer_.log(), HasSubstr("deltas from the previous releases: 1 ready"));
}

// --metrics takes an IPv4 address and a port it can listen on, --server-id a number from 0 to
// 255; anything else is refused before the server listens. Both ends of the range serve.
TEST_F(ServeTest, MetricsAddressAndServerIdAreCheckedAtStart) {
  const fs::path release = dir_ / "release";
  write_file(release / "a.txt", "a");
  // A port that is taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken_at = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  const auto bad_address = [](const std::string& text) {
    return fmt::format(
        "invalid --metrics \"{}\"; it takes an IPv4 address and a port, e.g. 127.0.0.1:9464", text);
  };
  const auto bad_id = [](const std::string& text) {
    return fmt::format("invalid --server-id \"{}\"; it takes a number from 0 to 255", text);
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--metrics", "[::1]:9464"}, bad_address("[::1]:9464")},
      {{"--metrics", "localhost:9464"}, bad_address("localhost:9464")},
      {{"--metrics", "127.0.0.1"}, bad_address("127.0.0.1")},
      {{"--metrics", "999.1.1.1:80"}, bad_address("999.1.1.1:80")},
      {{"--metrics", "127.0.0.1:65536"}, bad_address("127.0.0.1:65536")},
      {{"--metrics", taken_at}, "cannot serve metrics on " + taken_at},
      {{"--server-id", "256"}, bad_id("256")},
      {{"--server-id", "-1"}, bad_id("-1")},
      {{"--server-id", "one"}, bad_id("one")},
      {{"--server-id", ""}, bad_id("")},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(options[1]);
    peer_.serve(release, options);
    EXPECT_FALSE(peer_.listening());
    EXPECT_EQ(peer_.exit_status(), 1);
    EXPECT_THAT(peer_.log(), HasSubstr(error));
  }
  ::close(taken);
  for (const char* id : {"0", "255"}) {
    SCOPED_TRACE(id);
    expect_served(release, {"--server-id", id}, std::string("install-") + id);
    EXPECT_THAT(peer_.log(), HasSubstr(std::string("and server id ") + id + "\n"));
  }
}

}  // namespace
}  // namespace lumbrake
