#!/bin/sh
# Builds everything and runs every test: the normal build first, then the
# AddressSanitizer and ThreadSanitizer builds of the programs whose tests
# race threads against each other, the fault sweep under AddressSanitizer,
# a short fuzz run of the control device, then the Debian packages (as
# root), then the kernel module in a virtual machine on Linux 6.1, 6.12 and
# 6.1 RT.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build" -j "$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS" --timeout 900

# Programs with concurrency tests, rebuilt and run under each sanitizer.
RACY="snapshot_stress_tests e2e_tests write_path_tests virt_tests records_tests worker_tests sim_block_tests sim_core_tests chunk_tests"
for san in address thread; do
	dir="$ROOT/build-$san"
	cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZSN_SANITIZE=$san >/dev/null
	targets=""
	for t in $RACY; do
		[ -d "$ROOT/tests/${t%_tests}" ] && targets="$targets $t"
	done
	# shellcheck disable=SC2086
	cmake --build "$dir" -j "$JOBS" --target $targets
	for t in $targets; do
		echo "== $t under $san sanitizer"
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" \
			"$dir/$t" --gtest_brief=1
	done
done
# The fault sweep's failure paths under AddressSanitizer (ThreadSanitizer
# takes minutes over its hundred and fifty runs; its threads are the
# end-to-end runs' own).
cmake --build "$ROOT/build-address" -j "$JOBS" --target fault_sweep_tests
echo "== fault_sweep_tests under address sanitizer"
ASAN_OPTIONS="detect_leaks=1" "$ROOT/build-address/fault_sweep_tests" --gtest_brief=1
# The control device under a minute of libFuzzer (clang, ASan and UBSan).
"$ROOT/scripts/fuzz.sh" 60
# The Debian packages, built, installed (DKMS builds the module) and purged
# again. It changes the machine's packages for a minute: only as root, as CI
# runs.
if [ "$(id -u)" -eq 0 ]; then
	"$ROOT/scripts/package-test.sh"
else
	echo "== package test skipped (it installs packages: run as root)"
fi
# The real module, built for each of the distribution's kernels and proven
# in a QEMU guest (about 4 and 5 minutes on 2 cores), and on Debian's
# PREEMPT_RT 6.1, where a disk's table can never go back (the suite alone:
# its power loss and full preemption are the plain 6.1's).
"$ROOT/scripts/vm-test.sh" --kernel 6.1
"$ROOT/scripts/vm-test.sh" --kernel 6.12
"$ROOT/scripts/vm-test.sh" --kernel 6.1-rt --no-powercut --no-preempt
echo "all tests passed"
