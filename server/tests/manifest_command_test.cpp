// Runs the lumbrake-server binary as the operator does and checks what it prints.

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/manifest.h"
#include "common/scan.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line with its output captured in files of `scratch`.
Outcome run_shell(const TempDir& scratch, const std::string& command_line,
                  const std::string& stdout_target = "") {
  const fs::path out = scratch.path() / "stdout";
  const fs::path err = scratch.path() / "stderr";
  const std::string target = stdout_target.empty() ? quoted(out.native()) : stdout_target;
  const int raw =
      std::system((command_line + " >" + target + " 2>" + quoted(err.native())).c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

// Runs lumbrake-server with `args` (each quoted for the shell).
Outcome run_server(const TempDir& scratch, const std::vector<std::string>& args,
                   const std::string& stdout_target = "") {
  std::string line = quoted(LUMBRAKE_BIN_DIR "/lumbrake-server");
  for (const std::string& a : args) line += " " + quoted(a);
  return run_shell(scratch, line, stdout_target);
}

TEST(ManifestCommandTest, PrintsListingAndDigest) {
  TempDir tree;
  TempDir scratch;
  write_file(tree.path() / "a" / "b.txt", "hello\n");
  fs::create_directories(tree.path() / "empty");

  // The manifest digest of this tree, by hand: SHA-1 of the key followed by the bytes of its
  // blob id, written as octal escapes for printf.
  std::string escaped = "a/b.txt";
  const std::string blob_id = "ce013625030ba8dba906f756967f9e9ca394464a";
  for (std::size_t i = 0; i < blob_id.size(); i += 2) {
    escaped += fmt::format("\\0{:03o}", std::stoi(blob_id.substr(i, 2), nullptr, 16));
  }
  const Outcome reference = run_shell(scratch, "printf '%b' '" + escaped + "' | sha1sum");
  ASSERT_EQ(reference.status, 0) << reference.err;

  const Outcome o = run_server(scratch, {"manifest", tree.path().native()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "ce013625030ba8dba906f756967f9e9ca394464a 00000006 a/b.txt\n"
            "manifest-digest " +
                reference.out.substr(0, 40) + "\n");
}

TEST(ManifestCommandTest, AgreesWithTheLibraryOnALargerTree) {
  TempDir tree;
  TempDir scratch;
  for (int i = 0; i < 50; ++i) {
    write_file(tree.path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
               std::string(static_cast<std::size_t>(i) * 1111, static_cast<char>('a' + i % 26)));
  }
  auto m = scan_install_dir(tree.path());
  ASSERT_TRUE(m) << m.error().to_string();

  const Outcome o = run_server(scratch, {"manifest", tree.path().native()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, manifest_listing(*m) + "manifest-digest " + manifest_digest(*m).to_hex() + "\n");
}

TEST(ManifestCommandTest, EmptyDirectoryPrintsOnlyTheDigest) {
  TempDir tree;
  TempDir scratch;
  const Outcome o = run_server(scratch, {"manifest", tree.path().native()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "manifest-digest da39a3ee5e6b4b0d3255bfef95601890afd80709\n");
}

TEST(ManifestCommandTest, ScanErrorGoesToStandardError) {
  TempDir tree;
  TempDir scratch;
  const fs::path missing = tree.path() / "missing";
  const Outcome o = run_server(scratch, {"manifest", missing.native()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "lumbrake-server: cannot resolve " + missing.native() +
                       ": No such file or directory (os error 2)\n");
}

// The command lists what serve would publish: a link inside is a copy of its target, a link
// that leads nowhere or out of the directory is left out with a warning on standard error.
TEST(ManifestCommandTest, LinksOutOfTheTreeAreLeftOutWithAWarning) {
  TempDir tree;
  TempDir scratch;
  write_file(tree.path() / "file", "x");
  write_file(scratch.path() / "secret", "y");
  fs::create_symlink("file", tree.path() / "in");
  fs::create_symlink("nowhere", tree.path() / "dangling");
  fs::create_symlink(scratch.path() / "secret", tree.path() / "out");
  // The same tree with the link inside as a plain file, and without the others.
  TempDir twin;
  write_file(twin.path() / "file", "x");
  write_file(twin.path() / "in", "x");
  auto m = scan_install_dir(twin.path());
  ASSERT_TRUE(m) << m.error().to_string();
  const Outcome blob = run_shell(scratch, "printf x | git hash-object --stdin");
  ASSERT_EQ(blob.status, 0) << blob.err;
  const std::string id = blob.out.substr(0, 40);

  const Outcome o = run_server(scratch, {"manifest", tree.path().native()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, id + " 00000001 file\n" + id + " 00000001 in\nmanifest-digest " +
                       manifest_digest(*m).to_hex() + "\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < o.err.size();) {
    const std::size_t end = o.err.find('\n', at);
    lines.push_back(o.err.substr(at, end - at));
    at = end == std::string::npos ? o.err.size() : end + 1;
  }
  const std::string real_secret = fs::canonical(scratch.path() / "secret").native();
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         "lumbrake-server: warning: leaving out the link " +
                             (tree.path() / "dangling").native() + " -> nowhere: missing target",
                         "lumbrake-server: warning: leaving out the link " +
                             (tree.path() / "out").native() + " -> " +
                             (scratch.path() / "secret").native() +
                             ": points outside the release (to " + real_secret + ")"));
}

TEST(ManifestCommandTest, WriteErrorIsReported) {
  TempDir tree;
  TempDir scratch;
  write_file(tree.path() / "file", "x");
  const Outcome o = run_server(scratch, {"manifest", tree.path().native()}, "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "lumbrake-server: failed to write to standard output: "
            "No space left on device (os error 28)\n");
}

TEST(ManifestCommandTest, BadCommandLinesPrintUsage) {
  TempDir scratch;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"manifest"}, {"manifest", "a", "b"}, {"--manifest", "a"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const Outcome o = run_server(scratch, args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Usage: lumbrake-server <command>"));
    EXPECT_THAT(o.err, HasSubstr("manifest DIR"));
  }
  const Outcome help = run_server(scratch, {"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: lumbrake-server <command>"));
}

}  // namespace
}  // namespace lumbrake
