// lumbrake-server in the background for the end-to-end tests: a new server key in a temporary
// directory of its own, the serve or script command started on a free loopback port, its
// output in a log file per start, and the address it prints once it listens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/config/config.h"
#include "common/asio.h"
#include "server/keys.h"
#include "server/options.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace lumbrake::test_support {

class ServerPeer {
 public:
  static constexpr const char* kProgram = LUMBRAKE_BIN_DIR "/lumbrake-server";

  ServerPeer() {
    auto key = server::write_new_server_key(key_file());
    EXPECT_TRUE(key.has_value()) << key.error().to_string();
    if (key) key_ = *key;
  }

  // `lumbrake-server serve` of `release` with this key, on 127.0.0.1 with a free port, its
  // delta cache in this peer's directory, and `extra` options. Stops a running peer first.
  void serve(const std::filesystem::path& release, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kProgram,      "serve",
                                     "--release",   release.string(),
                                     "--key",       key_file().string(),
                                     "--listen",    "127.0.0.1:0",
                                     "--cache-dir", delta_cache().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(std::move(argv));
  }

  // Where the served releases' deltas are kept: in this peer's directory unless it is told to
  // share another's.
  std::filesystem::path delta_cache() const {
    return shared_cache_ ? *shared_cache_ : dir_.path() / "delta-cache";
  }
  void share_delta_cache(const std::filesystem::path& directory) { shared_cache_ = directory; }

  // `lumbrake-server script` of `script` with this key, recording into record(), listening
  // where `options` say.
  void script(const std::string& script,
              std::vector<std::string> options = {"--listen", "127.0.0.1:0"}) {
    write_file(dir_.path() / "script.txt", script);
    std::vector<std::string> argv = {kProgram,
                                     "script",
                                     (dir_.path() / "script.txt").string(),
                                     "--key",
                                     key_file().string(),
                                     "--record",
                                     (dir_.path() / "record.txt").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    start(std::move(argv));
  }

  // Whether the peer has printed where it listens.
  bool listening() const { return endpoint_.has_value(); }
  const asio::ip::udp::endpoint& endpoint() const { return *endpoint_; }
  std::uint16_t port() const { return endpoint_ ? endpoint_->port() : 0; }
  const server::ServerKey& key() const { return key_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A client with a new key that pins this peer's key and reaches it on 127.0.0.1.
  client::ClientConfig client_config() const {
    return client::ClientConfig{key_.public_key, "127.0.0.1", false, port(),
                                client::ClientSecretKey::generate().value()};
  }

  std::string log() const { return process_ ? process_->log_text() : std::string(); }
  std::string record() const { return read_file(dir_.path() / "record.txt"); }
  void signal(int signal_number) const {
    if (process_) process_->signal(signal_number);
  }

  // The exit status once the peer has ended by itself; -1 when it still runs after `timeout`.
  int exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return process_ ? process_->wait_for(timeout).value_or(-1) : -1;
  }

  // Waits (up to 10 s) until the log of this start holds `text` at least `times` times.
  bool wait_for_log(std::string_view text, std::size_t times = 1) {
    for (int tries = 0; tries < 500; ++tries) {
      const std::string text_now = log();
      std::size_t count = 0;
      for (auto at = text_now.find(text); at != std::string::npos;
           at = text_now.find(text, at + 1)) {
        ++count;
      }
      if (count >= times) return true;
      if (!process_ || process_->wait_for(std::chrono::milliseconds(20))) return false;
    }
    return false;
  }

 private:
  std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

  void start(std::vector<std::string> argv) {
    process_.reset();
    endpoint_.reset();
    // A log of its own per start: an earlier peer's lines must not be read as this one's.
    process_.emplace(std::move(argv),
                     dir_.path() / ("server-" + std::to_string(++starts_) + ".log"));
    constexpr std::string_view kListening = "listening on ";
    if (!wait_for_log(kListening)) return;  // it ended without listening
    const std::string text = log();
    const auto start = text.find(kListening) + kListening.size();
    const auto end = text.find_first_of(" \n", start);
    auto address = server::parse_listen_address(text.substr(start, end - start));
    EXPECT_TRUE(address.has_value()) << text;
    if (address) endpoint_ = *address;
  }

  TempDir dir_;
  server::ServerKey key_;
  std::optional<ChildProcess> process_;
  std::optional<asio::ip::udp::endpoint> endpoint_;
  std::optional<std::filesystem::path> shared_cache_;
  int starts_ = 0;
};

}  // namespace lumbrake::test_support
