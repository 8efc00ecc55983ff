#!/usr/bin/env bash
# shellcheck shell=bash
# The sound device the tests play to. Sourced, not run:
#
#   source scripts/sound-device.sh
#   sound_device_start            # fails (returns non-zero) when the server does not come up
#   trap sound_device_stop EXIT
#
# sound_device_start starts a JACK server of this run's own with the dummy
# driver (it plays in real time into nothing) and writes an ALSA configuration
# in which "default", "testA" and "testB" are file-backed devices over that
# server: whatever a program plays on them is written, as raw float32 stereo,
# to a capture file a test can read back. It exports:
#   JACK_DEFAULT_SERVER, JACK_NO_START_SERVER  the server every JACK client uses
#   ALSA_CONFIG_PATH                           the configuration above (it replaces
#                                              the system's ALSA configuration)
#   RZ_SOUND_DEVICE_DIR                        folder of the configuration and the
#                                              capture files; each test process
#                                              makes its own configuration below it
# Works under `set -euo pipefail` in the caller.

RZ_SOUND_RATE=44100
RZ_SOUND_PERIOD=1024
RZ_SOUND_WAIT_SECONDS=10

# sound_device_write_config <folder>: writes <folder>/asound.conf with the
# devices default, testA and testB, each capturing to <folder>/<name>.raw.
# No capture_ports: every JACK client fewer while PortAudio probes the devices
# makes a rare libjack deadlock (in jack_client_close) rarer still; the
# program silences ALSA's complaint about the missing capture side.
sound_device_write_config() {
    local dir="$1"
    case "$dir" in
    *'"'* | *'\'*)
        echo "sound-device: unusable folder name for an ALSA configuration: $dir" >&2
        return 1
        ;;
    esac
    local conf="$dir/asound.conf"
    : >"$conf"
    local dev key
    for dev in default testA testB; do
        key="$dev"
        [ "$dev" = default ] && key='!default'
        cat >>"$conf" <<EOF
pcm.$key {
    type file
    file "$dir/$dev.raw"
    format "raw"
    slave.pcm {
        type jack
        playback_ports { 0 system:playback_1 1 system:playback_2 }
    }
}
EOF
    done
}

# A JACK server that dies uncleanly leaves its entry in the system's server
# registry in /dev/shm, and the registry holds only a few servers: enough
# leftovers and no new server starts. With no JACK server running at all,
# every such entry is stale and can go.
sound_device_clear_stale_registry() {
    if pgrep -x jackd >/dev/null 2>&1 || pgrep -x jackdbus >/dev/null 2>&1; then
        return 0
    fi
    # Only this user's leftovers: another user's files are not ours to judge.
    find /dev/shm -maxdepth 1 -user "$(id -u)" \
        \( -name 'jack-shm-registry' -o -name 'jack-[0-9]*' -o -name 'jack_sem.*' \
        -o -name 'jack_db-*' -o -name 'jack_*_[0-9]*_[0-9]*' \) \
        -exec rm -rf -- {} + 2>/dev/null || true
}

sound_device_start() {
    sound_device_clear_stale_registry
    RZ_SOUND_DEVICE_DIR="$(mktemp -d "${TMPDIR:-/tmp}/rz-sound.XXXXXX")"
    local name
    name="rz-test-$$-$(basename "$RZ_SOUND_DEVICE_DIR" | cut -d. -f2)"

    export JACK_DEFAULT_SERVER="$name"
    export JACK_NO_START_SERVER=1

    jackd -n "$name" --no-realtime -d dummy -r "$RZ_SOUND_RATE" -p "$RZ_SOUND_PERIOD" \
        >"$RZ_SOUND_DEVICE_DIR/jackd.log" 2>&1 &
    RZ_JACKD_PID=$!

    if ! jack_wait -s "$name" -w -t "$RZ_SOUND_WAIT_SECONDS" >/dev/null 2>&1 ||
        ! kill -0 "$RZ_JACKD_PID" 2>/dev/null; then
        echo "sound-device: the JACK server '$name' did not come up within" \
            "$RZ_SOUND_WAIT_SECONDS s; its output:" >&2
        cat "$RZ_SOUND_DEVICE_DIR/jackd.log" >&2 || true
        sound_device_stop
        return 1
    fi

    sound_device_write_config "$RZ_SOUND_DEVICE_DIR" || {
        sound_device_stop
        return 1
    }
    export ALSA_CONFIG_PATH="$RZ_SOUND_DEVICE_DIR/asound.conf"
    export RZ_SOUND_DEVICE_DIR
    echo "sound-device: JACK server '$name' (pid $RZ_JACKD_PID) is up; ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH"
}

# Stops the server this shell started and removes its folder. Safe to call
# more than once and after a failed start.
sound_device_stop() {
    if [ -n "${RZ_JACKD_PID:-}" ]; then
        kill "$RZ_JACKD_PID" 2>/dev/null || true
        wait "$RZ_JACKD_PID" 2>/dev/null || true
        RZ_JACKD_PID=""
    fi
    if [ -n "${RZ_SOUND_DEVICE_DIR:-}" ] && [ -d "$RZ_SOUND_DEVICE_DIR" ]; then
        rm -rf -- "$RZ_SOUND_DEVICE_DIR"
    fi
    RZ_SOUND_DEVICE_DIR=""
    unset ALSA_CONFIG_PATH JACK_DEFAULT_SERVER JACK_NO_START_SERVER RZ_SOUND_DEVICE_DIR
}
