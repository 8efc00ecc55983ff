#!/usr/bin/env bash
# shellcheck shell=bash
# The local stream of the whole-process measurements (measure_relay.sh,
# measure_burst.sh). Sourced, not run:
#
#   source bench/local-stream.sh
#   local_stream_start <folder> [paced_stream_server.py options]
#
# local_stream_start makes 30 s of noise with a slow tremolo with sox, encodes
# it as a 128 kbps CBR stereo MP3 with lame (<folder>/stream.mp3) and serves
# it over and over with paced_stream_server.py on 127.0.0.1. It sets
# local_stream_pid (the server, for the caller to end) and local_stream_url,
# and ends the script when the server does not come up.

# The two variables are the caller's to read.
# shellcheck disable=SC2034
local_stream_start() {
    local dir="$1"
    shift
    sox -R -n -r 44100 -c 2 -b 16 "$dir/music.wav" synth 30 pinknoise vol 0.3 tremolo 0.5 60
    lame --quiet -t --cbr -b 128 "$dir/music.wav" "$dir/stream.mp3"
    rm -f "$dir/music.wav"

    python3 "$(dirname "${BASH_SOURCE[0]}")/paced_stream_server.py" --file "$dir/stream.mp3" \
        --port-file "$dir/port" "$@" &
    local_stream_pid=$!
    for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
    [ -s "$dir/port" ] || { echo "the stream server did not start" >&2; exit 1; }
    local_stream_url="http://127.0.0.1:$(cat "$dir/port")/listen"
}
