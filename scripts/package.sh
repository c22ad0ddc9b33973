#!/bin/sh
# Builds the Debian packages with dpkg-buildpackage: zsndriver-dkms (the
# module's source and its dkms.conf) and zsnctl (the agent, its man page,
# systemd unit and bash completion), then checks them with lintian.
# Installs the build dependencies it needs. The packages and the build's
# other files land in build/deb/.
#
#   ./scripts/package.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/deb

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
need=""
for p in dpkg-dev debhelper dh-dkms cmake g++ help2man lintian nlohmann-json3-dev libssl-dev libcli11-dev; do
	dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
	$SUDO apt-get update >&2
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $need >&2
fi

# dpkg-buildpackage writes beside the source tree: build from a clean copy
# of the committed and working files, so build/ and other builds stay out.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
src=$stage/zsndriver
mkdir -p "$src"
(cd "$ROOT" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$src")
(cd "$src" && dpkg-buildpackage -us -uc -b)

mkdir -p "$OUT"
rm -f "$OUT"/*.deb "$OUT"/*.changes "$OUT"/*.buildinfo
cp "$stage"/*.deb "$stage"/*.changes "$stage"/*.buildinfo "$OUT/"
echo "== lintian"
lintian --fail-on error,warning "$OUT"/*.changes
ls "$OUT"/*.deb
