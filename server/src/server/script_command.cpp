// script: the scriptable test peer. Parses the script, listens, plays the script on the first
// client's patch stream and exits with the outcome.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/text_file.h"
#include "protocol/protocol.h"
#include "server/commands.h"
#include "server/keys.h"
#include "server/options.h"
#include "server/script.h"
#include "server/script_player.h"
#include "server/serve.h"

namespace lumbrake::server {
namespace {

constexpr OptionSpec kOptions[] = {
    {"key", true, false},
    {"listen", false, false},
    {"record", false, false},
    {"clients", false, false},
};

// Every connection after the first is closed with this as soon as it opens its patch stream.
constexpr std::uint64_t kBusyCode = 1;
constexpr std::string_view kBusyReason = "this script peer plays to one connection only";

// What the sessions of one run share; they all run on the one thread of `io`.
struct ScriptRun {
  explicit ScriptRun(asio::io_context& context) : io(context) {}

  script::Script script;
  script::RecordFile record;
  asio::io_context& io;
  bool started = false;
  int status = 1;
};

asio::awaitable<void> script_session(std::shared_ptr<ScriptRun> run, PatchSession session) {
  if (run->started) {
    session.connection.close(kBusyCode, kBusyReason);
    co_return;
  }
  run->started = true;
  const Status played = co_await script::play_script(run->script, std::move(session), run->record);
  run->status = played ? 0 : report_failure(played.error());
  run->io.stop();
}

// The script, the key, the allow-list and the record file: everything read before listening.
Result<ServerKey> prepare(const CommandOptions& options, ScriptRun& run, ServeOptions& serve) {
  const std::filesystem::path script_path = options.positional().front();
  LB_ASSIGN_OR_RETURN(
      const std::string text,
      read_utf8_file(script_path).context(fmt::format("cannot read {}", script_path.string())));
  LB_ASSIGN_OR_RETURN(run.script, script::parse_script(text).context(script_path.string()));
  LB_ASSIGN_OR_RETURN(ServerKey key, read_server_key(*options.value("key")));
  serve.key_seed = key.seed;
  if (const auto clients = options.value("clients")) {
    LB_ASSIGN_OR_RETURN(serve.client_keys, read_client_list(*clients));
  }
  if (const auto record = options.value("record")) {
    LB_ASSIGN_OR_RETURN(run.record, script::RecordFile::create(*record));
  }
  return key;
}

}  // namespace

int run_script(CommandArgs args) {
  auto options = parse_options(args, kOptions);
  if (!options) return report_usage(options.error(), "script", kScriptArguments);
  if (options->positional().size() != 1) {
    return report_usage(ErrorChain::message("script takes one SCRIPTFILE"), "script",
                        kScriptArguments);
  }
  ServeOptions serve;
  // An IPv6 wildcard socket takes IPv4 clients too (quic/ turns IPV6_V6ONLY off).
  serve.listen = asio::ip::udp::endpoint(asio::ip::address_v6::any(), protocol::kDefaultPort);
  if (const auto listen = options->value("listen")) {
    auto address = parse_listen_address(*listen);
    if (!address) return report_usage(address.error(), "script", kScriptArguments);
    serve.listen = *address;
  }

  asio::io_context io;
  auto run = std::make_shared<ScriptRun>(io);
  const auto key = prepare(*options, *run, serve);
  if (!key) return report_failure(key.error());
  auto server = PatchServer::listen(io.get_executor(), serve);
  if (!server) return report_failure(server.error());
  fmt::print(stderr, "lumbrake-server: public key {}\n", key_hex(key->public_key));
  fmt::print(stderr, "lumbrake-server: listening on {}\n",
             format_listen_address(server->local_endpoint()));

  asio::co_spawn(io, server->run([run](PatchSession session) {
    return script_session(run, std::move(session));
  }),
                 asio::detached);
  io.run();
  return run->status;
}

}  // namespace lumbrake::server
