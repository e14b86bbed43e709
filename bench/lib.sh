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
# Where the servers listen and clients connect, and the commands that put a program on the
# server's or the clients' side: loopback by default, a veth pair after use_veth. Both sides
# run on the cores LUMBRAKE_BENCH_CPUS names (taskset's list, e.g. 0,1), or on all.
server_addr=127.0.0.1
on_server=()
on_client=()
veth_namespaces=""
if [ -n "${LUMBRAKE_BENCH_CPUS:-}" ]; then
  on_server=(taskset -c "$LUMBRAKE_BENCH_CPUS")
  on_client=(taskset -c "$LUMBRAKE_BENCH_CPUS")
fi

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

# use_veth MTU: the servers in a network namespace of their own and the clients in another,
# joined by a veth pair whose MTU is MTU (a network interface, not loopback: its packet size,
# its checksums and its queues); the namespaces are removed at exit. Needs root.
use_veth() {
  local mtu=$1 tag="lb$$"
  command -v ip >/dev/null || fail "ip (iproute2) is not installed"
  ip netns add "$tag-srv" 2>/dev/null || fail "cannot make network namespaces (root is needed)"
  veth_namespaces="$tag-srv"
  ip netns add "$tag-cli"
  veth_namespaces+=" $tag-cli"
  ip link add "$tag-s" type veth peer name "$tag-c"
  ip link set "$tag-s" netns "$tag-srv"
  ip link set "$tag-c" netns "$tag-cli"
  ip -n "$tag-srv" addr add 10.77.0.1/24 dev "$tag-s"
  ip -n "$tag-cli" addr add 10.77.0.2/24 dev "$tag-c"
  local ns dev
  for ns in srv cli; do
    dev=$tag-${ns:0:1}
    ip -n "$tag-$ns" link set "$dev" mtu "$mtu"
    ip -n "$tag-$ns" link set "$dev" up
    ip -n "$tag-$ns" link set lo up
  done
  server_addr=10.77.0.1
  on_server=(ip netns exec "$tag-srv" "${on_server[@]}")
  on_client=(ip netns exec "$tag-cli" "${on_client[@]}")
}

# cpu_seconds PID: the user and system CPU time of PID and of its children it has waited for.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / hz }' \
    "/proc/$1/stat"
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
  local ns
  for ns in $veth_namespaces; do
    ip netns del "$ns" 2>/dev/null || true
  done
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
  "${on_server[@]}" "$server" serve --release "$1" --key "$work/server.key" \
    --listen "$server_addr:0" --cache-dir "$work/deltas" "${@:2}" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 6000); do # hashing releases and encoding deltas take a while
    port=$(sed -n "s/.*listening on ${server_addr//./\\.}:\([0-9]*\).*/\1/p" "$work/server.log")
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
    -e "s|^server_hostname = .*|server_hostname = \"$server_addr\"|" \
    -e "s|^server_port = .*|server_port = $port|" "$1"
}

# start_rsyncd MODULE DIR [MODULE DIR]...: an rsync daemon on a free loopback port (rsync_port)
# with a read-only module per pair; rsyncd_pid once it answers.
start_rsyncd() {
  rsync_port=$("${on_server[@]}" python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$server_addr")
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
  "${on_server[@]}" rsync --daemon --no-detach --config="$work/rsyncd.conf" \
    --address="$server_addr" --port="$rsync_port" &
  rsyncd_pid=$!
  for _ in $(seq 100); do
    "${on_client[@]}" rsync "rsync://$server_addr:$rsync_port/" >/dev/null 2>&1 && return 0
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
