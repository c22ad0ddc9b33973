#!/bin/sh
# Builds zsndriver.ko out of tree for one kernel release and prints the path
# of the module as its last line (everything else goes to stderr).
#
#   ./scripts/build-module.sh [KERNEL_RELEASE | KERNEL_BUILD_TREE]
#
# Without an argument: the newest installed 6.1 kernel with headers, else
# Debian's linux-headers-amd64. Installs the headers it needs. A directory
# is a kernel's own build tree (scripts/vm/debug-kernel.sh makes one): the
# module is built against it, for the release it names.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_install() {
	$SUDO apt-get update >&2
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "$@" >&2
}

newest_61() {
	for d in /lib/modules/6.1.*; do
		[ -e "$d/build/Makefile" ] && basename "$d"
	done | sort -V | tail -n 1
}

KREL=${1:-$(newest_61)}
KDIR=""
# A series (6.1, 6.12, 6.1-rt) names its release through kernel.sh: given
# to apt as a package name it would be taken as a pattern and install every
# matching kernel's headers.
case "$KREL" in
[0-9]*.[0-9]* ) case "$KREL" in *.*.* | *-*-*) ;; *) KREL=$("$(dirname "$0")/kernel.sh" "$KREL") ;; esac ;;
esac
if [ -d "$KREL" ]; then
	KDIR=$(cd "$KREL" && pwd)
	[ -f "$KDIR/include/config/kernel.release" ] && [ -f "$KDIR/Module.symvers" ] ||
		{ echo "build-module: $KDIR is not a built kernel tree (no kernel.release or Module.symvers)" >&2; exit 1; }
	KREL=$(cat "$KDIR/include/config/kernel.release")
elif [ -z "$KREL" ]; then
	apt_install linux-headers-amd64
	KREL=$(newest_61)
	[ -n "$KREL" ] || { echo "build-module: no 6.1 kernel headers after installing linux-headers-amd64" >&2; exit 1; }
fi
if [ -z "$KDIR" ]; then
	KDIR=/lib/modules/$KREL/build
	[ -e "$KDIR/Makefile" ] || apt_install "linux-headers-$KREL"
fi
# The kernel's compiler and its C++ twin, and what modpost and objtool run on.
command -v g++ >/dev/null 2>&1 || apt_install build-essential
CC=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="\([^ ]*\) .*/\1/p' "$KDIR/.config")
CXX=$(echo "$CC" | sed 's/gcc/g++/')
command -v "$CXX" >/dev/null 2>&1 || apt_install "$CXX"

OUT=$ROOT/build/kmod/$KREL
mkdir -p "$OUT"
# Stage the shim and its Kbuild; the core is compiled from src/ in place.
for f in "$ROOT"/platform/linux/*.c "$ROOT"/platform/linux/*.h "$ROOT"/platform/linux/Kbuild; do
	cmp -s "$f" "$OUT/$(basename "$f")" || cp -p "$f" "$OUT/"
done

# Where the kernel encodes the module's types as BTF (6.12), pahole cannot
# encode C++ (references): the core's compilation units are left out, the
# shim's are encoded.
BTF_FLAGS=""
if grep -q '^CONFIG_DEBUG_INFO_BTF_MODULES=y' "$KDIR/.config"; then
	BTF_FLAGS="MODULE_PAHOLE_FLAGS=--lang_exclude=rust,c++,c++03,c++11,c++14"
fi

# shellcheck disable=SC2086
make -C "$KDIR" M="$OUT" ZSN_ROOT="$ROOT" ZSN_CXX="$CXX" $BTF_FLAGS modules >&2

KO=$OUT/zsndriver.ko
# The core's objects went through objtool: the module must carry the site
# tables the kernel patches at load (return thunks, retpolines).
for section in .return_sites .retpoline_sites .orc_unwind; do
	if ! objdump -h "$KO" | grep -q " $section "; then
		echo "build-module: $KO has no $section section" >&2
		exit 1
	fi
done
echo "$KO"
