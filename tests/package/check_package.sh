#!/usr/bin/env bash
# Builds the Debian package from a configured build directory (cpack) and checks it: the files
# it installs, its declared run-time dependencies and recommendations, the desktop entry
# (desktop-file-validate), that the client it carries, unpacked, prints its usage with -h, and
# that its launcher starts that client without the self-update, which the package manager's
# updates replace.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/lumbrake_*.deb)
fail() { echo "check_package: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/lumbrake-client ./usr/bin/lumbrake-server \
            ./usr/libexec/lumbrake/lumbrake-client-desktop \
            ./usr/share/applications/lumbrake-client.desktop \
            ./usr/share/doc/lumbrake/README.md \
            ./usr/share/doc/lumbrake/examples/lumbrake-server.service; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done

depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl2-2.0-0 libngtcp2 libssl3 libfreetype6 liblzma5 zlib1g; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
for package in zenity libnotify-bin; do
  grep -qw "$package" <<<"$recommends" || fail "Recommends lacks $package: $recommends"
done

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/lumbrake-client.desktop" ||
  fail "the desktop entry does not validate"
usage=$("$work/root/usr/bin/lumbrake-client" -h 2>&1) || fail "lumbrake-client -h failed"
grep -q '^Usage: .*lumbrake-client -c <configfile>$' <<<"$usage" || fail "no usage text: $usage"
# The launcher on a configuration whose patcher_url is the placeholder -i writes, whose host
# never resolves: a self-update would stop the start there (EA007), so getting as far as the
# window, which has no display here (EA008), shows that it passed -n.
root=$work/root
XDG_CACHE_HOME=/dev/null "$root/usr/bin/lumbrake-client" -i -c "$work/new.toml" 2>/dev/null || true
grep -q '^patcher_url = "https://patcher\.example\.invalid/' "$work/new.toml" ||
  fail "-i wrote no placeholder patcher_url"
# RFC 8032 TEST 1's public key, a valid point.
sed -e 's|^install_path = .*|install_path = "/srv/app"|' \
    -e 's|^server_public_key = .*|server_public_key = [215, 90, 152, 1, 130, 177, 10, 183, 213, 75, 254, 211, 201, 100, 7, 58, 14, 225, 114, 243, 218, 166, 35, 37, 175, 2, 26, 104, 247, 7, 81, 26]|' \
    "$work/new.toml" >"$work/client.toml"
mkdir "$work/home"
launched=0
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CACHE_HOME="$work/cache" SDL_VIDEODRIVER=x11 \
  LUMBRAKE_CLIENT="$root/usr/bin/lumbrake-client" LUMBRAKE_ZENITY="$work/absent" \
  LUMBRAKE_NOTIFY_SEND="$work/absent" \
  sh "$root/usr/libexec/lumbrake/lumbrake-client-desktop" "$work/client.toml" \
  >/dev/null 2>"$work/launcher.err" || launched=$?
if [ "$launched" -ne 1 ] || ! grep -q '^Error: EA008$' "$work/launcher.err" ||
   grep -q 'EA007' "$work/launcher.err"; then
  fail "the launcher's client did not skip the self-update (status $launched): $(cat "$work/launcher.err")"
fi
echo "check_package: $(basename "$deb") is complete"
