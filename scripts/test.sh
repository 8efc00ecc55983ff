#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, sets
# up the test sound device and runs every test through ctest; then runs the
# suite once more built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), the block queue's stress test and the engine's device path
# built with ThreadSanitizer (build-tsan/), and the fuzz targets over their
# corpora (build-fuzz/). Exits non-zero when anything fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"

"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"

status=0

# The sound device the tests play to: a JACK server with its dummy driver
# and an ALSA configuration of file-backed devices over it.
# shellcheck source=scripts/sound-device.sh
source "$ROOT/scripts/sound-device.sh"
sound_device_start
trap sound_device_stop EXIT

# ctest_in <build dir> [ctest options]: the suite of one build. No test is
# run twice: a device test repeats its own comparison when, and only when,
# the device dropped out during it (tests/support/SoundDevice.h). The
# timeout ends a lock-up of the sound server long before CI would.
ctest_in() {
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 300 "$@")
}

ctest_in "$ROOT/build" || status=1

# configure <build dir> <cmake options>: a further build of the same sources.
configure() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_WERROR=ON "$@" >/dev/null
}

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite. The
# leak suppressions name libraries outside this program only (see the file).
configure "$ROOT/build-asan" -DRZ_SANITIZE=address,undefined
cmake --build "$ROOT/build-asan" -j"$JOBS"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest_in "$ROOT/build-asan" || status=1

# ThreadSanitizer: the block queue between a producer and the consumer
# thread, and the engine playing through PortAudio's audio thread.
configure "$ROOT/build-tsan" -DRZ_SANITIZE=thread
cmake --build "$ROOT/build-tsan" -j"$JOBS" --target PortAudioQueueTest EngineDeviceTest
for test in PortAudioQueueTest EngineDeviceTest; do
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        QT_QPA_PLATFORM=offscreen "$ROOT/build-tsan/tests/$test" || status=1
done

# Fuzz targets: built with clang and its sanitizers, each run over its corpus.
CC=clang CXX=clang++ configure "$ROOT/build-fuzz" -DRZ_FUZZ=ON
cmake --build "$ROOT/build-fuzz" -j"$JOBS"
ctest_in "$ROOT/build-fuzz" || status=1

exit $status
