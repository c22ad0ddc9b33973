#!/bin/sh
# Compiles every file of src/ as kernel code would be compiled, against the
# platform declarations alone, and rejects what a kernel module cannot carry:
# headers a kernel lacks, exceptions, RTTI, new/delete, virtual functions,
# thread-local storage, floating point and global constructors.
#
#   kernel_clean_check.sh <c++ compiler> <source root> [files...]
set -u
CXX=${1:?compiler}
ROOT=${2:?source root}
shift 2
if [ $# -eq 0 ]; then
	set -- "$ROOT"/src/*.cpp
fi

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# The flags are the kernel build's own: the module's Kbuild derives the core's
# C++ flags from this kernel's C flags and generates the kernel home's values
# from its headers; both are taken from a scratch copy of the kernel home.
KREL=${ZSN_KERNEL_RELEASE:-}
if [ -z "$KREL" ]; then
	KREL=$(for d in /lib/modules/*; do [ -e "$d/build/Makefile" ] && basename "$d"; done | sort -V | tail -n 1)
fi
KDIR=/lib/modules/$KREL/build
if [ -z "$KREL" ] || [ ! -e "$KDIR/Makefile" ]; then
	echo "kernel-clean: no kernel headers installed (scripts/setup.sh installs linux-headers-amd64)" >&2
	exit 1
fi
mkdir -p "$OUT/kbuild"
cp "$ROOT"/platform/linux/Kbuild "$ROOT"/platform/linux/*.c "$ROOT"/platform/linux/*.h "$OUT/kbuild/"
CC=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="\([^ ]*\) .*/\1/p' "$KDIR/.config")
KCXX=$(echo "$CC" | sed 's/gcc/g++/')
command -v "$KCXX" >/dev/null 2>&1 || KCXX=$CXX
# One core object through the kernel's build writes both (zsn-cxxflags and
# zsnplat_home.h in the scratch folder).
if ! make -s -C "$KDIR" M="$OUT/kbuild" ZSN_ROOT="$ROOT" ZSN_CXX="$KCXX" core/chunk.o >"$OUT/gen.log" 2>&1; then
	echo "kernel-clean: the kernel build of the core failed:" >&2
	cat "$OUT/gen.log" >&2
	exit 1
fi
FLAGS="$(cat "$OUT/kbuild/zsn-cxxflags") -Wall"
CXX=$KCXX

status=0
fail() {
	echo "kernel-clean: $1: $2" >&2
	status=1
}

for src in "$@"; do
	obj="$OUT/$(basename "$src").o"
	# shellcheck disable=SC2086
	if ! "$CXX" $FLAGS -c "$src" -o "$obj" 2>"$OUT/err"; then
		if grep -q "SSE disabled\|x87 disabled" "$OUT/err"; then
			fail "$src" "uses floating point"
		fi
		fail "$src" "does not compile as kernel code:"
		sed 's/^/    /' "$OUT/err" >&2
		continue
	fi
	undef=$(nm -u "$obj" | awk '{print $2}')
	for sym in $undef; do
		case "$sym" in
		_Znw* | _Zna* | _Zdl* | _Zda*) fail "$src" "uses new/delete ($sym)" ;;
		__cxa_throw | __cxa_begin_catch | __cxa_allocate_exception | __gxx_personality*)
			fail "$src" "uses exceptions ($sym)" ;;
		__dynamic_cast | _ZTI* | _ZTS*) fail "$src" "uses RTTI ($sym)" ;;
		__cxa_pure_virtual | _ZTV*) fail "$src" "uses virtual functions ($sym)" ;;
		__tls_get_addr) fail "$src" "uses thread-local storage" ;;
		__cxa_guard_* | __cxa_atexit) fail "$src" "has a non-trivial static object ($sym)" ;;
		__*sf* | __*df* | __*xf* | __*tf*)
			case "$sym" in
			__x86_*) ;;
			*) fail "$src" "uses floating point ($sym)" ;;
			esac ;;
		esac
	done
	sections=$(readelf -SW "$obj")
	if echo "$sections" | grep -qE '\.tbss|\.tdata'; then
		fail "$src" "uses thread-local storage"
	fi
	if echo "$sections" | grep -qE '\.init_array|\.ctors'; then
		fail "$src" "has a global constructor"
	fi
	if nm "$obj" | grep -qE ' [VvWw] _ZTV| [A-Za-z] _ZTV'; then
		fail "$src" "defines a vtable (virtual functions)"
	fi
done

if [ $status -eq 0 ]; then
	echo "kernel-clean: $# file(s) pass"
fi
exit $status
