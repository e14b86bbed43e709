// The self-update end to end: a copy of the real lumbrake-client in a temporary directory checks
// https_test_server.py on loopback (trusted through SSL_CERT_FILE) for a new build, and the
// tests look at its standard error, the requests the server received, the cache file, the copy
// on disk and, when a new build was started, what that build was started with. The "new build"
// is record_args, which writes down its executable and its argument words; some cases serve
// the client itself as the new build. Builds are signed by the openssl tool with the key of RFC
// 8032's TEST 2, whose public key the configuration pins as `server_public_key`.
//
// Without a display (kNoDisplay), a start that gets past the self-update ends at the window with
// EA008.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "client_environment.h"
#include "https_test_server.h"
#include "test_vectors.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;
using lumbrake::test_support::permission_bits;
using test_support::HttpsTestServer;
using test_support::OpensslSigner;
using test_support::ProcessResult;
using test_support::read_file;
using test_support::redirect;
using test_support::Route;
using test_support::TempDir;
using test_support::TestAuthority;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kFreshCache =
    "firstrun = true\nneed_fullscan = true\n\n[self_update_data]\n\n[manifest]\n";
constexpr std::uint64_t kDownloadLimit = 134'217'728;

// The validators as the server sends them and as the cache holds them.
struct Validators {
  std::optional<std::string> etag = std::nullopt;
  std::optional<std::string> content_length = std::nullopt;
  std::optional<std::string> last_modified = std::nullopt;
};

const Validators kOld{"\"v1\"", "1000", "Mon, 14 Dec 2026 10:00:00 GMT"};

// A cache file written the way no save writes it (a comment, other spacing), so that a test can
// tell whether the client saved it.
std::string hand_written_cache(const Validators& v) {
  std::string text =
      "# written by hand\nfirstrun = false\nneed_fullscan   = false\n[self_update_data]\n";
  if (v.etag) text += "etag = '" + *v.etag + "'\n";
  if (v.content_length) text += "content_length = \"" + *v.content_length + "\"\n";
  if (v.last_modified) text += "last_modified = \"" + *v.last_modified + "\"\n";
  return text + "[manifest]\n\"bin/game\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n";
}

// The server's key, whose public key the configuration pins, and another key.
const OpensslSigner& server_signer() {
  static const OpensslSigner signer(
      test_support::bytes_from_hex(test_support::kRfc8032Test2.secret_hex));
  return signer;
}
const OpensslSigner& other_signer() {
  static const OpensslSigner signer(
      test_support::bytes_from_hex(test_support::kRfc8032Test3.secret_hex));
  return signer;
}

// The new build's route: its validators as headers ("content-length" from the body when
// `v.content_length` is set, none otherwise) and `body` as the body.
Route build_route(const Validators& v, const fs::path& body) {
  Route route{
      .path = "/lumbrake-client", .body_file = body, .send_length = v.content_length.has_value()};
  if (v.etag) route.headers.emplace_back("ETag", *v.etag);
  if (v.last_modified) route.headers.emplace_back("Last-Modified", *v.last_modified);
  return route;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    fs::create_directories(client().parent_path());
    fs::copy_file(LUMBRAKE_BIN_DIR "/lumbrake-client", client());
    fs::permissions(client(), fs::perms(0750));
    original_client_ = read_file(client());
    set_patcher_url(server_.url("/lumbrake-client"));
  }

  void set_patcher_url(const std::string& url) const {
    std::string text = client::test_support::valid_config_text();
    const std::string_view old_url = "https://patcher.example.invalid/fixme/lumbrake-client";
    text.replace(text.find(old_url), old_url.size(), url);
    write_file(config(), text);
  }

  // Runs the copy at `program` (the client copy unless given) as "lumbrake-client" with `args`.
  ProcessResult run(std::vector<std::string> args, std::optional<fs::path> program = std::nullopt,
                    const fs::path& trusted = TestAuthority::get().ca_file()) const {
    args.insert(args.begin(), "lumbrake-client");
    std::vector<std::string> environment = {
        "HOME=" + home().string(), "SSL_CERT_FILE=" + trusted.string(),
        "LUMBRAKE_RECORD_ARGS_TO=" + record().string(), std::string(test_support::kNoDisplay)};
    environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
    return test_support::run_process(program.value_or(client()).string(), args, environment);
  }

  // What record_args wrote: its executable, then its argument words, argv[0] first.
  std::vector<std::string> recorded() const {
    std::vector<std::string> words;
    const std::string text = read_file(record());
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }

  // The route of the signature over the bytes of the file at `build` by `signer`, at the build's
  // URL with ".sig" appended.
  Route signature_route(const fs::path& build, const OpensslSigner& signer = server_signer()) {
    const fs::path signature = dir_ / ("signature-" + std::to_string(++signatures_));
    signer.sign(build, signature);
    return Route{.path = "/lumbrake-client.sig", .body_file = signature};
  }

  // The build's route and the route of its signature by the server's key.
  std::vector<Route> signed_build(const Validators& v, const fs::path& body) {
    return {build_route(v, body), signature_route(body)};
  }

  static std::string new_build() { return read_file(RECORD_ARGS_PROGRAM); }
  static std::uint64_t new_build_size() { return fs::file_size(RECORD_ARGS_PROGRAM); }

  // Start-up got past the self-update to the window, which cannot open without a display.
  static void expect_stopped_at_the_window(const ProcessResult& r, std::string_view before = "") {
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith(std::string(before) + "Error: EA008\n\nCaused by:\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }

  fs::path client() const { return dir_ / "app/lumbrake-client"; }
  fs::path config() const { return dir_ / "config.toml"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path cache_dir() const { return home() / ".cache/lumbrake"; }
  fs::path cache_file() const { return cache_dir() / "cache.toml"; }
  fs::path download() const { return cache_dir() / "lumbrake-client"; }
  fs::path record() const { return dir_ / "record"; }

  TempDir dir_;
  HttpsTestServer server_;
  std::string original_client_;
  std::vector<std::string> extra_environment_;  // for every run, after the usual variables
  int signatures_ = 0;                          // signature files made so far
};

// --- no new build: one HEAD and nothing else ---

struct SameBuildCase {
  std::string name;
  std::function<std::vector<Route>(const fs::path& body)> routes;
  Validators cached;
  std::vector<std::string> requests;
};

class SameBuildTest : public SelfUpdateTest, public ::testing::WithParamInterface<SameBuildCase> {};

TEST_P(SameBuildTest, EqualValidatorsMeanNoDownloadAndNoSave) {
  const std::string cache = hand_written_cache(GetParam().cached);
  write_file(cache_file(), cache);
  server_.set_routes(GetParam().routes(RECORD_ARGS_PROGRAM));

  const ProcessResult r = run({"-c", config().string()});
  expect_stopped_at_the_window(r);
  EXPECT_EQ(server_.request_lines(), GetParam().requests);
  EXPECT_EQ(read_file(cache_file()), cache);
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_EQ(read_file(client()), original_client_);
}

// The requests that ten_redirects_then() makes the client send.
std::vector<std::string> heads_through_ten_redirects() {
  std::vector<std::string> lines = {"HEAD /lumbrake-client"};
  for (int i = 1; i <= 10; ++i) lines.push_back("HEAD /hop" + std::to_string(i));
  return lines;
}

// /lumbrake-client redirects to /hop1, which redirects to /hop2, and so on to /hop10, which
// answers with `last`.
std::vector<Route> ten_redirects_then(Route last) {
  std::vector<Route> routes = {redirect("/lumbrake-client", "/hop1")};
  routes.back().headers.emplace_back("ETag", "\"hop\"");
  for (int i = 1; i < 10; ++i) {
    routes.push_back(redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1)));
  }
  last.path = "/hop10";
  routes.push_back(std::move(last));
  return routes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameBuildTest,
    ::testing::Values(
        SameBuildCase{"AllThreeEqual",
                      [](const fs::path&) {
                        return std::vector<Route>{
                            Route{.path = "/lumbrake-client",
                                  .headers = {{"ETag", *kOld.etag},
                                              {"Last-Modified", *kOld.last_modified}},
                                  .body_size = 1000}};  // Content-Length as cached
                      },
                      kOld,
                      {"HEAD /lumbrake-client"}},
        SameBuildCase{
            "AllAbsentOnBothSides",
            [](const fs::path& body) { return std::vector<Route>{build_route({}, body)}; },
            {},
            {"HEAD /lumbrake-client"}},
        SameBuildCase{"ValueThatIsNotTextCountsAsAbsent",
                      [](const fs::path& body) {
                        return std::vector<Route>{build_route({"\"caf\xe9\"", {}, "\x01"}, body)};
                      },
                      {},
                      {"HEAD /lumbrake-client"}},
        SameBuildCase{"FromTheFinalResponseAfterTenRedirects",
                      [](const fs::path& body) {
                        return ten_redirects_then(build_route({"\"v2\"", {}, {}}, body));
                      },
                      {"\"v2\"", {}, {}},
                      heads_through_ten_redirects()}),
    test_support::CaseName());

TEST_F(SelfUpdateTest, ProxyFromTheEnvironmentTunnelsTheCheck) {
  const std::string cache = hand_written_cache({"\"v2\""});
  write_file(cache_file(), cache);
  server_.set_routes({build_route({"\"v2\""}, RECORD_ARGS_PROGRAM)});
  extra_environment_ = {"https_proxy=" + server_.proxy_url()};
  expect_stopped_at_the_window(run({"-c", config().string()}));
  EXPECT_THAT(server_.request_lines(),
              ElementsAre("CONNECT " + server_.https_authority(), "HEAD /lumbrake-client"));

  // no_proxy names the server: the check goes straight to it.
  extra_environment_.push_back("no_proxy=127.0.0.1");
  expect_stopped_at_the_window(run({"-c", config().string()}));
  EXPECT_THAT(server_.request_lines(),
              ElementsAre("CONNECT " + server_.https_authority(), "HEAD /lumbrake-client",
                          "HEAD /lumbrake-client"));
  EXPECT_EQ(read_file(cache_file()), cache);
}

TEST_F(SelfUpdateTest, NoUpdateOptionSendsNoRequest) {
  server_.set_routes({build_route({"\"v2\""}, RECORD_ARGS_PROGRAM)});
  expect_stopped_at_the_window(run({"-n", "-c", config().string()}));
  EXPECT_THAT(server_.requests(), IsEmpty());
  EXPECT_EQ(read_file(cache_file()), kFreshCache);
}

// --- failures: EA007 over the step's code, and the client on disk untouched ---

struct FailureCase {
  std::string name;
  std::vector<Route> routes;
  std::string code;   // under EA007
  std::string cause;  // a part of the cause under the code
  bool downloads;     // "Downloading new patcher..." comes first
  std::vector<std::string> requests;
};

class FailureTest : public SelfUpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, StopsWithEa007BeforeTheWindow) {
  const std::string cache = hand_written_cache(kOld);
  write_file(cache_file(), cache);
  server_.set_routes(GetParam().routes);

  const ProcessResult r = run({"-c", config().string()});
  EXPECT_EQ(r.exit_status, 1);
  const std::string head = GetParam().downloads ? "Downloading new patcher...\n" : "";
  EXPECT_THAT(r.err, StartsWith(head + "Error: EA007\n\nCaused by:\n    0: " + GetParam().code +
                                "\n    1: "));
  EXPECT_THAT(r.err, HasSubstr(GetParam().cause));
  EXPECT_EQ(server_.request_lines(), GetParam().requests);
  EXPECT_EQ(read_file(client()), original_client_);
  EXPECT_EQ(permission_bits(client()), 0750u);
  EXPECT_EQ(read_file(cache_file()), cache);
  EXPECT_FALSE(fs::exists(download()));
}

const std::vector<std::string> kHeadThenGet = {"HEAD /lumbrake-client", "GET /lumbrake-client"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailureCase{"NotFound", {}, "EA042", "with status 404", false, {"HEAD /lumbrake-client"}},
        FailureCase{"ElevenRedirects",
                    [] {
                      std::vector<Route> routes = ten_redirects_then(redirect("", "/hop11"));
                      routes.push_back(Route{.path = "/hop11"});
                      return routes;
                    }(),
                    "EA042", "Maximum (10) redirects followed", false,
                    heads_through_ten_redirects()},
        FailureCase{"GetRefused",
                    {Route{.path = "/lumbrake-client", .get_status = 500, .body_size = 10}},
                    "EA045",
                    "with status 500",
                    true,
                    kHeadThenGet},
        FailureCase{"BodyOneByteOverTheLimit",
                    {Route{.path = "/lumbrake-client", .body_size = kDownloadLimit + 1}},
                    "EA046",
                    "announces a body of 134217729 bytes, more than the limit of 134217728 bytes",
                    true,
                    kHeadThenGet},
        FailureCase{"BodyOneByteOverTheLimitWithoutLength",
                    {Route{.path = "/lumbrake-client",
                           .headers = {{"ETag", "\"v2\""}},
                           .body_size = kDownloadLimit + 1,
                           .send_length = false}},
                    "EA046",
                    "larger than the limit of 134217728 bytes",
                    true,
                    kHeadThenGet},
        FailureCase{"BodyCutShort",
                    {Route{.path = "/lumbrake-client", .body_size = 5000, .truncate_to = 100}},
                    "EA046",
                    "partial file",
                    true,
                    kHeadThenGet}),
    test_support::CaseName());

// The running executable's file is deleted (by the server, when the HEAD request arrives) under
// the running client: its file status cannot be read on the first run, and on a later run,
// after the download, it cannot be replaced.
struct ExecutableGoneCase {
  std::string name;
  bool first_run;
  std::string report_head;  // standard error up to the cause under the code
};

class ExecutableGoneTest : public SelfUpdateTest,
                           public ::testing::WithParamInterface<ExecutableGoneCase> {};

TEST_P(ExecutableGoneTest, IsReportedUnderItsStep) {
  if (!GetParam().first_run) write_file(cache_file(), hand_written_cache(kOld));
  Route route = build_route({"\"v2\""}, RECORD_ARGS_PROGRAM);
  route.remove_on_head = client();
  server_.set_routes({route, signature_route(RECORD_ARGS_PROGRAM)});

  const ProcessResult r = run({"-c", config().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith(GetParam().report_head + client().string() + " (deleted)\n"));
  EXPECT_THAT(r.err, HasSubstr("No such file or directory (os error 2)\n"));
  EXPECT_FALSE(fs::exists(client()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutableGoneTest,
    ::testing::Values(
        ExecutableGoneCase{"FirstRunCannotReadItsSize", true,
                           "Error: EA007\n\nCaused by:\n    0: EA044\n    1: cannot stat "},
        ExecutableGoneCase{"LaterRunCannotReplaceIt", false,
                           "Downloading new patcher...\nError: EA007\n\nCaused by:\n    0: EA049\n"
                           "    1: cannot stat "}),
    test_support::CaseName());

TEST_F(SelfUpdateTest, PlainHttpUrlSendsNoRequest) {
  write_file(cache_file(), hand_written_cache(kOld));
  server_.set_routes({build_route({"\"v2\""}, RECORD_ARGS_PROGRAM)});
  set_patcher_url(server_.plain_url("/lumbrake-client"));
  const ProcessResult r = run({"-c", config().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: EA007\n\nCaused by:\n    0: EA042\n    1: not an https URL: \"" +
                       server_.plain_url("/lumbrake-client") + "\"\n");
  EXPECT_THAT(server_.requests(), IsEmpty());  // neither port heard anything
}

TEST_F(SelfUpdateTest, CertificateFromAnotherAuthorityIsRefused) {
  write_file(cache_file(), hand_written_cache(kOld));
  server_.set_routes({build_route({"\"v2\""}, RECORD_ARGS_PROGRAM)});
  const ProcessResult r =
      run({"-c", config().string()}, std::nullopt, TestAuthority::get().other_ca_file());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: EA007\n\nCaused by:\n    0: EA042\n    1: HEAD " +
                                server_.url("/lumbrake-client") + " failed: "));
  EXPECT_THAT(r.err, HasSubstr("SSL certificate problem"));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(SelfUpdateTest, DownloadThatCannotBeWrittenIsEa047) {
  write_file(cache_file(), hand_written_cache(kOld));
  write_file(download() / "in-the-way", "");  // a directory where the download goes
  server_.set_routes(signed_build({"\"v2\""}, RECORD_ARGS_PROGRAM));
  const ProcessResult r = run({"-c", config().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Downloading new patcher...\nError: EA007\n\nCaused by:\n    0: EA047\n    1: Is a "
            "directory (os error 21)\n");
  EXPECT_EQ(read_file(client()), original_client_);
}

// --- a new build ---

TEST_F(SelfUpdateTest, NewBuildReplacesTheClientAndStartsWithTheSameWords) {
  write_file(cache_file(), hand_written_cache(kOld));
  const Validators fresh{"\"v2\"", std::to_string(new_build_size()),
                         "Tue, 15 Dec 2026 02:47:00 GMT"};
  server_.set_routes(signed_build(fresh, RECORD_ARGS_PROGRAM));

  // -s is merged into need_fullscan only after the check, so the saved cache keeps false.
  const std::vector<std::string> words = {"-s", "-c", config().string(), "a free word", "--", "-n"};
  const ProcessResult r = run(words);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Downloading new patcher...\nLaunching new launcher...\nnew build started\n");
  EXPECT_THAT(server_.request_lines(), ElementsAre("HEAD /lumbrake-client", "GET /lumbrake-client",
                                                   "GET /lumbrake-client.sig"));

  // The downloaded copy in the cache directory was started, with the same words.
  std::vector<std::string> expected = {download().string(), "lumbrake-client"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(recorded(), expected);

  EXPECT_EQ(read_file(download()), new_build());
  EXPECT_EQ(permission_bits(download()), 0755u);
  EXPECT_EQ(read_file(client()), new_build());
  EXPECT_EQ(permission_bits(client()), 0750u);
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(client().parent_path()), {}),
            std::set<fs::path>{client()});
  EXPECT_EQ(read_file(cache_file()),
            "firstrun = false\nneed_fullscan = false\n\n[self_update_data]\netag = \"\\\"v2\\\"\"\n"
            "content_length = \"" +
                *fresh.content_length +
                "\"\n"
                "last_modified = \"Tue, 15 Dec 2026 02:47:00 GMT\"\n\n[manifest]\n"
                "\"bin/game\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n");

  // The next start (of a client) finds the headers equal and downloads nothing.
  const std::string saved = read_file(cache_file());
  const fs::path next_client = dir_ / "next/lumbrake-client";
  fs::create_directories(next_client.parent_path());
  fs::copy_file(LUMBRAKE_BIN_DIR "/lumbrake-client", next_client);
  expect_stopped_at_the_window(run({"-c", config().string()}, next_client));
  EXPECT_THAT(server_.request_lines(),
              ElementsAre("HEAD /lumbrake-client", "GET /lumbrake-client",
                          "GET /lumbrake-client.sig", "HEAD /lumbrake-client"));
  EXPECT_EQ(read_file(cache_file()), saved);
  EXPECT_EQ(read_file(next_client), original_client_);
}

TEST_F(SelfUpdateTest, NewBuildThatCannotRunIsReportedAfterTheReplacement) {
  write_file(cache_file(), hand_written_cache(kOld));
  const fs::path not_a_program = dir_ / "not-a-program";
  write_file(not_a_program, std::string(4096, 'x'));
  server_.set_routes(signed_build({"\"v2\"", "4096"}, not_a_program));
  const ProcessResult r = run({"-c", config().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Downloading new patcher...\nLaunching new launcher...\nError: EA007\n\n"
            "Caused by:\n    0: cannot start " +
                download().string() + "\n    1: Exec format error (os error 8)\n");
  // The replacement and the save happened before the start failed.
  EXPECT_EQ(fs::file_size(client()), 4096u);
  EXPECT_THAT(read_file(cache_file()),
              HasSubstr("etag = \"\\\"v2\\\"\"\ncontent_length = \"4096\"\n"));
}

// --- the build's signature: taken only when it is the server key's over the build's bytes ---

struct SignatureCase {
  std::string name;
  const OpensslSigner& (*signer)() = server_signer;
  bool sign_the_client = false;  // sign another build, the client itself, not the one published
  bool change_a_byte = false;    // publish the build with one byte changed after signing it
  // The signature's bytes: cut to this many, or followed by zero bytes up to this many; nullopt
  // publishes no signature at all.
  std::optional<std::size_t> signature_size = 64;
  bool send_length = true;  // the signature's response says how long it is
  // The report after "Downloading new patcher...", from the code under EA007 on; @SIG stands for
  // the signature's URL and @SIZE for the build's size. Empty: the build is taken.
  std::string report = {};
};

class SignatureTest : public SelfUpdateTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureTest, BuildIsTakenOnlyWithTheServerKeysSignatureOverIt) {
  const SignatureCase& c = GetParam();
  const std::string cache = hand_written_cache(kOld);
  write_file(cache_file(), cache);

  const fs::path build = dir_ / "build";
  std::string published = new_build();
  write_file(build, published);
  std::vector<Route> routes = {build_route({"\"v2\"", std::to_string(published.size())}, build)};
  if (c.signature_size) {
    const fs::path signature = dir_ / "build.sig";
    (*c.signer)().sign(c.sign_the_client ? client() : build, signature);
    std::string bytes = read_file(signature);
    ASSERT_EQ(bytes.size(), 64u);
    bytes.resize(*c.signature_size, '\0');
    write_file(signature, bytes);
    routes.push_back(Route{
        .path = "/lumbrake-client.sig", .body_file = signature, .send_length = c.send_length});
  }
  if (c.change_a_byte) {
    published[published.size() / 2] ^= 0x20;
    write_file(build, published);
  }
  server_.set_routes(routes);

  const ProcessResult r = run({"-c", config().string()});
  EXPECT_THAT(server_.request_lines(), ElementsAre("HEAD /lumbrake-client", "GET /lumbrake-client",
                                                   "GET /lumbrake-client.sig"));
  if (c.report.empty()) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "Downloading new patcher...\nLaunching new launcher...\nnew build started\n");
    EXPECT_TRUE(read_file(client()) == published);  // (not printed: a whole program)
    EXPECT_TRUE(read_file(download()) == published);
    EXPECT_THAT(read_file(cache_file()), HasSubstr("[self_update_data]\netag = \"\\\"v2\\\"\"\n"));
    return;
  }
  std::string report = c.report;
  const std::string signature_url = server_.url("/lumbrake-client.sig");
  for (std::size_t at; (at = report.find("@SIG")) != std::string::npos;) {
    report.replace(at, 4, signature_url);
  }
  if (const std::size_t at = report.find("@SIZE"); at != std::string::npos) {
    report.replace(at, 5, std::to_string(published.size()));
  }
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Downloading new patcher...\nError: EA007\n\nCaused by:\n    0: " + report);
  EXPECT_TRUE(read_file(client()) == original_client_);
  EXPECT_EQ(permission_bits(client()), 0750u);
  EXPECT_EQ(read_file(cache_file()), cache);
  EXPECT_FALSE(fs::exists(download()));
}

// The report of a signature refused under EA046 because of `cause`.
std::string refused_because(std::string_view cause) {
  return "EA046\n    1: the new build's signature @SIG is refused\n    2: " + std::string(cause) +
         "\n";
}

const std::string kNotTheServersSignature = refused_because(
    "it is not the signature of the server's key (server_public_key) over the @SIZE bytes of the "
    "build");

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureTest,
    ::testing::Values(
        SignatureCase{.name = "ByTheServersKey"},
        SignatureCase{
            .name = "ByAnotherKey", .signer = other_signer, .report = kNotTheServersSignature},
        SignatureCase{.name = "OneByteOfTheBuildChanged",
                      .change_a_byte = true,
                      .report = kNotTheServersSignature},
        SignatureCase{
            .name = "OfAnotherBuild", .sign_the_client = true, .report = kNotTheServersSignature},
        SignatureCase{.name = "Missing",
                      .signature_size = std::nullopt,
                      .report = "EA045\n    1: cannot fetch the new build's signature @SIG\n    2: "
                                "GET @SIG: the server answered @SIG with status 404\n"},
        SignatureCase{.name = "OfSixtyThreeBytes",
                      .signature_size = 63,
                      .report = refused_because("it is 63 bytes long; a signature is 64")},
        SignatureCase{.name = "OfSixtyFiveBytes",
                      .signature_size = 65,
                      .report = refused_because("GET @SIG: the response announces a body of 65 "
                                                "bytes, more than the limit of 64 bytes")},
        SignatureCase{.name = "OfSixtyFiveBytesWithoutLength",
                      .signature_size = 65,
                      .send_length = false,
                      .report = refused_because(
                          "GET @SIG: the response body is larger than the limit of 64 bytes")},
        SignatureCase{.name = "EmptyWithoutLength",
                      .signature_size = 0,
                      .send_length = false,
                      .report = refused_because("it is 0 bytes long; a signature is 64")}),
    test_support::CaseName());

// A refused build leaves the cache as it was, so the next start checks again, and takes the
// build once the server's signature of it is published.
TEST_F(SelfUpdateTest, BuildRefusedForWantOfASignatureIsTakenOnceItIsSigned) {
  write_file(cache_file(), hand_written_cache(kOld));
  std::vector<Route> routes = signed_build({"\"v2\""}, RECORD_ARGS_PROGRAM);
  server_.set_routes({routes[0]});
  const ProcessResult refused = run({"-c", config().string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("    0: EA045\n    1: cannot fetch the new build's signature"));

  server_.set_routes(routes);
  const ProcessResult taken = run({"-c", config().string()});
  EXPECT_EQ(taken.exit_status, 0) << taken.err;
  EXPECT_EQ(taken.err,
            "Downloading new patcher...\nLaunching new launcher...\nnew build started\n");
  EXPECT_THAT(
      server_.request_lines(),
      ElementsAre("HEAD /lumbrake-client", "GET /lumbrake-client", "GET /lumbrake-client.sig",
                  "HEAD /lumbrake-client", "GET /lumbrake-client", "GET /lumbrake-client.sig"));
  EXPECT_EQ(read_file(client()), new_build());
}

// --- the run that creates the cache ---

struct FirstRunCase {
  std::string name;
  bool serve_the_client;  // the published build is the client itself, else record_args
  bool send_length;
  bool downloads;
};

class FirstRunTest : public SelfUpdateTest, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(FirstRunTest, PublishedBuildOfTheSameSizeIsTakenAsThisOne) {
  const fs::path published =
      GetParam().serve_the_client ? dir_ / "published" : fs::path(RECORD_ARGS_PROGRAM);
  if (GetParam().serve_the_client) fs::copy_file(client(), published);
  Route route{.path = "/lumbrake-client",
              .headers = {{"ETag", "\"v2\""}},
              .body_file = published,
              .send_length = GetParam().send_length};
  server_.set_routes({route, signature_route(published)});

  const ProcessResult r = run({"-c", config().string()});
  if (!GetParam().downloads) {
    expect_stopped_at_the_window(r);
    EXPECT_THAT(server_.request_lines(), ElementsAre("HEAD /lumbrake-client"));
    EXPECT_EQ(read_file(cache_file()), kFreshCache);  // nothing saved
    return;
  }
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "Downloading new patcher...\nLaunching new launcher...\nnew build started\n");
  EXPECT_EQ(read_file(client()), new_build());
  EXPECT_THAT(read_file(cache_file()), StartsWith("firstrun = true\nneed_fullscan = true\n\n"
                                                  "[self_update_data]\netag = \"\\\"v2\\\"\"\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRunTest,
                         ::testing::Values(FirstRunCase{"SameSize", true, true, false},
                                           FirstRunCase{"NoContentLength", false, false, true},
                                           FirstRunCase{"OtherSize", false, true, true}),
                         test_support::CaseName());

// The first run takes a build of its own size as itself and saves nothing, so the next start
// (no longer the first) finds the headers different, downloads the same build, replaces itself
// with it and starts it, and that start finds the headers equal.
TEST_F(SelfUpdateTest, SameSizeOnTheFirstRunIsDownloadedOnTheNext) {
  const fs::path published = dir_ / "published";
  fs::copy_file(client(), published);
  server_.set_routes(signed_build({"\"v2\"", std::to_string(original_client_.size())}, published));

  expect_stopped_at_the_window(run({"-c", config().string()}));
  EXPECT_EQ(read_file(cache_file()), kFreshCache);

  const ProcessResult second = run({"-c", config().string()});
  expect_stopped_at_the_window(second, "Downloading new patcher...\nLaunching new launcher...\n");
  EXPECT_THAT(server_.request_lines(),
              ElementsAre("HEAD /lumbrake-client", "HEAD /lumbrake-client", "GET /lumbrake-client",
                          "GET /lumbrake-client.sig", "HEAD /lumbrake-client"));
  EXPECT_EQ(read_file(download()), original_client_);
  EXPECT_EQ(read_file(client()), original_client_);
  EXPECT_EQ(read_file(cache_file()),
            "firstrun = false\nneed_fullscan = true\n\n[self_update_data]\netag = \"\\\"v2\\\"\"\n"
            "content_length = \"" +
                std::to_string(original_client_.size()) + "\"\n\n[manifest]\n");
}

}  // namespace
}  // namespace lumbrake::client
