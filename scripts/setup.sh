#!/bin/sh
# Installs what the build and the tests need, when it is missing. Debian 12.
set -eu
# linux-headers-amd64: the kernel-clean check compiles src/ with the kernel build's own flags.
# nlohmann-json3-dev, libssl-dev, libcli11-dev: the agent's JSON, SHA-256 and command line.
PKGS="build-essential cmake g++ binutils libgtest-dev libgmock-dev googletest libbenchmark-dev linux-headers-amd64 nlohmann-json3-dev libssl-dev libcli11-dev"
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
