#include "common/manifest.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/binary_file.h"
#include "common/blob_digest.h"
#include "common/relative_path.h"
#include "common/scan.h"
#include "common/write_progress.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Takes the low byte of one generator draw for each output byte, so a fixed seed gives the same
// contents on every run.
std::string random_bytes(std::size_t n, std::mt19937& rng) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the shell and returns its wait status. WEXITSTATUS has a meaning only after a
  // normal exit, so WIFEXITED is tested first; death by a signal also counts as a failure.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  return out;
}

// Keeps the shell from splitting or expanding the path. The path must not hold a single quote,
// which would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

// The digests `git hash-object` gives the files, in the same order.
std::vector<std::string> git_blob_ids(const TempDir& scratch, const std::vector<fs::path>& files) {
  const fs::path list = scratch.path() / "paths";
  std::string text;
  // git reads one path per line, so a newline in a file name would break the pairing of files and
  // digests.
  for (const fs::path& f : files) text += f.native() + "\n";
  write_file(list, text);
  // --no-filters hashes the bytes as they are on disk; otherwise git attributes or line-ending
  // settings could change them first.
  std::istringstream out(
      run_command("git hash-object --no-filters --stdin-paths < " + quoted(list)));
  std::vector<std::string> ids;
  for (std::string line; std::getline(out, line);) ids.push_back(line);
  return ids;
}

// Names of a directory's entries in the order the directory listing returns them.
std::vector<std::string> listing_order(const fs::path& dir) {
  // The names stay unsorted, since FirstErrorInWalkOrderWins derives from this order which fault
  // the scan meets first. A directory that cannot be opened gives an empty list.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// "ok", or the error of the scan as one line.
std::string scan_outcome(const fs::path& root) {
  auto m = scan_install_dir(root);
  return m ? std::string("ok") : m.error().to_string();
}

TEST(BlobDigestTest, EmptyFileIsTheEmptyBlob) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  auto d = blob_digest(dir.path() / "empty");
  ASSERT_TRUE(d) << d.error().to_string();
  // A git blob digest is the SHA-1 of a header, "blob 0" and a NUL here, followed by the content.
  // It therefore differs from the plain SHA-1 of no bytes.
  EXPECT_EQ(d->to_hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(BlobDigestTest, MissingFileNamesThePath) {
  TempDir dir;
  auto d = blob_digest(dir.path() / "missing");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "cannot open " + (dir.path() / "missing").native() +
                                       ": No such file or directory (os error 2)");
}

// hash_file_as_written follows a writer, and gives nothing when the file is not what the
// writer wrote: the writer gave up early, or someone else made the file shorter or longer.
TEST(BlobDigestTest, HashAsWrittenFollowsTheWriterOrGivesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  const std::string content = test_support::pseudo_random_content(300'000, 5);
  struct Case {
    const char* name;
    std::size_t on_disk;   // bytes of `content` in the file
    std::size_t reported;  // bytes the writer says it wrote before it is done
    bool whole;            // the file is as written: the entry is blob_digest's
  };
  const Case cases[] = {
      {"written whole", 300'000, 300'000, true},
      {"the writer gave up", 300'000, 100'000, false},
      {"cut shorter by someone else", 200'000, 300'000, false},
      {"longer than written", 300'000 + 10, 300'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.on_disk <= content.size()
                         ? content.substr(0, c.on_disk)
                         : content + std::string(c.on_disk - content.size(), 'x'));
    WriteProgress progress;
    progress.written(c.reported);
    progress.done();
    auto entry = hash_file_as_written(file, content.size(), progress);
    ASSERT_TRUE(entry) << entry.error().to_string();
    EXPECT_EQ(entry->has_value(), c.whole);
    if (c.whole && entry->has_value()) {
      EXPECT_EQ(**entry, hash_file(file).value());
      EXPECT_EQ((*entry)->digest.to_hex(), git_blob_ids(dir, {file}).at(0));
    }
  }

  // A writer on another thread, a piece at a time: the reader waits for each piece.
  WriteProgress progress;
  std::thread writer([&] {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    EXPECT_TRUE(write_binary_file(file, bytes, 0644,
                                  [&](std::size_t written) { progress.written(written); }));
    progress.done();
  });
  auto followed = hash_file_as_written(file, content.size(), progress);
  writer.join();
  ASSERT_TRUE(followed && followed->has_value());
  EXPECT_EQ((*followed)->digest.to_hex(), git_blob_ids(dir, {file}).at(0));
}

TEST(ScanTest, HelloFileInSubdirectory) {
  TempDir dir;
  write_file(dir.path() / "a" / "b.txt", "hello\n");
  auto m = scan_install_dir(dir.path());
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->entries.size(), 1u);
  const auto& [key, entry] = *m->entries.begin();
  EXPECT_EQ(key.text, "a/b.txt");
  EXPECT_EQ(entry.size, 6u);
  EXPECT_EQ(entry.digest.to_hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(manifest_listing(*m), "ce013625030ba8dba906f756967f9e9ca394464a 00000006 a/b.txt\n");
}

TEST(ScanTest, OnlyEmptyDirectoriesGiveAnEmptyManifest) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b" / "c");
  fs::create_directories(dir.path() / "d");
  auto m = scan_install_dir(dir.path());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->entries.empty());
  EXPECT_EQ(manifest_listing(*m), "");
  // With no entries nothing is fed to the hash, so this is the plain SHA-1 of empty input, without
  // a blob header.
  EXPECT_EQ(manifest_digest(*m).to_hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ScanTest, MissingInstallDirectoryFails) {
  TempDir dir;
  EXPECT_EQ(scan_outcome(dir.path() / "nope"), "cannot read metadata of " +
                                                   (dir.path() / "nope").native() +
                                                   ": No such file or directory (os error 2)");
}

// Digests and sizes agree with git on empty, binary and multi-buffer files in nested
// directories, and names that are not UTF-8 get U+FFFD per invalid sequence.
TEST(ScanTest, AgreesWithGitAndReplacesInvalidUtf8) {
  // One file of the tree. The keys must be distinct after replacement, because the test expects as
  // many manifest entries as there are cases.
  struct Case {
    std::string name;  // bytes on disk, relative to the root
    std::string key;   // expected manifest key
    std::size_t size;
  };
  // A std::string copy, because the table joins it to string literals with +, which two character
  // pointers or views would not allow.
  const std::string fffd(kFffd);
  // The number of U+FFFD depends on how far a sequence is valid. E2 82 is a correct start that
  // breaks off, so it gives one; in ED A0 80 the A0 may not follow ED, so each of the three bytes
  // gives its own.
  const std::vector<Case> cases = {
      {"empty", "empty", 0},
      {"one", "one", 1},
      {"d1/d2/d3/deep.bin", "d1/d2/d3/deep.bin", 4096},
      {"d1/just-below-buffer", "d1/just-below-buffer", 65535},
      {"d1/buffer", "d1/buffer", 65536},
      {"d1/just-above-buffer", "d1/just-above-buffer", 65537},
      {"d1/d2/several-buffers", "d1/d2/several-buffers", 200003},
      {"d1/d2/empty-too", "d1/d2/empty-too", 0},
      {"\xc3\xbcn\xc3\xaf.txt", "\xc3\xbcn\xc3\xaf.txt", 10},  // valid UTF-8 stays
      {"x\xff", "x" + fffd, 3},
      // The example of the Unicode standard (table 3-8): a, F1 80 80, E1 80, C2, b, 80, c,
      // 80, BF, d gives a, 3 x U+FFFD, b, U+FFFD, c, 2 x U+FFFD, d.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", 5},
      // Surrogates, overlong forms and values above U+10FFFF are invalid byte by byte.
      {"s\xed\xa0\x80", "s" + fffd + fffd + fffd, 7},
      {"o\xc0\xaf", "o" + fffd + fffd, 8},
      {"e\xe0\x80\xaf", "e" + fffd + fffd + fffd, 12},
      {"max\xf4\x90\x80\x80", "max" + fffd + fffd + fffd + fffd, 13},
      {"ok\xf4\x8f\xbf\xbf", "ok\xf4\x8f\xbf\xbf", 14},  // U+10FFFF itself is valid
      {"latin1-\xe9t\xe9/f\xe9", "latin1-" + fffd + "t" + fffd + "/f" + fffd, 9},
      {"truncated\xe2\x82", "truncated" + fffd, 11},
  };
  TempDir dir;
  TempDir scratch;
  std::mt19937 rng(1234);
  // Runs parallel to cases, as git_ids does below: index i means the same file in all three.
  std::vector<fs::path> files;
  for (const Case& c : cases) {
    files.push_back(dir.path() / c.name);
    write_file(files.back(), random_bytes(c.size, rng));
  }
  // Directories without files add no entry, so the entry count below must still equal the number
  // of cases.
  fs::create_directories(dir.path() / "empty-dir" / "inner");

  const std::vector<std::string> git_ids = git_blob_ids(scratch, files);
  ASSERT_EQ(git_ids.size(), cases.size());

  auto m = scan_install_dir(dir.path());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    // The lookup uses the expected key, not the name on disk, so a wrong replacement shows up as a
    // missing entry.
    auto it = m->entries.find(ManifestPath{cases[i].key});
    ASSERT_NE(it, m->entries.end());
    EXPECT_EQ(it->second.digest.to_hex(), git_ids[i]);
    EXPECT_EQ(it->second.size, cases[i].size);
    auto direct = blob_digest(files[i]);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->to_hex(), git_ids[i]);
  }

  // The manifest digest, computed independently: the keys in byte order, each followed by
  // its digest's bytes, hashed by sha1sum.
  std::vector<std::size_t> order(cases.size());
  // Sorts indices instead of the cases, so that cases[i] and git_ids[i] still belong together
  // afterwards.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(
        cases[a].key.begin(), cases[a].key.end(), cases[b].key.begin(), cases[b].key.end(),
        [](char x, char y) {
          // Plain char may be signed, and then bytes from 0x80 up, such as the C3 that starts one
          // of the keys, would sort before ASCII letters.
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::string concatenation;
  for (std::size_t i : order) {
    concatenation += cases[i].key;
    // Turns the 40 hex digits into 20 raw bytes, two digits at a time: "ce" becomes the single
    // byte 0xCE.
    for (std::size_t k = 0; k < 40; k += 2) {
      concatenation.push_back(static_cast<char>(std::stoi(git_ids[i].substr(k, 2), nullptr, 16)));
    }
  }
  write_file(scratch.path() / "concatenation", concatenation);
  const std::string sha1sum = run_command("sha1sum " + quoted(scratch.path() / "concatenation"));
  // sha1sum prints the file name after the digest, so only the first 40 characters are compared.
  EXPECT_EQ(manifest_digest(*m).to_hex(), sha1sum.substr(0, 40));
}

// Symbolic links are followed, but never back into a directory the walk is inside.
TEST(ScanTest, SymlinkCycleTerminatesAndOtherLinksAreFollowed) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "a" / "x.txt", "x");
  write_file(root / "f.txt", "hello\n");
  // These three links lead to the root or to a itself, both of which the walk is inside when it
  // meets them, so they add no keys.
  fs::create_directory_symlink("..", root / "a" / "up");
  fs::create_directory_symlink(".", root / "a" / "self");
  fs::create_directory_symlink(root, root / "a" / "root-abs");
  // The walk is not inside a when it meets this link at the root, so the files of a appear a
  // second time under link-a/. The links up, self and root-abs met there lead back to open
  // directories again.
  fs::create_directory_symlink("a", root / "link-a");
  fs::create_symlink("f.txt", root / "link-f");

  auto m = scan_install_dir(root);
  ASSERT_TRUE(m) << m.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, e] : m->entries) keys.push_back(k.text);
  // ElementsAre fixes the order as well as the contents: the entries come out in key order,
  // whatever order the walk found them in.
  EXPECT_THAT(keys, ::testing::ElementsAre("a/x.txt", "f.txt", "link-a/x.txt", "link-f"));
  EXPECT_EQ(m->entries.at(ManifestPath{"link-f"}), m->entries.at(ManifestPath{"f.txt"}));
}

// The install directory's scan follows links wherever they lead; only the contained scan keeps
// to the directory.
TEST(ScanTest, LinksOutOfTheDirectoryAreFollowed) {
  TempDir dir;
  const fs::path root = dir.path() / "install";
  write_file(root / "f.txt", "hello\n");
  write_file(dir.path() / "outside" / "o.txt", "outside\n");
  fs::create_symlink("../outside/o.txt", root / "link-out");
  fs::create_directory_symlink(dir.path() / "outside", root / "dir-out");

  auto m = scan_install_dir(root);
  ASSERT_TRUE(m) << m.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, e] : m->entries) keys.push_back(k.text);
  EXPECT_THAT(keys, ::testing::ElementsAre("dir-out/o.txt", "f.txt", "link-out"));
  EXPECT_EQ(m->entries.at(ManifestPath{"link-out"}), m->entries.at(ManifestPath{"dir-out/o.txt"}));

  auto contained = scan_contained_dir(root);
  ASSERT_TRUE(contained) << contained.error().to_string();
  ASSERT_EQ(contained->manifest.entries.size(), 1u);
  EXPECT_EQ(contained->manifest.entries.begin()->first.text, "f.txt");
  EXPECT_EQ(contained->skipped_links.size(), 2u);
}

// Without links, the contained scan gives what the install directory's scan gives.
TEST(ScanTest, ContainedScanOfATreeWithoutLinksEqualsTheScan) {
  TempDir dir;
  write_file(dir.path() / "a" / "b.txt", "hello\n");
  write_file(dir.path() / "c" / "d" / "e", "");
  fs::create_directories(dir.path() / "empty");
  auto m = scan_install_dir(dir.path());
  auto contained = scan_contained_dir(dir.path());
  ASSERT_TRUE(m && contained);
  EXPECT_EQ(contained->manifest, *m);
  EXPECT_EQ(contained->real_root, fs::canonical(dir.path()));
  EXPECT_TRUE(contained->skipped_links.empty());
}

TEST(ScanTest, PipesSocketsAndDevicesGetNoEntry) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "file", "content");
  // Opening a pipe for reading normally blocks until a writer appears, so a scan that tried to
  // hash this one would hang here.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root / "pipe", root / "link-to-pipe");
  // A link stands in for a device node, since creating a real one needs privileges. It also shows
  // that the type of the target decides, not that of the link.
  fs::create_symlink("/dev/null", root / "device");

  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Binding the socket is what creates its file in the tree. sun_path is a short fixed array and
  // the copy includes the terminating NUL, hence the strict less-than.
  const std::string sock_path = (root / "sock").native();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  auto m = scan_install_dir(root);
  ::close(sock);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries.begin()->first.text, "file");
}

TEST(ScanTest, DanglingLinkFails) {
  TempDir dir;
  write_file(dir.path() / "good", "g");
  fs::create_symlink("missing-target", dir.path() / "dangling");
  // A single bad link fails the whole scan, even though the file next to it is readable.
  EXPECT_EQ(scan_outcome(dir.path()), "cannot read metadata of " +
                                          (dir.path() / "dangling").native() +
                                          ": No such file or directory (os error 2)");
}

// Runs the scan in a child process under an unprivileged user when we are root (root reads
// any file whatever its mode). Nothing when privileges cannot be dropped.
std::optional<std::string> scan_outcome_unprivileged(const fs::path& root) {
  if (::getuid() != 0) return scan_outcome(root);
  // The pipe carries the outcome text from the child to the parent, as a forked child cannot
  // return a string through memory.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group must change first: after setuid the process is no longer root and could not change
    // its group. The child leaves through _exit on every path, so it never returns into the test
    // and runs no destructors that would remove the parent's tree.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string outcome = scan_outcome(root);
    const ssize_t written = ::write(fds[1], outcome.data(), outcome.size());
    ::_exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string outcome;
  char buffer[512];
  ssize_t n = 0;
  // The parent has closed its own write end, so read returns 0 once the child has exited. Reading
  // comes before waitpid because a child blocked on a full pipe would never finish.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    outcome.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 3 (privileges not dropped), 4 (incomplete write) and death by a signal all end up
  // as an empty result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return outcome;
}

TEST(ScanTest, UnreadableFileAndDirectoryFail) {
  TempDir dir;
  // The unprivileged user must be able to pass through the parent directories, so that the only
  // refusals come from secret and locked.
  fs::permissions(dir.path(), fs::perms(0755));
  write_file(dir.path() / "file-tree" / "secret", "s");
  fs::permissions(dir.path() / "file-tree", fs::perms(0755));
  fs::permissions(dir.path() / "file-tree" / "secret", fs::perms::none);
  // The locked directory gets a tree of its own because a scan reports just one error, and either
  // fault could hide the other.
  fs::create_directories(dir.path() / "dir-tree" / "locked");
  fs::permissions(dir.path() / "dir-tree", fs::perms(0755));
  fs::permissions(dir.path() / "dir-tree" / "locked", fs::perms::none);

  const auto file_outcome = scan_outcome_unprivileged(dir.path() / "file-tree");
  // An empty optional here means the child could not report, so the test is skipped rather than
  // failed.
  if (!file_outcome) GTEST_SKIP() << "running as root and cannot switch to uid 65534";
  EXPECT_EQ(*file_outcome, "cannot open " + (dir.path() / "file-tree" / "secret").native() +
                               ": Permission denied (os error 13)");
  EXPECT_EQ(scan_outcome_unprivileged(dir.path() / "dir-tree"),
            "cannot list " + (dir.path() / "dir-tree" / "locked").native() +
                ": Permission denied (os error 13)");
}

// With several failing entries the error reported is the first in walk order, whether it
// comes from the walk (a dangling link) or from hashing (a read error), and however the
// hashing threads interleave.
TEST(ScanTest, FirstErrorInWalkOrderWins) {
  // The two faults surface at different stages. A dangling link already fails when its metadata is
  // read, while /proc/self/mem looks like a regular file and fails only when its content is read.
  enum class Fault { kDangling, kReadError };
  const std::vector<std::pair<Fault, Fault>> cases = {
      {Fault::kReadError, Fault::kReadError},
      {Fault::kDangling, Fault::kReadError},
      {Fault::kReadError, Fault::kDangling},
  };
  for (const auto& [first_fault, second_fault] : cases) {
    TempDir dir;
    for (int i = 0; i < 300; ++i) write_file(dir.path() / ("f" + std::to_string(i)), "data");
    const std::vector<std::string> initial = listing_order(dir.path());
    ASSERT_EQ(initial.size(), 300u);
    // Positions 40 and 250 of 300 leave healthy files before, between and after the two faults.
    const std::string names[2] = {initial[40], initial[250]};
    const Fault faults[2] = {first_fault, second_fault};
    for (int k = 0; k < 2; ++k) {
      fs::remove(dir.path() / names[k]);
      // Reading the process's own memory at offset 0 fails with EIO, even for root.
      fs::create_symlink(faults[k] == Fault::kDangling ? "missing" : "/proc/self/mem",
                         dir.path() / names[k]);
    }
    // Replacing entries may reorder the listing on some file systems: look again.
    const std::vector<std::string> order = listing_order(dir.path());
    // Index of the fault that now comes first. If the replacement moved names[1] ahead of
    // names[0], this is 1 and the expected text follows second_fault.
    const int earlier = std::find(order.begin(), order.end(), names[0]) <
                                std::find(order.begin(), order.end(), names[1])
                            ? 0
                            : 1;
    const std::string expected = faults[earlier] == Fault::kDangling
                                     ? "cannot read metadata of " +
                                           (dir.path() / names[earlier]).native() +
                                           ": No such file or directory (os error 2)"
                                     : "cannot read " + (dir.path() / names[earlier]).native() +
                                           ": Input/output error (os error 5)";
    EXPECT_EQ(scan_outcome(dir.path()), expected);
  }
}

// The threaded scan gives exactly what hashing each file in turn gives.
TEST(ScanTest, ParallelScanEqualsSequentialReference) {
  TempDir dir;
  std::mt19937 rng(99);
  for (int d = 0; d < 30; ++d) {
    const fs::path sub = dir.path() / ("dir" + std::to_string(d)) / ("sub" + std::to_string(d % 4));
    for (int f = 0; f < 20; ++f) {
      // Every fifth file may reach 299999 bytes and the others stay below 5000, so hashing times
      // differ widely and files can finish out of order.
      const std::size_t size = (f % 5 == 0) ? rng() % 300000 : rng() % 5000;
      write_file(sub / ("file" + std::to_string(f)), random_bytes(size, rng));
    }
  }
  Manifest reference;
  // The iteration order does not matter, since the entries are stored by key.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    auto hash = hash_file(entry.path());
    ASSERT_TRUE(hash) << hash.error().to_string();
    auto key = manifest_key(dir.path(), entry.path());
    ASSERT_TRUE(key) << key.error().to_string();
    reference.entries[*key] = *hash;
  }
  // 30 directories with 20 files each. Without this check, two manifests that lack the same files
  // would still compare equal.
  ASSERT_EQ(reference.entries.size(), 600u);

  auto m = scan_install_dir(dir.path());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(*m == reference);
  EXPECT_EQ(manifest_digest(*m), manifest_digest(reference));
}

// The keys are inserted out of order and must come out by byte value: B (42) before a (61), a/b
// before a0 because / is 2F and 0 is 30, and C3 last. Sizes are decimal, padded to eight digits
// and never cut: 7 gives 00000007, while 123456789 keeps its nine digits.
TEST(ManifestListingTest, KeysInByteOrderAndWideSizes) {
  Manifest m;
  auto digest = [](std::uint8_t fill) {
    Digest d;
    d.bytes.fill(fill);
    return d;
  };
  m.entries[ManifestPath{"\xc3\xa9"}] = {digest(0x01), 0};
  m.entries[ManifestPath{"a0"}] = {digest(0xab), 123456789};
  m.entries[ManifestPath{"a/b"}] = {digest(0x00), 12345678};
  m.entries[ManifestPath{"B"}] = {digest(0xff), 7};
  EXPECT_EQ(manifest_listing(m),
            std::string(40, 'f') + " 00000007 B\n" +                         //
                std::string(40, '0') + " 12345678 a/b\n" +                   //
                "abababababababababababababababababababab 123456789 a0\n" +  //
                "0101010101010101010101010101010101010101 00000000 \xc3\xa9\n");
}

// A file name with a line break, a terminal's escape or a byte that is no UTF-8 (as a file
// system allows) stays on its own line, escaped; letters beyond ASCII stay as they are.
TEST(ManifestListingTest, EscapesControlCharactersAndIllFormedBytesInPaths) {
  Manifest m;
  m.entries[ManifestPath{"a\nforged 00000001 line"}] = {Digest{}, 1};
  m.entries[ManifestPath{"b\x1b[2Jclear\x7f\xc2\x9b"}] = {Digest{}, 2};
  m.entries[ManifestPath{"c\xff\xc3\xa9"}] = {Digest{}, 3};
  const std::string zeros(40, '0');
  EXPECT_EQ(manifest_listing(m), zeros + " 00000001 a\\x0aforged 00000001 line\n" +  //
                                     zeros + " 00000002 b\\x1b[2Jclear\\x7f\\xc2\\x9b\n" +
                                     zeros + " 00000003 c\\xff\xc3\xa9\n");
}

}  // namespace
}  // namespace lumbrake
