// Runs the real lumbrake-client with a controlled environment (HOME and XDG_CACHE_HOME in a
// temporary directory) and checks its exit status, its exact standard error, and the files
// it leaves behind.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"
#include "client_environment.h"

#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/main/startup.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_vectors.h"
#include "usage_text.h"

namespace lumbrake::client {
namespace {

using lumbrake::test_support::ProcessResult;
using lumbrake::test_support::read_file;
using lumbrake::test_support::TempDir;
using lumbrake::test_support::write_file;
using test_support::kUsageForLumbrakeClient;
using ::testing::HasSubstr;

// The comparisons with this text are byte for byte, so a change in the cache writer's key order,
// spacing or blank lines breaks them just as a changed default would.
constexpr std::string_view kFreshCache =
    "firstrun = true\nneed_fullscan = true\n\n[self_update_data]\n\n[manifest]\n";

// Each test gets its own fixture object and so its own directory. The fixture creates the
// configuration file but not `home()`, so a `.cache` found there after a run was made by the
// client.
class ClientProcessTest : public ::testing::Test {
 protected:
  // `dir_` is declared last in the class but is still constructed before this body runs, which is
  // why `config_path()` can be used here.
  ClientProcessTest() { write_file(config_path(), test_support::valid_config_text()); }

  // Runs the client as "lumbrake-client" with `args`; "{config}" in an argument stands
  // for the valid configuration file, "{dir}" for the temporary directory.
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    // argv[0] is a bare name, not the path of the program being run, and it counts as argument 0
    // when the client numbers its arguments in a message.
    std::vector<std::string> argv = {"lumbrake-client"};
    for (std::string& arg : args) argv.push_back(expand(std::move(arg)));
    // An empty list means the default, not an empty environment. A test that passes its own list
    // replaces this HOME and has to name one itself.
    if (environment.empty()) environment = {"HOME=" + home().string()};
    // This is added to a test's own list too, so no run can open a real window and hang there.
    environment.emplace_back(test_support::kNoDisplay);
    for (std::string& variable : environment) variable = expand(std::move(variable));
    return lumbrake::test_support::run_process(LUMBRAKE_BIN_DIR "/lumbrake-client", argv,
                                               environment);
  }

  // Replaces every occurrence of both tokens: with the directory /tmp/x, "--config={config}"
  // becomes "--config=/tmp/x/config.toml". Text without a token comes back unchanged, including
  // bytes that are not UTF-8.
  std::string expand(std::string text) const {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{config}", config_path()},
          {"{dir}", dir_.path().string()}}) {
      // Each search begins again at the start of the text, so the loop ends only because the
      // inserted path does not itself contain the token.
      for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  }

  // Start-up got past the configuration and the cache to the window, which cannot open in
  // this environment without a display: EA008 over SDL's error.
  static void expect_stopped_at_the_window(const ProcessResult& r) {
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // Matching from the very start also proves that nothing, such as a warning or the usage, was
    // printed before the error. What follows the heading is SDL's wording and is left open.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: EA008\n\nCaused by:\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config_path() const { return dir_ / "config.toml"; }
  std::filesystem::path cache_file() const { return home() / ".cache/lumbrake/cache.toml"; }

  TempDir dir_;
};

TEST_F(ClientProcessTest, NoArgumentsNeedsConfigWithoutUsage) {
  const ProcessResult r = run({});
  EXPECT_EQ(r.exit_status, 1);
  // The full comparison is what shows that the usage is absent; a rejected option (EA001) does
  // print it first.
  EXPECT_EQ(r.err, "Error: EA002: -c is a required option.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ClientProcessTest, HelpPrintsUsageOnly) {
  const ProcessResult r = run({"-h"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, kUsageForLumbrakeClient);
  EXPECT_EQ(r.out, "");
}

// The arguments would fail in two other ways if help did not come first: `-i` refuses an existing
// file with EA004, and reading this text as a configuration gives EA006. Status 0 shows that
// neither step was reached.
TEST_F(ClientProcessTest, HelpNeverReadsTheConfigurationNorTouchesTheCache) {
  write_file(dir_ / "broken.toml", "this is = = not toml");
  const ProcessResult r = run({"-c", "{dir}/broken.toml", "--help", "-i"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, kUsageForLumbrakeClient);
  EXPECT_EQ(read_file(dir_ / "broken.toml"), "this is = = not toml");
  EXPECT_FALSE(std::filesystem::exists(home() / ".cache"));
}

// `message` is only the part after "Error: EA001: "; the test adds the usage before it and the
// newline after it.
struct RejectCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

class CommandLineRejectTest : public ClientProcessTest,
                              public ::testing::WithParamInterface<RejectCase> {};

TEST_P(CommandLineRejectTest, PrintsUsageThenEa001) {
  const ProcessResult r = run(GetParam().args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            std::string(kUsageForLumbrakeClient) + "Error: EA001: " + GetParam().message + "\n");
  EXPECT_EQ(r.out, "");
  // No cache directory means the command line was refused before start-up reached the cache, even
  // in the cases that name a valid configuration.
  EXPECT_FALSE(std::filesystem::exists(home() / ".cache"));
}

// Repeating an option is an error even with the same value, or with another option in between. The
// last case shows that the whole command line is parsed before help is acted on: `-h` comes first,
// yet the unknown option after it still wins.
INSTANTIATE_TEST_SUITE_P(
    Rejections, CommandLineRejectTest,
    ::testing::Values(
        RejectCase{
            "ConfigTwice", {"-c", "{config}", "-c", "{config}"}, "Option 'c' given more than once"},
        RejectCase{
            "ScanTwice", {"-c", "{config}", "-s", "-n", "-s"}, "Option 's' given more than once"},
        RejectCase{"ConfigLast", {"-n", "-c"}, "Argument to option 'c' missing"},
        RejectCase{"InitWithValue",
                   {"-c", "{config}", "--init=x"},
                   "Option 'init' does not take an argument"},
        RejectCase{"UnknownShort", {"-c", "{config}", "-x"}, "Unrecognized option: 'x'"},
        RejectCase{
            "HelpDoesNotHideRejection", {"-h", "--verbose"}, "Unrecognized option: 'verbose'"}),
    test_support::CaseName());

class CommandLineAcceptTest : public ClientProcessTest,
                              public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CommandLineAcceptTest, StartsWithTheConfigurationSilently) {
  const ProcessResult r = run(GetParam());
  expect_stopped_at_the_window(r);
  // The cases with `-s` leave the same text as the others, because a new cache already has
  // need_fullscan = true.
  EXPECT_EQ(read_file(cache_file()), kFreshCache);
}

// Every form carries `-n`, since otherwise the start would end in the self-update check and not at
// the window. Words after "--" are free words, so the "-x" there is accepted although it is
// refused as an option, and a lone "-" is a free word as well.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineAcceptTest,
    ::testing::Values(std::vector<std::string>{"-n", "-c", "{config}"},
                      std::vector<std::string>{"-c{config}", "-n"},
                      std::vector<std::string>{"--config={config}", "-n"},
                      std::vector<std::string>{"--config", "{config}", "-n"},
                      std::vector<std::string>{"free", "-c", "{config}", "words", "-n"},
                      std::vector<std::string>{"-ns", "-c", "{config}", "-", "--", "-x"},
                      std::vector<std::string>{"-n", "-s", "--config", "{config}"}));

TEST_F(ClientProcessTest, ArgumentThatIsNotUtf8IsRefusedWithStatus2) {
  // The bad word is number 3 because the program name is 0, "-n" is 1 and "-c" is 2. The C++
  // escape \xe9 takes in any hex digits that follow it, so the character after it must not be one;
  // here it is a dot.
  const ProcessResult r = run({"-n", "-c", "caf\xe9.toml"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Error: argument 3 is not valid UTF-8: \"caf\\xe9.toml\"\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(home() / ".cache"));
}

// Current Linux kernels give every exec'd program at least an empty argv[0], so a start
// without any argument words is made by calling the entry directly.
TEST(RunClientTest, NoArgumentWordsAtAllIsRefusedWithStatus2) {
  ::testing::internal::CaptureStderr();
  // The null argv means the count has to be checked before any word is read. The call runs inside
  // the test process, so a crash here would end the whole test program.
  const int status = run_client(0, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "Error: started without any argument words, not even a program name\n");
}

// The existing text is not TOML, so EA004 instead of EA006 shows that the file is refused for
// existing, without being parsed.
TEST_F(ClientProcessTest, InitRefusesAnExistingFileAndLeavesIt) {
  write_file(dir_ / "existing.toml", "keep me");
  const ProcessResult r = run({"-i", "-n", "-c", "{dir}/existing.toml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: EA004: Config file exists. Refusing to initialize over top of it.\n");
  EXPECT_EQ(read_file(dir_ / "existing.toml"), "keep me");
}

TEST_F(ClientProcessTest, InitWritesAnOwnerOnlyConfigWithAFreshKey) {
  const ProcessResult first = run({"-i", "-n", "-c", "{dir}/one.toml"});
  // Initialising does not end the run: the same start goes on with the new file through the cache
  // to the window.
  expect_stopped_at_the_window(first);
  EXPECT_EQ(lumbrake::test_support::permission_bits(dir_ / "one.toml"), 0600u);
  EXPECT_EQ(read_file(cache_file()), kFreshCache);

  Result<LauncherConfig> one = read_config(dir_ / "one.toml");
  // An assertion that stops the test, because the lines below dereference `one`.
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(one->install_path, "/please/fix/this/path");
  EXPECT_EQ(one->net_config.server_hostname, "localhost");
  EXPECT_EQ(one->net_config.server_port, 4004);
  EXPECT_FALSE(one->net_config.ipv6);
  EXPECT_EQ(one->net_config.server_public_key, Ed25519PublicKey{});
  // The file is exactly what the writer makes of what it read back.
  EXPECT_EQ(encode_config(*one).value(), read_file(dir_ / "one.toml"));

  // The second run needs another file name, as a second init over one.toml would be refused with
  // EA004. It also covers the long spellings of both options.
  expect_stopped_at_the_window(run({"--init", "-n", "--config", "{dir}/two.toml"}));
  Result<LauncherConfig> two = read_config(dir_ / "two.toml");
  ASSERT_TRUE(two.has_value());
  // A public key follows from its secret key, so different public keys prove that the two runs
  // generated different secrets.
  EXPECT_NE(one->net_config.client_secret_key.public_key(),
            two->net_config.client_secret_key.public_key());
}

// The new configuration's patcher_url names a host that never resolves, so without -n the
// start ends in the self-update check, after the configuration and the cache were written.
TEST_F(ClientProcessTest, InitWithoutNoUpdateEndsWithEa007OverEa042) {
  const ProcessResult r = run({"-i", "-c", "{dir}/new.toml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith(
                         "Error: EA007\n\nCaused by:\n    0: EA042\n    1: HEAD "
                         "https://patcher.example.invalid/fixme/lumbrake-client failed: "));
  // The newline matters: the host also appears in the URL of the line above, but there a slash
  // follows it. Only a cause that ends with the host name matches.
  EXPECT_THAT(r.err, HasSubstr("patcher.example.invalid\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lumbrake::test_support::permission_bits(dir_ / "new.toml"), 0600u);
  EXPECT_EQ(read_file(cache_file()), kFreshCache);
}

// The existence check finds nothing and lets the init go on; the write then fails, since missing
// parent directories are not created.
TEST_F(ClientProcessTest, InitIntoMissingDirectoryIsEa005) {
  const ProcessResult r = run({"-i", "-n", "-c", "{dir}/no/such/dir/c.toml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: EA005\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(ClientProcessTest, InitWhenTheExistenceCheckFailsIsEa003) {
  // The link points to itself, so looking up anything below it fails with error 40 (ELOOP on
  // Linux). That does not say whether the file exists, so it must be neither EA004 nor a go-ahead
  // to write.
  std::filesystem::create_symlink("loop", dir_ / "loop");
  const ProcessResult r = run({"-i", "-n", "-c", "{dir}/loop/c.toml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Error: EA003\n\nCaused by:\n    Too many levels of symbolic links (os error 40)\n");
}

struct BadConfigCase {
  std::string name;
  std::string text;
  std::string report;  // the whole of standard error
};

class BadConfigTest : public ClientProcessTest,
                      public ::testing::WithParamInterface<BadConfigCase> {};

// The case's text replaces the valid file that the fixture wrote. The missing cache directory
// shows that the configuration is read before the cache is created.
TEST_P(BadConfigTest, StopsWithEa006AndTheCause) {
  write_file(config_path(), GetParam().text);
  const ProcessResult r = run({"-n", "-c", "{config}"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, GetParam().report);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(home() / ".cache"));
}

// Erases from the first match through the end of its line: a match at 50 with its newline at 62
// removes 13 characters. The search is not tied to line starts, so `prefix` must first occur at
// the start of the wanted line. A prefix that is not found makes `erase` throw std::out_of_range.
std::string without_line(std::string_view prefix) {
  std::string text = test_support::valid_config_text();
  const std::size_t at = text.find(prefix);
  return text.erase(at, text.find('\n', at) + 1 - at);
}

// Changes the first occurrence only. If `from` is no longer in the valid text, `replace` throws,
// so a case cannot quietly run with an unchanged configuration.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text = test_support::valid_config_text();
  return text.replace(text.find(from), from.size(), to);
}

// The positions depend on the layout of the valid text, and a line added above them shifts them.
// Columns count from 1 and point at the value: "server_port = " has 14 characters, giving column
// 15, and "server_public_key = " has 20, giving 21. The bad key has 2 + 62 = 64 hex digits, the
// right length of 32 bytes, so only the check for a curve point can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Causes, BadConfigTest,
    ::testing::Values(
        BadConfigCase{"MissingIpv6", without_line("ipv6"),
                      "Error: EA006\n\nCaused by:\n    missing field `ipv6`\n"},
        BadConfigCase{"Port65536", replaced("4433", "65536"),
                      "Error: EA006\n\nCaused by:\n    invalid value for `server_port`: 65536 is "
                      "not a port number from 0 to 65535 (line 8, column 15)\n"},
        BadConfigCase{"NotUtf8", replaced("/srv/game", "/srv/caf\xe9"),
                      "Error: EA006\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
        BadConfigCase{
            "ServerKeyNotAPoint",
            replaced(test_support::toml_array_from_hex(test_support::kRfc8032Test2.public_hex),
                     test_support::toml_array_from_hex("02" + std::string(62, '0'))),
            "Error: EA006\n\nCaused by:\n    invalid value for `server_public_key`: not "
            "a valid Ed25519 public key (line 5, column 21)\n"}),
    test_support::CaseName());

TEST_F(ClientProcessTest, MissingConfigFileIsEa006WithTheSystemError) {
  const ProcessResult r = run({"-n", "-c", "{dir}/absent.toml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: EA006\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// --- the cache file ---

TEST_F(ClientProcessTest, CacheThatIsNotUtf8IsReplacedByTheDefault) {
  // The bad byte sits in a TOML comment, yet the whole file is given up: firstrun = false is not
  // carried over into the new cache. Text that is valid UTF-8 but bad TOML stops the start with
  // EA040 instead.
  write_file(cache_file(), "firstrun = false\n# caf\xe9\n");
  const ProcessResult r = run({"-n", "-c", "{config}"});
  expect_stopped_at_the_window(r);
  EXPECT_EQ(read_file(cache_file()), kFreshCache);
}

TEST_F(ClientProcessTest, ExistingValidCacheIsLoadedAndLeftAsItIs) {
  const std::string cache =
      "firstrun = true\nneed_fullscan = false\n\n[self_update_data]\netag = \"e\"\n\n"
      "[manifest]\n\"dir/file.txt\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n";
  write_file(cache_file(), cache);
  // `-s` asks for a full scan while the file says need_fullscan = false. The unchanged file shows
  // that the option is not written back by this start.
  const ProcessResult r = run({"-n", "-s", "-c", "{config}"});
  expect_stopped_at_the_window(r);
  EXPECT_EQ(read_file(cache_file()), cache);
}

// Unlike the report of a bad configuration, `cause` is matched as a fragment, so the parser's
// remaining wording may change without breaking a case.
struct BadCacheCase {
  std::string name;
  std::string text;
  std::string cause;  // one of the causes under EA040
};

class BadCacheTest : public ClientProcessTest,
                     public ::testing::WithParamInterface<BadCacheCase> {};

TEST_P(BadCacheTest, StopsWithEa040AndLeavesTheFile) {
  write_file(cache_file(), GetParam().text);
  const ProcessResult r = run({"-n", "-c", "{config}"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: EA040\n\nCaused by:\n"));
  EXPECT_THAT(r.err, HasSubstr(GetParam().cause));
  EXPECT_EQ(read_file(cache_file()), GetParam().text);
}

// Ends inside the [manifest] table, so a line appended to it becomes a manifest entry.
constexpr std::string_view kCacheHead =
    "firstrun = false\nneed_fullscan = false\n\n[self_update_data]\n\n[manifest]\n";

// A digest is 40 hex digits. One case is a digit short; the other keeps the length of 40 but ends
// in "z", so length and digits are tested separately. The "1:" in the expected text places the
// digest message second, as causes are numbered from 0.
INSTANTIATE_TEST_SUITE_P(
    Causes, BadCacheTest,
    ::testing::Values(BadCacheCase{"NotToml", "firstrun = yes please\n", "line 1"},
                      BadCacheCase{
                          "NoManifestTable",
                          "firstrun = false\nneed_fullscan = false\n\n[self_update_data]\n",
                          "missing field `manifest`"},
                      BadCacheCase{"Digest39Digits",
                                   std::string(kCacheHead) +
                                       "a = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c539\", 1]\n",
                                   "\n    1: Invalid digest hex string\n"},
                      BadCacheCase{"DigestNotHex",
                                   std::string(kCacheHead) +
                                       "a = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c539z\", 1]\n",
                                   "\n    1: Invalid digest hex string\n"},
                      BadCacheCase{"DigestWithoutSize",
                                   std::string(kCacheHead) +
                                       "a = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\"]\n",
                                   "invalid length 1, expected a tuple of size 2"}),
    test_support::CaseName());

// The XDG base directory rules have relative paths ignored. Finding the cache under HOME shows
// that the variable was treated as unset, not as an error.
TEST_F(ClientProcessTest, RelativeXdgCacheHomeIsIgnoredForHome) {
  const ProcessResult r =
      run({"-n", "-c", "{config}"}, {"HOME={dir}/home", "XDG_CACHE_HOME=relative/cache"});
  expect_stopped_at_the_window(r);
  EXPECT_EQ(read_file(cache_file()), kFreshCache);
}

TEST_F(ClientProcessTest, AbsoluteXdgCacheHomeWins) {
  const ProcessResult r =
      run({"-n", "-c", "{config}"}, {"HOME={dir}/home", "XDG_CACHE_HOME={dir}/xdg"});
  expect_stopped_at_the_window(r);
  EXPECT_EQ(read_file(dir_ / "xdg/lumbrake/cache.toml"), kFreshCache);
  // HOME is set as well, so this shows that the cache goes to one place only and not to both.
  EXPECT_FALSE(std::filesystem::exists(home() / ".cache"));
}

TEST_F(ClientProcessTest, CacheDirectoryThatCannotBeCreatedIsEa040) {
  write_file(dir_ / "plain-file", "");
  // HOME is a regular file here, so creating `.cache` below it fails with ENOTDIR (20). This
  // shares EA040 with a cache that cannot be parsed; only the cause tells them apart.
  const ProcessResult r = run({"-n", "-c", "{config}"}, {"HOME={dir}/plain-file"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: EA040\n\nCaused by:\n    Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace lumbrake::client
