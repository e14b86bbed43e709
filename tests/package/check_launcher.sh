#!/usr/bin/env bash
# Runs the desktop launcher with stand-ins for zenity, notify-send and lumbrake-client (the
# stand-in client either exits with a chosen status and report, or runs the real client) and
# checks, case by case, what it ran, what it showed and where, and its exit status. The client
# is always run with -n: the launcher starts the packaged client, which the package manager
# updates.
#   check_launcher.sh LAUNCHER CLIENT
set -euo pipefail
launcher=$1
real_client=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-ins record their arguments, one a line, in $RECORD.
mkdir "$work/bin"
for dialog in zenity notify-send; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$RECORD/%s"\n' "$dialog" >"$work/bin/$dialog"
done
cat >"$work/bin/lumbrake-client" <<'EOF'
#!/bin/sh
echo "$*" >>"$RECORD/runs"
[ "$CLIENT" != real ] || exec "$REAL_CLIENT" "$@"
[ -z "$CLIENT_REPORT" ] || cat "$CLIENT_REPORT" >&2
exit "$CLIENT"
EOF
chmod +x "$work/bin/"*

# What the stand-in client writes: a long progress log, then an exit report or not.
for i in $(seq 1 2000); do echo "add: data/file-$i.bin (4096 bytes)"; done >"$work/progress"
cp "$work/progress" "$work/failure"
printf 'a line of 20000 characters: %s\n' "$(printf '%20000s' '' | tr ' ' x)" >>"$work/progress"
printf 'Error: EA007\n\nCaused by:\n    0: EA042\n    1: %s\n' \
  'could not resolve the host of https://patcher.example.invalid/fixme/lumbrake-client' \
  >>"$work/failure"
: >"$work/empty"

# A configuration as the real client's -i writes it, one with its placeholders filled in, and
# one with all but the patcher_url filled in (with -n the client never uses it; were it used, the
# placeholder's host, which never resolves, would stop the start with EA007).
XDG_CACHE_HOME=/dev/null "$real_client" -i -c "$work/placeholder.toml" 2>/dev/null || true
[ -s "$work/placeholder.toml" ] || { echo "check_launcher: $real_client -i wrote nothing" >&2; exit 1; }
grep -q '^patcher_url = "https://patcher\.example\.invalid/' "$work/placeholder.toml" ||
  { echo "check_launcher: $real_client -i wrote another patcher_url" >&2; exit 1; }
# RFC 8032 TEST 1's public key: a valid point, so the real client reads the file.
key="[215, 90, 152, 1, 130, 177, 10, 183, 213, 75, 254, 211, 201, 100, 7, 58, 14, 225, 114, 243, 218, 166, 35, 37, 175, 2, 26, 104, 247, 7, 81, 26]"
sed -e 's|^install_path = .*|install_path = "/srv/app"|' \
    -e "s|^server_public_key = .*|server_public_key = $key|" \
    "$work/placeholder.toml" >"$work/url-placeholder.toml"
sed -e 's|^patcher_url = .*|patcher_url = "https://patches.example.invalid/lumbrake-client"|' \
    "$work/url-placeholder.toml" >"$work/edited.toml"

setup="Please set these values in it;install_path;server_hostname;server_port;ipv6;server_public_key;patcher_url is not used: this client is updated with the system's packages.;lumbrake-server client-id @CONFIG"
# config: none (no file yet), blocked (no file, and its directory cannot be made), placeholder,
#   url-placeholder or edited at the default path, or edited at a path given as the argument. client: real, or
#   the status the stand-in exits with. dialogs: the stand-ins present. shown by: the stand-in
#   that must have been run, or stderr when none was. Lines of "must show" must all be shown,
#   "must not show" none; @CONFIG is the configuration's path.
# name | config | client | report | dialogs | display | status | runs | shown by | must show | must not show
cases="
first start | none | real | - | zenity notify-send | yes | 1 | -n -i -c @CONFIG | zenity | wrote a new configuration file for you: @CONFIG;$setup | Error:
first start, no dialogs | none | real | - | - | no | 1 | -n -i -c @CONFIG | stderr | wrote a new configuration file for you: @CONFIG;$setup | Error:
no room for the file | blocked | real | - | zenity | yes | 1 | - | zenity | stopped with an error (exit status 1);mkdir: cannot create directory;Configuration file: @CONFIG | Please set
still placeholders | placeholder | 0 | - | zenity notify-send | yes | 1 | - | zenity | @CONFIG still holds placeholders for install_path, server_public_key.;$setup | Error:
the real client skips the self-update | url-placeholder | real | - | notify-send | no | 1 | -n -c @CONFIG | notify-send | stopped with an error (exit status 1);Error: EA008 | EA007;Please set
failure | edited | 1 | failure | zenity notify-send | yes | 1 | -n -c @CONFIG | zenity | stopped with an error (exit status 1);Error: EA007;Caused by:;    1: could not resolve the host of https://patcher.example.invalid/fixme/lumbrake-client;Configuration file: @CONFIG | add: data/
failure, no zenity | edited | 2 | failure | notify-send | yes | 2 | -n -c @CONFIG | notify-send | --urgency=critical;stopped with an error (exit status 2);Error: EA007;Caused by: | add: data/
failure, no display | edited | 1 | failure | zenity notify-send | no | 1 | -n -c @CONFIG | notify-send | Error: EA007 | add: data/
failure, no dialogs | edited | 1 | failure | - | yes | 1 | -n -c @CONFIG | stderr | Error: EA007;Caused by: |
failure with no output | edited | 134 | empty | zenity | yes | 134 | -n -c @CONFIG | zenity | stopped with an error (exit status 134):;It wrote no report. |
crash amid the progress log | edited | 139 | progress | zenity | yes | 139 | -n -c @CONFIG | zenity | stopped with an error (exit status 139):;add: data/file-1970.bin;a line of 20000 | add: data/file-1950.bin
success | edited | 0 | progress | zenity notify-send | yes | 0 | -n -c @CONFIG | stderr | add: data/file-2000.bin (4096 bytes) |
given file | given | 0 | progress | zenity notify-send | yes | 0 | -n -c @CONFIG | stderr | |
given file fails | given | 1 | failure | zenity | yes | 1 | -n -c @CONFIG | zenity | Configuration file: @CONFIG |
"

failures=0
n=0
while IFS='|' read -r name config client report dialogs display status runs shown_by show hide; do
  [ -n "$name" ] || continue
  n=$((n + 1))
  dir="$work/case-$n"
  mkdir -p "$dir/home" "$dir/record"
  fail() { echo "check_launcher: $name: $*" >&2; failures=$((failures + 1)); }

  path="$dir/home/.config/lumbrake/client.toml"
  args=()
  case "$config" in
    placeholder | url-placeholder | edited)
      mkdir -p "$(dirname "$path")" && cp "$work/$config.toml" "$path" ;;
    blocked) touch "$dir/home/.config" ;;
    given) path="$dir/my files/client.toml" args=("$path")
           mkdir -p "$(dirname "$path")" && cp "$work/edited.toml" "$path" ;;
  esac
  # SDL_VIDEODRIVER=x11: without a display the real client's window fails (EA008) instead of
  # opening off screen and going on to the patch server.
  env=(PATH=/usr/bin:/bin HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" RECORD="$dir/record"
       SDL_VIDEODRIVER=x11
       REAL_CLIENT="$real_client" CLIENT="$client" LUMBRAKE_CLIENT="$work/bin/lumbrake-client"
       LUMBRAKE_ZENITY="$work/absent/zenity" LUMBRAKE_NOTIFY_SEND="$work/absent/notify-send")
  [ "$report" = - ] && env+=(CLIENT_REPORT=) || env+=(CLIENT_REPORT="$work/$report")
  [ "$display" = yes ] && env+=(DISPLAY=:0)
  [[ " $dialogs " != *" zenity "* ]] || env+=(LUMBRAKE_ZENITY="$work/bin/zenity")
  [[ " $dialogs " != *" notify-send "* ]] || env+=(LUMBRAKE_NOTIFY_SEND="$work/bin/notify-send")

  got=0
  env -i "${env[@]}" sh "$launcher" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr" || got=$?
  [ "$got" = "$status" ] || fail "exit status $got, not $status"
  [ ! -s "$dir/stdout" ] || fail "wrote to standard output: $(head -c 300 "$dir/stdout")"

  expected_runs=""
  [ "$runs" = - ] || expected_runs=${runs//@CONFIG/$path}
  [ "$(cat "$dir/record/runs" 2>/dev/null)" = "$expected_runs" ] ||
    fail "ran the client as '$(cat "$dir/record/runs" 2>/dev/null)', not '$expected_runs'"

  for dialog in zenity notify-send; do
    if [ "$shown_by" = "$dialog" ]; then
      [ -f "$dir/record/$dialog" ] || fail "$dialog was not run"
    elif [ -f "$dir/record/$dialog" ]; then
      fail "$dialog was run: $(head -c 300 "$dir/record/$dialog")"
    fi
  done
  shown="$dir/record/$shown_by"
  [ "$shown_by" != stderr ] || shown="$dir/stderr"
  [ ! -f "$dir/record/zenity" ] || grep -qx -- '--no-markup' "$dir/record/zenity" ||
    fail "zenity would take the text as markup"
  IFS=';' read -ra lines <<<"$show"
  for line in "${lines[@]}"; do
    line=${line//@CONFIG/$path}
    [ -z "$line" ] || grep -qF -- "$line" "$shown" 2>/dev/null || fail "'$line' was not shown"
  done
  IFS=';' read -ra lines <<<"$hide"
  for line in "${lines[@]}"; do
    [ -z "$line" ] || [ "$shown_by" = stderr ] || ! grep -qF -- "$line" "$shown" ||
      fail "'$line' was shown"
  done

  # For all: the client's standard error reaches the launcher's whole, a dialog's text stays
  # short, no client key is shown anywhere, and the real cache is made only by the real client
  # started on a usable file.
  if [ "$client" != real ] && [ "$report" != - ]; then
    cmp -s "$work/$report" "$dir/stderr" || fail "the launcher's standard error is not the client's"
  fi
  for record in "$dir/record/zenity" "$dir/record/notify-send"; do
    [ ! -f "$record" ] || [ "$(wc -c <"$record")" -lt 12000 ] || fail "$record is too long"
  done
  if [ -f "$path" ]; then
    secret=$(grep '^client_secret_key = \[' "$path" | cut -d '[' -f 2) || fail "no client key in $path"
    ! grep -rqF -- "$secret" "$dir/record" "$dir/stderr" || fail "the client's secret key was shown"
  fi
  if [ "$client" = real ] && [ "$config" = url-placeholder ]; then
    [ -f "$dir/cache/lumbrake/cache.toml" ] || fail "the client made no cache"
  else
    [ ! -e "$dir/cache/lumbrake" ] || fail "the client's cache was made"
  fi
  if [ "$config" = none ]; then
    [ "$(stat -c %a "$path" 2>/dev/null)" = 600 ] || fail "no configuration file with mode 600 at $path"
  fi
done < <(sed -e 's/ *| */|/g' -e 's/ *$//' <<<"$cases")

[ "$n" -gt 0 ] || { echo "check_launcher: no case ran" >&2; exit 1; }
echo "check_launcher: $n cases, $failures failed checks"
[ "$failures" -eq 0 ]
