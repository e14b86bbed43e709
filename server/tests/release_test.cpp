// Loading a release that holds symbolic links: the links that lead to a place inside the release
// are served as copies of what they lead to; the others are left out, each with one warning.
#include "server/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blob_digest.h"
#include "common/unique_fd.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// `text` with "{release}" and "{outside}" replaced by those directories.
std::string filled(std::string text, const fs::path& release, const fs::path& outside) {
  for (const auto& [name, dir] : {std::pair{"{release}", release}, {"{outside}", outside}}) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, std::string(name).size(), dir.native());
    }
  }
  return text;
}

// A release of three files beside a directory outside it, the links of one case added.
class ReleaseLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories as the system names them: the warnings give where links really lead.
    release_ = fs::canonical(dir_.path()) / "release";
    outside_ = fs::canonical(dir_.path()) / "outside";
    write_file(release_ / "f.txt", "a file of the release\n");
    write_file(release_ / "d" / "x.txt", "below d\n");
    write_file(release_ / "d" / "inner" / "y.txt", "below d/inner\n");
    write_file(outside_ / "secret.txt", "not for clients\n");
    fs::create_directory_symlink(release_, outside_ / "back");
  }

  void link(const std::string& at, const std::string& target) {
    fs::create_directories((release_ / at).parent_path());
    fs::create_symlink(filled(target, release_, outside_), release_ / at);
  }

  TempDir dir_;
  fs::path release_;
  fs::path outside_;
};

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // path in the release -> target
  // The keys the links add, each with the key of the file whose entry it has.
  std::map<std::string, std::string> added;
  std::vector<std::string> warnings;
};

TEST_F(ReleaseLinksTest, EachKindOfLink) {
  const std::string leave = "warning: leaving out the link {release}/";
  const std::string secret = "points outside the release (to {outside}/secret.txt)";
  const std::vector<LinkCase> cases = {
      {"to a file inside", {{"link-f", "f.txt"}}, {{"link-f", "f.txt"}}, {}},
      {"to a directory inside",
       {{"link-d", "d"}},
       {{"link-d/x.txt", "d/x.txt"}, {"link-d/inner/y.txt", "d/inner/y.txt"}},
       {}},
      {"relative, inside a subdirectory",
       {{"sub/up-f", "../f.txt"}, {"d/inner/sibling", "../x.txt"}},
       {{"sub/up-f", "f.txt"}, {"d/inner/sibling", "d/x.txt"}},
       {}},
      {"absolute, to a file inside", {{"abs-f", "{release}/f.txt"}}, {{"abs-f", "f.txt"}}, {}},
      // Lexically {release}/deep/e climbs out, but deep leads to d/inner, from where ../../f.txt
      // is the release's own f.txt.
      {"relative, below a link to a directory",
       {{"deep", "d/inner"}, {"d/inner/e", "../../f.txt"}},
       {{"deep/y.txt", "d/inner/y.txt"}, {"deep/e", "f.txt"}, {"d/inner/e", "f.txt"}},
       {}},
      {"through a place outside, back inside",
       {{"via-back", "{outside}/back/f.txt"}, {"via-dotdot", "../release/d/x.txt"}},
       {{"via-back", "f.txt"}, {"via-dotdot", "d/x.txt"}},
       {}},
      {"dangling",
       {{"lib/security/cacerts", "{outside}/ssl/cacerts"}, {"nowhere", "missing.txt"}},
       {},
       {leave + "lib/security/cacerts -> {outside}/ssl/cacerts: missing target",
        leave + "nowhere -> missing.txt: missing target"}},
      {"below a file",
       {{"not-dir", "f.txt/x"}},
       {},
       {leave + "not-dir -> f.txt/x: missing target"}},
      {"absolute, to a file outside",
       {{"abs-out", "{outside}/secret.txt"}},
       {},
       {leave + "abs-out -> {outside}/secret.txt: " + secret}},
      {"relative, climbing out",
       {{"sub/climb", "../../outside/secret.txt"}},
       {},
       {leave + "sub/climb -> ../../outside/secret.txt: " + secret}},
      {"a chain inside, inside, outside",
       {{"chain-1", "chain-2"},
        {"chain-2", "d/chain-3"},
        {"d/chain-3", "../../outside/secret.txt"}},
       {},
       {leave + "chain-1 -> chain-2: " + secret, leave + "chain-2 -> d/chain-3: " + secret,
        leave + "d/chain-3 -> ../../outside/secret.txt: " + secret}},
      {"to a directory outside",
       {{"out-dir", "../outside"}},
       {},
       {leave + "out-dir -> ../outside: points outside the release (to {outside})"}},
      // Reached below a link to a directory as well: one warning for each path it is met at.
      {"outside, below a link to a directory",
       {{"link-d", "d"}, {"d/escape", "../../outside/secret.txt"}},
       {{"link-d/x.txt", "d/x.txt"}, {"link-d/inner/y.txt", "d/inner/y.txt"}},
       {leave + "d/escape -> ../../outside/secret.txt: " + secret,
        leave + "link-d/escape -> ../../outside/secret.txt: " + secret}},
      {"a loop",
       {{"a", "b"}, {"b", "a"}, {"self", "self"}},
       {},
       {leave + "a -> b: a loop of links", leave + "b -> a: a loop of links",
        leave + "self -> self: a loop of links"}},
      {"to an ancestor directory",
       {{"d/inner/up", ".."}, {"d/root", "{release}"}, {"d/here", "."}},
       {},
       {leave + "d/inner/up -> ..: leads back to a directory that holds it",
        leave + "d/root -> {release}: leads back to a directory that holds it",
        leave + "d/here -> .: leads back to a directory that holds it"}},
  };
  // Without links, the release is its three files.
  auto plain = Release::load(release_, {}, {});
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::map<ManifestPath, ManifestEntry> base = (*plain)->manifest().entries;
  ASSERT_EQ(base.size(), 3u);

  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, target] : c.links) link(at, target);
    std::vector<std::string> warned;
    auto release =
        Release::load(release_, {}, [&](const std::string& line) { warned.push_back(line); });
    ASSERT_TRUE(release) << release.error().to_string();

    std::map<ManifestPath, ManifestEntry> expected = base;
    for (const auto& [key, same_as] : c.added) {
      expected[ManifestPath{key}] = base.at(ManifestPath{same_as});
    }
    EXPECT_EQ((*release)->manifest().entries, expected);
    std::vector<std::string> expected_warnings;
    for (const std::string& w : c.warnings)
      expected_warnings.push_back(filled(w, release_, outside_));
    EXPECT_THAT(warned, UnorderedElementsAreArray(expected_warnings));

    for (const auto& [at, target] : c.links) fs::remove(release_ / at);
  }
}

// The link to a host file that first showed the fault, and /etc itself.
TEST_F(ReleaseLinksTest, LinksToTheSystemAreLeftOut) {
  const fs::path hostname = fs::canonical("/etc/hostname");
  fs::create_symlink("/etc/hostname", release_ / "hostname");
  fs::create_directory_symlink("/etc", release_ / "etc");
  std::vector<std::string> warned;
  auto release = Release::load(release_, {}, [&](const std::string& w) { warned.push_back(w); });
  ASSERT_TRUE(release) << release.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : (*release)->manifest().entries) keys.push_back(key.text);
  EXPECT_THAT(keys, ElementsAreArray({"d/inner/y.txt", "d/x.txt", "f.txt"}));
  EXPECT_THAT(warned, UnorderedElementsAreArray({
                          "warning: leaving out the link " + (release_ / "hostname").native() +
                              " -> /etc/hostname: points outside the release (to " +
                              hostname.native() + ")",
                          "warning: leaving out the link " + (release_ / "etc").native() +
                              " -> /etc: points outside the release (to /etc)",
                      }));
}

// A previous release is scanned by the same rule, with its warnings told too; a release given
// by a link (the usual "current" link) is the directory it leads to.
TEST_F(ReleaseLinksTest, PreviousReleasesAndAReleaseGivenByALink) {
  const fs::path old = dir_ / "old";
  write_file(old / "f.txt", "the old f\n");
  fs::create_symlink("../outside/secret.txt", old / "leak");
  fs::create_directory_symlink("release", dir_ / "current");
  fs::create_symlink("../current/f.txt", release_ / "by-current");

  std::vector<std::string> warned;
  const std::vector<fs::path> previous = {old};
  auto release =
      Release::load(dir_ / "current", previous, [&](const std::string& w) { warned.push_back(w); });
  ASSERT_TRUE(release) << release.error().to_string();
  EXPECT_EQ((*release)->real_directory(), release_);
  EXPECT_TRUE((*release)->manifest().entries.contains(ManifestPath{"by-current"}));
  EXPECT_THAT(warned, ElementsAreArray({"warning: leaving out the link " + (old / "leak").native() +
                                        " -> ../outside/secret.txt: points outside the release "
                                        "(to " +
                                        (outside_ / "secret.txt").native() + ")"}));
  // The old f.txt is known from the old release; what the left-out link leads to is not.
  const auto old_f = blob_digest(old / "f.txt");
  const auto secret = blob_digest(outside_ / "secret.txt");
  ASSERT_TRUE(old_f && secret);
  EXPECT_EQ((*release)->content_with(*old_f), old / "f.txt");
  EXPECT_EQ((*release)->content_with(*secret), std::nullopt);
  EXPECT_EQ((*release)->changes_since_previous().size(), 1u);
}

// Serving opens a file by its path: a file swapped for a link after the load is read only if
// the link leads inside the release.
TEST_F(ReleaseLinksTest, AnOpenFileIsCheckedByWhereItReallyIs) {
  auto release = Release::load(release_, {}, {});
  ASSERT_TRUE(release) << release.error().to_string();
  const auto check = [&](const fs::path& file) -> std::string {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << file;
    const Status inside = (*release)->check_inside(fd.get(), file);
    return inside ? "inside" : inside.error().to_string();
  };
  const fs::path file = (*release)->file(ManifestPath{"f.txt"});
  EXPECT_EQ(check(file), "inside");

  fs::remove(file);
  fs::create_symlink("d/x.txt", file);
  EXPECT_EQ(check(file), "inside");

  for (const fs::path& outside : {outside_ / "secret.txt", fs::path("/etc/hostname")}) {
    fs::remove(file);
    fs::create_symlink(outside, file);
    EXPECT_EQ(check(file), file.native() + " lies outside the release");
  }
  // A directory swapped for a link: the file below it is outside.
  fs::create_directories(outside_ / "inner");
  write_file(outside_ / "inner" / "y.txt", "below d/inner\n");
  fs::remove_all(release_ / "d" / "inner");
  fs::create_directory_symlink(outside_ / "inner", release_ / "d" / "inner");
  const fs::path y = (*release)->file(ManifestPath{"d/inner/y.txt"});
  EXPECT_EQ(check(y), y.native() + " lies outside the release");
}

}  // namespace
}  // namespace lumbrake::server
