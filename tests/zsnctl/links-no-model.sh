#!/bin/sh
# The installed zsnctl carries no kernel model and no user-space build of the
# driver core: none of the symbols those libraries define is in it, while
# zsnctl-model (built from the same libraries) has them, so the comparison
# is known to see them.
#
#   links-no-model.sh ZSNCTL ZSNCTL_MODEL LIBZSN_CORE LIBZSN_SIM
set -eu
ZSNCTL=$1 ZSNCTL_MODEL=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# The functions and objects the libraries define themselves (T, D, B, R):
# weak ones (inline functions, template instances of the C++ library) are
# anybody's to define.
for lib in "$@"; do
	nm -P --defined-only "$lib" 2>/dev/null | awk 'NF >= 2 && $2 ~ /^[TDBR]$/ { print $1 }'
done | sort -u >"$tmp/lib"
nm -P --defined-only "$ZSNCTL" | awk '{ print $1 }' | sort -u >"$tmp/ctl"
nm -P --defined-only "$ZSNCTL_MODEL" | awk '{ print $1 }' | sort -u >"$tmp/model"

fail=0
[ -s "$tmp/ctl" ] || { echo "FAIL: no symbols in $ZSNCTL to check (stripped?)"; exit 1; }
n_lib=$(wc -l <"$tmp/lib")
[ "$n_lib" -gt 100 ] || { echo "FAIL: only $n_lib symbols defined by $*"; exit 1; }

comm -12 "$tmp/lib" "$tmp/ctl" >"$tmp/in-ctl"
if [ -s "$tmp/in-ctl" ]; then
	echo "FAIL: zsnctl holds $(wc -l <"$tmp/in-ctl") symbols of the driver core or the model, e.g.:"
	head -n 10 "$tmp/in-ctl" | c++filt | sed 's/^/  /'
	fail=1
fi
n_model=$(comm -12 "$tmp/lib" "$tmp/model" | wc -l)
if [ "$n_model" -eq 0 ]; then
	echo "FAIL: zsnctl-model holds none of those symbols either: the check sees nothing"
	fail=1
fi

# By name too: the model's namespace and the core's request paths.
for name in 'sim::' ' cow_request(' ' runIOThread('; do
	if nm -C "$ZSNCTL" | grep -qF -- "$name"; then
		echo "FAIL: zsnctl defines or needs $name"
		fail=1
	fi
	if ! nm -C "$ZSNCTL_MODEL" | grep -qF -- "$name"; then
		echo "FAIL: zsnctl-model has no $name: the name check looks for nothing"
		fail=1
	fi
done

[ "$fail" -eq 0 ] && echo "PASS: zsnctl links none of $n_lib core and model symbols; zsnctl-model links $n_model"
exit "$fail"
