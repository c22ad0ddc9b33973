#!/bin/sh
# Installs what the build and the tests need, when it is missing. Debian 12.
set -eu
# linux-headers-amd64: the kernel-clean check compiles src/ with the kernel build's own flags.
# clang-14, libclang-rt-14-dev: the libFuzzer build of the control-device fuzz target (scripts/fuzz.sh).
# nlohmann-json3-dev, libssl-dev, libcli11-dev: the agent's JSON, SHA-256 and command line.
PKGS="build-essential cmake g++ binutils libgtest-dev libgmock-dev googletest libbenchmark-dev linux-headers-amd64
clang-14 libclang-rt-14-dev nlohmann-json3-dev libssl-dev libcli11-dev"
missing=""
for p in $PKGS; do
	dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ "${ZSN_FORCE_INSTALL:-0}" = 1 ] || [ -n "$missing" ]; then
	SUDO=""
	[ "$(id -u)" -ne 0 ] && SUDO="sudo"
	$SUDO apt-get update
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $PKGS
fi
# The kernels the module is built for and proven on in a virtual machine:
# Debian 12's 6.1 and 6.12, image and headers of one release each.
for series in 6.1 6.12 6.1-rt; do
	"$(dirname "$0")/kernel.sh" $series >/dev/null
done
