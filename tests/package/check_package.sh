#!/usr/bin/env bash
# Builds the Debian package from a configured build directory (cpack) and checks it: the files
# it installs, its declared run-time dependencies and recommendations, the desktop entry
# (desktop-file-validate), and that the client it carries, unpacked, prints its usage with -h.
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
echo "check_package: $(basename "$deb") is complete"
