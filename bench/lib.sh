# shellcheck shell=bash
# Shell functions shared by the benchmarks that run lumbrake-server and the client against an
# rsync daemon on loopback (bench/sync, bench/fanout). Sourced, not run, by a script that has
# set -euo pipefail and gone to the top of the tree:
#   . bench/lib.sh
# Every function reports under the script's name (bench/NAME) and keeps its files in `work`
# (start_work). LUMBRAKE_BENCH_BIN=DIR (absolute, or relative to the top of the tree) takes
# lumbrake-server, lumbrake-client and patch_run_driver from DIR instead of building them with
# the release preset.

bench=bench/$(basename "$0")
work=""
server_pid=""
rsyncd_pid=""
children="" # other processes of the run still going, stopped at exit

fail() {
  echo "$bench: $*" >&2
  exit 1
}

# in_own_netns VARIABLE WHY: runs the script again in a network namespace of its own, with only
# lo up, where it can (unshare and ip); VARIABLE, exported, marks the second run. Where it cannot,
# says so with WHY (what that costs the figures) and goes on in this one.
in_own_netns() {
  [ -z "${!1:-}" ] || return 0
  export "$1=1"
  if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
    # shellcheck disable=SC2016  # the inner shell expands $0
    exec unshare --net -- bash -c 'ip link set lo up && exec "$0"' "$PWD/$bench"
  fi
  echo "$bench: no network namespace of our own: $2" >&2
}

# binaries [PROGRAM...]: sets driver, server and client, the three programs a run needs, and
# bin_dir, where the other programs named here are (built with them).
binaries() {
  if [ -n "${LUMBRAKE_BENCH_BIN:-}" ]; then
    bin_dir=$(cd "$LUMBRAKE_BENCH_BIN" 2>/dev/null && pwd) || fail "no directory $LUMBRAKE_BENCH_BIN"
    driver=$bin_dir/patch_run_driver
  else
    cmake --preset release >/dev/null
    cmake --build --preset release --target patch_run_driver lumbrake-server lumbrake-client \
      "$@" >/dev/null
    bin_dir=$PWD/build/bin
    driver=$PWD/build/tests/patch_run_driver
  fi
  server=$bin_dir/lumbrake-server
  client=$bin_dir/lumbrake-client
  local program
  for program in "$driver" "$server" "$client" "${@/#/$bin_dir/}"; do
    [ -x "$program" ] || fail "$program is missing"
  done
}

need_rsync() {
  command -v rsync >/dev/null || fail "rsync is not installed (scripts/setup)"
}

# start_work: makes the run's directory `work`; at exit the servers and children are stopped and
# the directory removed.
start_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumbrake-${bench/\//-}.XXXXXX")
  trap cleanup EXIT
}

cleanup() {
  local pid
  for pid in $children $server_pid $rsyncd_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# client_template: a server key ($work/server.key; its line of the client configuration in
# $work/key-line) and a client configuration made by the client itself ($work/client.toml), for
# point_client to fill in.
client_template() {
  "$server" keygen "$work/server.key" >"$work/key-line"
  env -u DISPLAY -u WAYLAND_DISPLAY "$client" -i -c "$work/client.toml" -n 2>/dev/null || true
  [ -f "$work/client.toml" ] || fail "lumbrake-client -i wrote no configuration"
}

# start_server RELEASE [OPTIONS...]: (re)starts lumbrake-server on a free loopback port, with the
# key of client_template, its delta cache in $work/deltas and its log in $work/server.log; sets
# server_pid and port once it listens.
start_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  : >"$work/server.log"
  port=""
  "$server" serve --release "$1" --key "$work/server.key" --listen 127.0.0.1:0 \
    --cache-dir "$work/deltas" "${@:2}" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 6000); do # hashing releases and encoding deltas take a while
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/server.log" >&2; fail "lumbrake-server did not start"; }
}

# point_client CONFIG INSTALL: points the client configuration CONFIG at the running server, with
# INSTALL as its install directory.
point_client() {
  sed -i -e "s|^install_path = .*|install_path = \"$2\"|" \
    -e "s|^server_public_key = .*|$(cat "$work/key-line")|" \
    -e "s|^server_hostname = .*|server_hostname = \"127.0.0.1\"|" \
    -e "s|^server_port = .*|server_port = $port|" "$1"
}

# start_rsyncd MODULE DIR [MODULE DIR]...: an rsync daemon on a free loopback port (rsync_port)
# with a read-only module per pair; rsyncd_pid once it answers.
start_rsyncd() {
  rsync_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    cat <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
log file = $work/rsyncd.log
EOF
    while [ $# -ge 2 ]; do
      printf '[%s]\npath = %s\nread only = yes\n' "$1" "$2"
      shift 2
    done
  } >"$work/rsyncd.conf"
  rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$rsync_port" &
  rsyncd_pid=$!
  for _ in $(seq 100); do
    rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && return 0
    kill -0 "$rsyncd_pid" 2>/dev/null || fail "the rsync daemon did not start"
    sleep 0.1
  done
  fail "the rsync daemon does not answer"
}

# same NAME DIR RELEASE: DIR must hold exactly the release.
same() {
  diff -r "$2" "$3" >"$work/diff" || { head "$work/diff" >&2; fail "$1 does not match $3"; }
}

# summary DIR LABEL: LABEL and the number of files and bytes of the release DIR.
summary() {
  local files bytes
  files=$(find "$1" -type f | wc -l)
  bytes=$(du -sb "$1" | cut -f1)
  echo "$2: release of $files files, $bytes bytes"
}
