#!/bin/sh
# Proves the kernel-clean check rejects each thing it claims to reject, and
# accepts a clean unit.
#   kernel_clean_selftest.sh <c++ compiler> <source root>
set -u
CXX=${1:?compiler}
ROOT=${2:?source root}
CHECK="$ROOT/tools/kernel_clean_check.sh"
CASES="$ROOT/tests/kernel_clean"
status=0

if ! "$CHECK" "$CXX" "$ROOT" "$CASES/clean_unit.cpp" >/dev/null 2>&1; then
	echo "selftest: a clean unit was rejected" >&2
	"$CHECK" "$CXX" "$ROOT" "$CASES/clean_unit.cpp"
	status=1
fi
# Each bad case names, on its first line, the text its rejection must give.
for bad in "$CASES"/bad_*.cpp; do
	expect=$(sed -n '1s|^// expect: ||p' "$bad")
	if out=$("$CHECK" "$CXX" "$ROOT" "$bad" 2>&1); then
		echo "selftest: $(basename "$bad") was accepted" >&2
		status=1
	elif ! printf '%s' "$out" | grep -qF "$expect"; then
		echo "selftest: $(basename "$bad") rejected, but not for \"$expect\":" >&2
		printf '%s\n' "$out" >&2
		status=1
	else
		echo "selftest: $(basename "$bad") rejected: $expect"
	fi
done
exit $status
