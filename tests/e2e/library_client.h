// A patch client made from our libraries, for the tests of the real lumbrake-server: it sends its
// directory's manifest, takes the offer, applies every operation itself (VCDIFF deltas through
// our decoder) and records what it saw, down to the bytes it read from the patch stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "client/network/connect.h"
#include "common/asio.h"
#include "common/binary_file.h"
#include "common/scan.h"
#include "protocol/channel.h"
#include "vcdiff/decoder.h"

namespace lumbrake::test_support {

// What a patch run saw.
struct PatchRun {
  msg::PatchesReady offer;
  msg::Done done;
  std::map<std::string, int> operations;  // "add", "remove", "full", "delta" -> count
  // The bytes of the data of whole files (AddPath, PatchPath with the full data) and of deltas.
  std::uint64_t file_bytes = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t stream_bytes = 0;  // every byte read from the patch stream
};

// The receive half of a patch stream, counting what it reads into `count`.
class CountingReader final : public StreamReader {
 public:
  CountingReader(std::unique_ptr<StreamReader> stream, std::uint64_t& count)
      : stream_(std::move(stream)), count_(count) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    Result<std::size_t> read = co_await stream_->read_some(buffer);
    if (read) count_ += *read;
    co_return read;
  }
  bool readable() const override { return stream_->readable(); }

 private:
  std::unique_ptr<StreamReader> stream_;
  std::uint64_t& count_;
};

inline Status apply_operation(const Message& message, const std::filesystem::path& dir,
                              PatchRun& run) {
  if (const auto* add = std::get_if<msg::AddPath>(&message)) {
    std::filesystem::create_directories((dir / add->path.text).parent_path());
    ++run.operations["add"];
    run.file_bytes += add->data.size();
    return replace_file(dir / add->path.text, add->data);
  }
  if (const auto* rm = std::get_if<msg::RmPath>(&message)) {
    ++run.operations["remove"];
    std::filesystem::remove(dir / rm->path.text);
    return {};
  }
  const auto& patch = std::get<msg::PatchPath>(message);
  const std::filesystem::path file = dir / patch.path.text;
  if (patch.diff.kind == DiffKind::FullData) {
    ++run.operations["full"];
    run.file_bytes += patch.diff.data.size();
    return replace_file(file, patch.diff.data);
  }
  ++run.operations["delta"];
  run.delta_bytes += patch.diff.data.size();
  LB_ASSIGN_OR_RETURN(const auto old, read_binary_file(file));
  LB_ASSIGN_OR_RETURN(const auto updated, vcdiff::decode(old, patch.diff.data));
  return replace_file(file, updated);
}

// Brings `dir` up to date from the server that `config` names.
inline asio::awaitable<Result<PatchRun>> patch_dir(client::ClientConfig config,
                                                   std::filesystem::path dir) {
  auto link = co_await client::connect_to_server(std::move(config));
  if (!link) co_return std::move(link).error();
  auto stream = co_await client::open_patch_stream(link->connection);
  if (!stream) co_return std::move(stream).error();
  PatchRun run;
  MessageChannel channel(
      std::move(stream->send),
      std::make_unique<CountingReader>(std::move(stream->receive), run.stream_bytes));
  auto manifest = scan_install_dir(dir);
  if (!manifest) co_return std::move(manifest).error();
  const Message current = msg::CurrentManifest{*manifest};
  if (auto sent = co_await channel.send_message(current); !sent) {
    co_return std::move(sent).error();
  }
  for (;;) {
    auto received = co_await channel.receive_message();
    if (!received) co_return std::move(received).error();
    if (!received->has_value()) co_return ErrorChain::message("the server ended its stream");
    const Message& message = **received;
    if (const auto* ready = std::get_if<msg::PatchesReady>(&message)) {
      run.offer = *ready;
      const Message go_ahead = msg::SendPatches{};
      if (auto sent = co_await channel.send_message(go_ahead); !sent) {
        co_return std::move(sent).error();
      }
    } else if (const auto* done = std::get_if<msg::Done>(&message)) {
      run.done = *done;
      break;
    } else {
      if (auto applied = apply_operation(message, dir, run); !applied) {
        co_return std::move(applied).error();
      }
    }
  }
  co_await client::finish_link(std::move(link).value());
  co_return run;
}

// The same against a server on 127.0.0.1:`port` that holds `server_key`, with a new client key.
inline asio::awaitable<Result<PatchRun>> patch_dir(std::uint16_t port,
                                                   const client::Ed25519PublicKey& server_key,
                                                   std::filesystem::path dir) {
  client::ClientConfig config{server_key, "127.0.0.1", false, port,
                              client::ClientSecretKey::generate().value()};
  co_return co_await patch_dir(std::move(config), std::move(dir));
}

}  // namespace lumbrake::test_support
