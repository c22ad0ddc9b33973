#!/bin/sh
# Builds the guest's debug kernel from Debian's linux-source-6.1 with the
# configuration of scripts/vm/debug-kernel.config merged over the x86_64
# defconfig, and prints the build tree's path as its last line (the rest
# goes to stderr). The tree holds the bzImage, everything an out-of-tree
# module builds against, and the modules installed under mods/ beside it.
#
#   debug-kernel.sh [-j JOBS]
#
# The build is kept under build/debug-kernel/, keyed by the hash of the
# configuration, this script and the source package's version: a second
# run with nothing changed builds nothing. JOBS defaults to 8.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=8
while [ $# -gt 0 ]; do
	case "$1" in
	-j) JOBS=$2; shift ;;
	-j*) JOBS=${1#-j} ;;
	*) echo "debug-kernel: unknown argument $1" >&2; exit 2 ;;
	esac
	shift
done
FRAGMENT=$ROOT/scripts/vm/debug-kernel.config
PKG=linux-source-6.1
TARBALL=/usr/src/$PKG.tar.xz

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
need=""
for p in $PKG build-essential flex bison bc libelf-dev libssl-dev xz-utils kmod; do
	dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
	echo "debug-kernel: installing$need" >&2
	$SUDO apt-get update -q >&2
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $need >&2
fi
[ -f "$TARBALL" ] || { echo "debug-kernel: no $TARBALL after installing $PKG" >&2; exit 1; }

version=$(dpkg-query -W -f '${Version}' $PKG)
key=$({ cat "$FRAGMENT" "$0"; echo "$version"; } | sha256sum | cut -c1-16)
BASE=$ROOT/build/debug-kernel
DIR=$BASE/$key
TREE=$DIR/linux
if [ -f "$DIR/done" ]; then
	echo "debug-kernel: cached build $key ($PKG $version)" >&2
	echo "$TREE"
	exit 0
fi

# One build is kept: an older configuration's goes.
mkdir -p "$BASE"
for old in "$BASE"/*; do
	[ "$old" = "$DIR" ] || rm -rf "$old"
done
rm -rf "$DIR"
mkdir -p "$TREE"
t0=$(date +%s)
echo "debug-kernel: unpacking $PKG $version" >&2
tar -xJf "$TARBALL" -C "$TREE" --strip-components=1

cd "$TREE"
make -s x86_64_defconfig >&2
./scripts/kconfig/merge_config.sh -m .config "$FRAGMENT" >&2
make -s olddefconfig >&2
# Kconfig drops what it cannot satisfy without a word: each line of the
# fragment must have held.
bad=""
while IFS= read -r line; do
	case "$line" in
	CONFIG_*=*)
		grep -qxF "$line" .config || bad="$bad ${line%%=*}"
		;;
	"# CONFIG_"*" is not set")
		opt=${line#\# }
		opt=${opt%% *}
		! grep -q "^$opt=" .config || bad="$bad $opt"
		;;
	esac
done <"$FRAGMENT"
if [ -n "$bad" ]; then
	echo "debug-kernel: these options did not hold in the merged .config:$bad" >&2
	exit 1
fi

echo "debug-kernel: building with -j$JOBS" >&2
make -j"$JOBS" bzImage modules >&2
make -s INSTALL_MOD_PATH="$DIR/mods" modules_install >&2
make -s kernelrelease >"$DIR/release"
echo "debug-kernel: built $(cat "$DIR/release") in $(($(date +%s) - t0)) s" >&2
touch "$DIR/done"
echo "$TREE"
