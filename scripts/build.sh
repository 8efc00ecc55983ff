#!/usr/bin/env bash
# Configures and builds the program, the tests and the benchmarks in build/,
# with warnings as errors.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_WERROR=ON >/dev/null
cmake --build "$ROOT/build" -j"$(nproc)"
