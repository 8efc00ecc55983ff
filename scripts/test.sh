#!/usr/bin/env bash
# Installs what is missing, builds everything, sets up the test sound device,
# runs every test through ctest (and the fuzz targets over their corpora).
# Exits non-zero when anything fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"

status=0

# The sound device the tests play to: a JACK server with its dummy driver
# and an ALSA configuration of file-backed devices over it.
if [ -x "$ROOT/scripts/sound-device.sh" ]; then
    # shellcheck source=/dev/null
    source "$ROOT/scripts/sound-device.sh"
    sound_device_start
    trap sound_device_stop EXIT
fi

# A test that fails is run once more before it counts: libjack, which the
# test sound device runs on, now and then locks up in jack_client_close while
# many test processes probe their devices side by side. A fault of our own
# fails both runs. The timeout ends such a lock-up long before CI would.
(cd "$ROOT/build" && ctest --output-on-failure -j"$(nproc)" --timeout 300 \
    --repeat until-pass:2) || status=1

# Fuzz targets: built with clang and the sanitizers, each run over its corpus.
if command -v clang++ >/dev/null && [ -d "$ROOT/fuzz" ] && ls "$ROOT"/fuzz/*.cmake >/dev/null 2>&1; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja \
        -DRZ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$ROOT/build-fuzz" -j"$(nproc)"
    (cd "$ROOT/build-fuzz" && ctest --output-on-failure -j"$(nproc)") || status=1
fi

exit $status
