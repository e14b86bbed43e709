// The commands of lumbrake-server, one function per command.
//
// A command receives the arguments that follow its name, already checked for their number by
// the dispatcher in main.cpp. It writes its results to standard output and its diagnostics to
// standard error, and returns the process exit status.
//
// Thread safety: commands are run once, from the main thread; they share no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "vcdiff/secondary.h"

namespace lumbrake::server {

using CommandArgs = std::span<const std::string_view>;

// Exit status for a command line that names no known command or has the wrong arguments.
inline constexpr int kUsageStatus = 2;

// Writes `text` to standard output and flushes it.
Status write_stdout(std::string_view text);

// Writes "lumbrake-server: ", `text` and a line break to standard error: a command's log and
// warnings.
void log_line(const std::string& text);

// Writes "lumbrake-server: " and the error with its causes to standard error; returns the
// failure status 1.
int report_failure(const ErrorChain& error);

// For a command line the command cannot take: writes "lumbrake-server: " and the error, then
// "usage: lumbrake-server COMMAND ARGUMENTS" to standard error; returns kUsageStatus.
int report_usage(const ErrorChain& error, std::string_view command, std::string_view arguments);

// manifest DIR: scans DIR as serve scans its release (links that lead out of it or nowhere are
// left out, each with a warning on standard error) and prints the manifest listing, then one
// line "manifest-digest " and the manifest digest in hexadecimal.
int run_manifest(CommandArgs args);

// keygen KEYFILE: writes a new server key (mode 0600, never over an existing file) and prints
// the line a client configuration takes, "server_public_key = [...]".
int run_keygen(CommandArgs args);

// script SCRIPTFILE --key KEYFILE [--listen ADDR:PORT] [--record FILE] [--clients FILE]: a
// scriptable test peer. Listens with the server key, plays the script (script.h) on the first
// client's patch stream and records what it receives (script_player.h). The script is parsed
// before anything else happens.
int run_script(CommandArgs args);
inline constexpr std::string_view kScriptArguments =
    "SCRIPTFILE --key KEYFILE [--listen ADDR:PORT] [--record FILE] [--clients FILE]";

// client-id CONFIGFILE: prints the public key of a client configuration's secret key as 64 hex
// digits, the form the allow-list takes. The secret key itself is never printed.
int run_client_id(CommandArgs args);

// sign KEYFILE BUILD: writes BUILD.sig, the detached Ed25519 signature of BUILD's bytes under
// the server key in KEYFILE (crypto/sign.h), and prints its path. Never writes over an existing
// file. The client's self-update installs a build only when its signature verifies with the
// server's public key.
int run_sign(CommandArgs args);

// delta [--secondary lzma|zlib|none] OLD NEW OUT: writes the VCDIFF delta from OLD to NEW.
int run_delta(CommandArgs args);

// patch OLD DELTA OUT: writes the target of DELTA applied to OLD; a bad delta writes nothing.
int run_apply_delta(CommandArgs args);

// The secondary compression named "lzma", "zlib" or "none".
Result<vcdiff::Secondary> parse_secondary(std::string_view name);

// serve --release DIR --key KEYFILE [--previous DIR]... [--listen ADDR:PORT] [--suites LIST]
//       [--clients FILE] [--cache-dir DIR] [--secondary lzma|zlib|none]
//       [--congestion cubic|bbr|bbr2] [--max-datagram BYTES] [--max-connections N]
//       [--max-per-address N] [--frame-timeout S] [--stall-timeout S] [--idle-timeout S]
// Publishes DIR to clients until SIGINT or SIGTERM; SIGHUP rescans it. The limits are those of
// ServeOptions and SessionContext (serve.h, session.h); the timeouts are in seconds.
int run_serve(CommandArgs args);
inline constexpr std::string_view kServeArguments =
    "--release DIR --key KEYFILE [--previous DIR]... [--listen ADDR:PORT] [--suites LIST] "
    "[--clients FILE] [--cache-dir DIR] [--secondary lzma|zlib|none] "
    "[--congestion cubic|bbr|bbr2] [--max-datagram BYTES] [--encode-memory MIB] "
    "[--max-connections N] [--max-per-address N] [--frame-timeout S] [--stall-timeout S] "
    "[--idle-timeout S] [--cache-limit MIB] [--metrics ADDR:PORT] [--server-id N]";

}  // namespace lumbrake::server
