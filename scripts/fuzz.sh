#!/bin/sh
# Builds the control-device fuzz target with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/) and runs it
# for SECONDS (default 60), starting from the committed seed corpus. A
# crashing input is left in build-fuzz/crashes/; keep it in
# tests/fuzz/regressions/ once the fault is mended, and the replay test runs
# it from then on.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
"$ROOT/scripts/setup.sh"
DIR="$ROOT/build-fuzz"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZSN_SANITIZE=fuzzer \
	-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$DIR" -j "$(nproc 2>/dev/null || echo 2)" --target control_fuzz
# The run's corpus grows in the build tree; the committed seeds stay small.
mkdir -p "$DIR/corpus" "$DIR/crashes"
cp "$ROOT"/tests/fuzz/corpus/* "$DIR/corpus/"
cd "$DIR"
# Leaks are judged by the model's own accounting of what the driver
# allocated (the target aborts on one); the model's host objects live on.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	./control_fuzz -max_total_time="$SECONDS_TO_RUN" -timeout=30 -max_len=2048 -rss_limit_mb=4096 \
	-print_final_stats=1 -artifact_prefix="$DIR/crashes/" "$DIR/corpus"
