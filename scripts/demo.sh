#!/bin/sh
# Builds the driver and its agent and runs `zsnctl-model demo` on the
# embedded kernel model: no root, no kernel module.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" -j "$JOBS" --target zsnctl-model >/dev/null
exec "$ROOT/build/zsnctl-model" demo "$@"
