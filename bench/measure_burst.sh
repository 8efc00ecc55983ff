#!/usr/bin/env bash
# The whole engine relaying from a server that sends as fast as the socket
# takes it (a plain file server, a big burst): the longest event-loop gap,
# the peak memory, and the silence it puts on air.
#
# Usage: bench/measure_burst.sh [--seconds N] [--harness PATH] [--byte-rate N]
#   --seconds N     how long the engine relays (default 30)
#   --harness P     the EngineBurst program (default: build/bench/EngineBurst
#                   of this checkout); one built from an older checkout
#                   measures that checkout's engine
#   --byte-rate N   bytes a second the server sends after a 64000-byte burst;
#                   0 (the default) sends as fast as the socket takes it
#
# What it needs: python3, sox, lame, jackd (scripts/sound-device.sh).
#
# How it measures:
# - The stream: 30 s of noise with a slow tremolo made with sox, encoded as a
#   128 kbps CBR stereo MP3 with lame, served over and over by
#   paced_stream_server.py on 127.0.0.1 (bench/local-stream.sh).
# - EngineBurst runs the engine with its own pump timer on the test sound
#   device and measures the event loop from inside the same loop with a 1 ms
#   timer: the longest interval between two of its firings.
# - Silence on air: the sound device writes what it plays to a capture file
#   (float32 stereo). The noise never holds an exact zero for 10 ms, so every
#   such run after the first sound is the output running dry: its count, its
#   total and its longest run are reported.
set -euo pipefail
export LC_ALL=C.UTF-8

seconds=30
byte_rate=0
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
harness="$root/build/bench/EngineBurst"

while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    --byte-rate) byte_rate="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--harness PATH] [--byte-rate N]" >&2; exit 2 ;;
    esac
done
case "$seconds$byte_rate" in
*[!0-9]*) echo "--seconds and --byte-rate take whole numbers" >&2; exit 2 ;;
esac
[ -x "$harness" ] || { echo "no harness at $harness (build the EngineBurst target)" >&2; exit 1; }
for tool in python3 sox lame jackd; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/rz-burst.XXXXXX")"
local_stream_pid="" sound_started=""
cleanup() {
    if [ -n "$local_stream_pid" ]; then
        kill "$local_stream_pid" 2>/dev/null || true
        wait "$local_stream_pid" 2>/dev/null || true
    fi
    [ -z "$sound_started" ] || sound_device_stop
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/local-stream.sh disable=SC1091
source "$here/local-stream.sh"
local_stream_start "$work" --byte-rate "$byte_rate"

# shellcheck source=scripts/sound-device.sh disable=SC1091
source "$root/scripts/sound-device.sh"
sound_device_start >"$work/sound-device.out" 2>&1 || {
    cat "$work/sound-device.out" >&2
    exit 1
}
sound_started=1
capture="$RZ_SOUND_DEVICE_DIR/default.raw"

pace="as fast as the socket takes it"
[ "$byte_rate" -eq 0 ] || pace="$byte_rate bytes a second after a burst"
echo "== $harness"
echo "   relaying for $seconds s from a server that sends $pace"
"$harness" "$local_stream_url" "$seconds"

python3 - "$capture" <<'PY'
import array, sys
Rate, MinRun = 44100, 441  # 10 ms
samples = array.array("f")
with open(sys.argv[1], "rb") as f:
    samples.frombytes(f.read())
left = samples[0::2]
first = next((i for i, v in enumerate(left) if v != 0.0), None)
if first is None:
    print("silence on air: the device played nothing but silence")
    sys.exit(0)
last = max(i for i in range(len(left) - 1, -1, -1) if left[i] != 0.0 or i == first)
runs, run = [], 0
for v in left[first:last + 1]:
    if v == 0.0:
        run += 1
    else:
        if run >= MinRun:
            runs.append(run)
        run = 0
played = (last + 1 - first) / Rate
print(f"sound played: {played:.1f} s from the first sound on")
print(f"silence on air (output ran dry, runs of 10 ms or more): {len(runs)} runs, "
      f"{sum(runs) / Rate:.2f} s in all, longest {max(runs, default=0) / Rate:.2f} s")
PY
