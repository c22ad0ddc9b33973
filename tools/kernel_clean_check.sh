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

FREESTANDING_INC=$("$CXX" -print-file-name=include)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

FLAGS="-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -nostdinc -nostdinc++
 -isystem $FREESTANDING_INC -fno-asynchronous-unwind-tables -mcmodel=kernel -mno-red-zone
 -mno-sse -mno-mmx -mno-sse2 -mno-3dnow -mno-avx -mno-80387 -mno-fp-ret-in-387 -fno-pie -fno-stack-protector -mindirect-branch=thunk-extern
 -mindirect-branch-register -mfunction-return=thunk-extern -fno-threadsafe-statics
 -Werror=frame-larger-than=1024 -Wall -Werror=vla
 -I$ROOT/platform/include -I$ROOT/platform/sim/include -I$ROOT/include -I$ROOT/src"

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
