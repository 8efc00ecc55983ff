#!/usr/bin/env bash
# Whole-process measurements of the built program, for its goals:
#   start-up  from process start to the main window shown with the engine
#             started (goal: under 300 ms);
#   relay     relaying a local 128 kbps MP3 stream in real time: the average
#             CPU use (goal: under 2 % of one core) and the peak resident
#             memory (goal: under 80 MB); and the same figures for
#             `mpg123 -q -s <url>` decoding the same stream, for comparison.
#
# Usage: bench/measure_relay.sh [--seconds N] [--starts N] [--program PATH]
#   --seconds N    how long each of the two relays runs (default 300)
#   --starts N     how many start-ups are timed (default 5); the last one goes
#                  on to relay
#   --program P    the built program (default: build/app/QuilmetRovoduzudired
#                  of this checkout)
# Also: cmake --build <build dir> --target measure_relay (bench/process.cmake).
#
# What it needs: python3, sox, lame, mpg123; jackd for the test sound device
# (scripts/sound-device.sh; without it the program plays on the machine's
# default output); Xvfb and xwininfo to see the window appear (without them
# the program runs offscreen and the window cannot be timed).
#
# How it measures:
# - Everything runs in a network namespace of its own with only the loopback
#   interface up (the script re-runs itself under `unshare --net`, adding
#   `--map-root-user` when not run as root), so nothing but 127.0.0.1 can be
#   reached. The program also asks for its schedule page on its built-in
#   (placeholder) web site; https_proxy points at a dead local port, so that
#   request fails at once and the host's name is never looked up. Where no
#   namespace can be made, the script says so and runs in the current one,
#   with the same proxy.
# - The stream: 30 s of noise with a slow tremolo made with sox, encoded as a
#   128 kbps CBR stereo MP3 with lame in a temporary folder, and served over
#   and over by paced_stream_server.py on 127.0.0.1 (a 4 s burst at once, then
#   16000 bytes a second). The program is a copy beside a 3 s "Station ID.wav"
#   made with sox, with its own preferences pointing StreamURL at the server.
# - Start-up, per start: the time from just before the program is started to
#   (1) the line "Launched, starting stream" in its log file, (2) the stream
#   server accepting the engine's connection, and (3) the main window mapped
#   on the Xvfb display (the window is shown once its opening, which starts
#   the engine, is done). Each time is taken when the poll (every few ms) sees
#   the event, so it errs on the long side; (2) is the server's own clock.
# - Relay: utime + stime from /proc/<pid>/stat over the run gives the average
#   CPU; /proc/<pid>/smaps, read every second, gives the resident memory and
#   the part of it in /dev/shm mappings (the JACK server's shared memory,
#   which the sound device's client maps into the program); VmHWM is the
#   kernel's peak. The program's relay starts once its window is up; mpg123
#   is measured from one second after its start. The program's CPU is also
#   split by thread: the main thread runs all of the program's own code; the
#   threads that carry the program's name are the sound output's (PortAudio,
#   ALSA with the test device's capture file, the JACK client).
set -euo pipefail
# EPOCHREALTIME and awk agree on "." as the decimal point.
export LC_ALL=C.UTF-8

seconds=300
starts=5
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
program="$root/build/app/QuilmetRovoduzudired"

while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--starts N] [--program PATH]" >&2; exit 2 ;;
    esac
done
case "$seconds$starts" in
*[!0-9]*) echo "--seconds and --starts take whole numbers" >&2; exit 2 ;;
esac
if [ "$seconds" -lt 5 ] || [ "$starts" -lt 1 ]; then
    echo "need --seconds >= 5 and --starts >= 1" >&2
    exit 2
fi
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
for tool in python3 sox lame mpg123; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

# A private network namespace, with only loopback.
if [ -z "${RZ_MEASURE_NETNS:-}" ]; then
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    if unshare --net "${userns[@]}" true 2>/dev/null; then
        export RZ_MEASURE_NETNS=private
        exec unshare --net "${userns[@]}" "$BASH" "${BASH_SOURCE[0]}" --seconds "$seconds" \
            --starts "$starts" --program "$program"
    fi
    echo "note: no private network namespace could be made (unshare --net);" \
        "running in this one, the schedule request kept local by the proxy" >&2
    RZ_MEASURE_NETNS=shared
elif [ "$RZ_MEASURE_NETNS" = private ]; then
    ip link set lo up
fi

Title="Quilmet Rovoduzudired 2.0"
Launched="Launched, starting stream"
StartTimeoutSeconds=20
JackSettleSeconds=3

work="$(mktemp -d "${TMPDIR:-/tmp}/rz-measure.XXXXXX")"
server_pid="" xvfb_pid="" program_pid="" decoder_pid="" sound_started=""

cleanup() {
    local had_client=""
    for pid in "$program_pid" "$decoder_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            had_client=1
        fi
    done
    for pid in "$server_pid" "$xvfb_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ -n "$sound_started" ]; then
        # The JACK server must drop the client of a killed program first.
        [ -z "$had_client" ] || sleep "$JackSettleSeconds"
        sound_device_stop
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The stream, the Station ID, the program beside it, its preferences.
echo "making a 128 kbps stream and a Station ID in $work ..."
sox -R -n -r 44100 -c 2 -b 16 "$work/music.wav" synth 30 pinknoise vol 0.3 tremolo 0.5 60
lame --quiet -t --cbr -b 128 "$work/music.wav" "$work/stream.mp3"
rm -f "$work/music.wav"
mkdir -p "$work/app" "$work/data/Quilmet Rovoduzudired" "$work/runtime"
chmod 700 "$work/runtime"
cp "$program" "$work/app/"
app="$work/app/$(basename "$program")"
sox -n -r 44100 -c 1 -b 16 "$work/app/Station ID.wav" synth 3 sine 300-3000 vol 0.4
log_file="$work/data/Quilmet Rovoduzudired/Station ID Log.txt"

python3 "$here/paced_stream_server.py" --file "$work/stream.mp3" --port-file "$work/port" \
    --events "$work/events" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the stream server did not start" >&2; exit 1; }
port="$(cat "$work/port")"
url="http://127.0.0.1:$port/listen"
printf 'StreamURL=%s\n' "$url" >"$work/data/Quilmet Rovoduzudired/Preferences.txt"
dead_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# The test sound device.
if command -v jackd >/dev/null && [ -f "$root/scripts/sound-device.sh" ]; then
    # shellcheck source=scripts/sound-device.sh disable=SC1091
    source "$root/scripts/sound-device.sh"
    if sound_device_start >"$work/sound-device.out" 2>&1; then
        sound_started=1
    else
        echo "note: the test sound device did not start; playing on the default output:" >&2
        cat "$work/sound-device.out" >&2
    fi
else
    echo "note: no jackd: playing on the machine's default output" >&2
fi

# A display to see the window appear on.
display=""
if command -v Xvfb >/dev/null && command -v xwininfo >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
    display="$(tr -d '[:space:]' <"$work/display" 2>/dev/null || true)"
    [ -n "$display" ] || echo "note: Xvfb did not come up; running offscreen" >&2
else
    echo "note: no Xvfb/xwininfo: running offscreen, the window is not timed" >&2
fi
if [ -n "$display" ]; then
    platform=(QT_QPA_PLATFORM=xcb "DISPLAY=:$display")
else
    platform=(QT_QPA_PLATFORM=offscreen)
fi

ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

# Starts the program and waits until it is up; sets program_pid and the
# start-up times t_launched, t_connected, t_shown (ms; "-" when not seen).
start_program() {
    rm -f "$log_file"
    : >"$work/events"
    local t0 launched="" connected="" shown="" now
    t0=$EPOCHREALTIME
    env -u no_proxy -u NO_PROXY "${platform[@]}" \
        "XDG_DATA_HOME=$work/data" "XDG_RUNTIME_DIR=$work/runtime" \
        "https_proxy=http://127.0.0.1:$dead_port" "HTTPS_PROXY=http://127.0.0.1:$dead_port" \
        "$app" >>"$work/program.out" 2>&1 &
    program_pid=$!
    while :; do
        if [ -z "$launched" ] && grep -qsF "$Launched" "$log_file"; then
            launched=$EPOCHREALTIME
        fi
        if [ -z "$connected" ] && [ -s "$work/events" ]; then
            connected="$(awk '{ print $2; exit }' "$work/events")"
        fi
        if [ -n "$display" ] && [ -z "$shown" ] &&
            xwininfo -display ":$display" -name "$Title" 2>/dev/null | grep -q IsViewable; then
            shown=$EPOCHREALTIME
        fi
        if [ -n "$launched" ] && [ -n "$connected" ] && { [ -z "$display" ] || [ -n "$shown" ]; }; then
            break
        fi
        now=$EPOCHREALTIME
        if ! kill -0 "$program_pid" 2>/dev/null ||
            [ "$(ms_between "$t0" "$now")" -gt $((StartTimeoutSeconds * 1000)) ]; then
            echo "the program did not come up; its output:" >&2
            cat "$work/program.out" >&2
            exit 1
        fi
        sleep 0.002
    done
    t_launched="$(ms_between "$t0" "$launched")"
    t_connected="$(ms_between "$t0" "$connected")"
    t_shown="-"
    [ -z "$shown" ] || t_shown="$(ms_between "$t0" "$shown")"
}

stop_program() {
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
    sleep 1 # let the JACK server drop the client
}

cpu_ticks() {
    local stat
    read -r stat <"/proc/$1/stat"
    stat="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

# "<resident kB> <resident kB in /dev/shm mappings>" of a process.
resident_kb() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / { shm = ($6 ~ /^\/dev\/shm\//) }
         /^Rss:/ { total += $2; if (shm) inshm += $2 }
         END { print total + 0, inshm + 0 }' "/proc/$1/smaps"
}

# Follows a process for the given seconds; sets cpu_percent, hwm_kb,
# peak_kb (sampled), peak_own_kb (sampled, without /dev/shm) and
# shm_at_peak_kb.
follow() {
    local pid="$1" duration="$2" t0 t1 c0 c1 total shm own i
    peak_kb=0 peak_own_kb=0 shm_at_peak_kb=0
    t0=$EPOCHREALTIME
    c0="$(cpu_ticks "$pid")"
    for ((i = 0; i < duration; i++)); do
        sleep 1
        kill -0 "$pid" 2>/dev/null || { echo "process $pid ended during the run" >&2; exit 1; }
        read -r total shm < <(resident_kb "$pid")
        own=$((total - shm))
        [ "$total" -le "$peak_kb" ] || peak_kb=$total
        if [ "$own" -gt "$peak_own_kb" ]; then
            peak_own_kb=$own
            shm_at_peak_kb=$shm
        fi
    done
    c1="$(cpu_ticks "$pid")"
    t1=$EPOCHREALTIME
    hwm_kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
    cpu_percent="$(awk -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v a="$t0" -v b="$t1" \
        'BEGIN { printf "%.2f", 100 * c / hz / (b - a) }')"
}

# "<ticks> <thread id> <thread name>" for every thread of a process, one a
# line. Threads that set no name of their own (the sound output's) carry the
# program's name; the main thread, which runs all of the program's own code,
# is told apart by its id.
thread_ticks() {
    local task stat name
    for task in /proc/"$1"/task/*; do
        read -r stat <"$task/stat" 2>/dev/null || continue
        name="${stat#*(}"
        name="${name%)*}"
        [ "${task##*/}" != "$1" ] || name="main thread (event loop)"
        stat="${stat##*) }"
        # shellcheck disable=SC2086
        set -- $stat
        echo "$((${12} + ${13})) ${task##*/} $name"
    done
}

# CPU per thread name between two thread_ticks listings, in % of one core.
thread_shares() {
    awk -v hz="$(getconf CLK_TCK)" -v s="$3" '
        FNR == NR { before[$2] = $1; next }
        { name = $3; for (i = 4; i <= NF; i++) name = name " " $i
          use[name] += $1 - before[$2] }
        END { for (n in use) if (use[n] > 0) printf "    %6.2f  %s\n", 100 * use[n] / hz / s, n }' \
        "$1" "$2" | sort -rn
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Start-up.
echo "timing $starts start-ups ..."
launched_ms=() connected_ms=() shown_ms=()
for ((run = 1; run <= starts; run++)); do
    start_program
    launched_ms+=("$t_launched")
    connected_ms+=("$t_connected")
    shown_ms+=("$t_shown")
    [ "$run" -eq "$starts" ] || stop_program
done

# The program relays, from the last start on.
echo "relaying for $seconds s ..."
capture="${RZ_SOUND_DEVICE_DIR:+$RZ_SOUND_DEVICE_DIR/default.raw}"
thread_ticks "$program_pid" >"$work/threads.before"
follow "$program_pid" "$seconds"
thread_ticks "$program_pid" >"$work/threads.after"
p_cpu=$cpu_percent p_hwm=$hwm_kb p_peak=$peak_kb p_own=$peak_own_kb p_shm=$shm_at_peak_kb
played=""
if [ -n "$capture" ] && [ -f "$capture" ]; then
    played="$(awk -v b="$(stat -c %s "$capture")" 'BEGIN { printf "%.1f", b / 8 / 44100 }')"
fi
connections="$(wc -l <"$work/events")"
stop_program
troubles="$(grep -aiE "reconnect|restart|fell behind|skipped|error|can't|unable" "$log_file" || true)"

# mpg123 decoding the same stream.
echo "decoding with mpg123 for $seconds s ..."
env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
    mpg123 -q -s "$url" >/dev/null 2>"$work/mpg123.err" &
decoder_pid=$!
sleep 1
follow "$decoder_pid" "$seconds"
kill "$decoder_pid" 2>/dev/null || true
wait "$decoder_pid" 2>/dev/null || true
decoder_pid=""

median() { printf '%s\n' "$@" | grep -v '^-$' | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

echo
echo "== Start-up, ms from process start (runs: first ... last; median)"
printf '  %-44s %s; median %s\n' "\"$Launched\" in the log file" "${launched_ms[*]}" "$(median "${launched_ms[@]}")"
printf '  %-44s %s; median %s\n' "engine connected to the stream" "${connected_ms[*]}" "$(median "${connected_ms[@]}")"
printf '  %-44s %s; median %s   (goal: under 300)\n' "main window shown (mapped on Xvfb)" "${shown_ms[*]}" "$(median "${shown_ms[@]}")"
echo
echo "== Relaying a paced 128 kbps stream for $seconds s"
where="offscreen"
[ -z "$display" ] || where="Xvfb :$display"
sound="the default output"
[ -z "$sound_started" ] || sound="the test sound device (JACK)"
echo "  network namespace: $RZ_MEASURE_NETNS; display: $where; sound: $sound"
printf '  %-22s %12s %14s %14s %18s\n' "" "CPU, % of" "peak RSS" "peak RSS" "own peak RSS"
printf '  %-22s %12s %14s %14s %18s\n' "" "one core" "(VmHWM), MiB" "(sampled), MiB" "(no /dev/shm), MiB"
printf '  %-22s %12s %14s %14s %18s\n' "QuilmetRovoduzudired" "$p_cpu" "$(mib "$p_hwm")" "$(mib "$p_peak")" "$(mib "$p_own")"
printf '  %-22s %12s %14s %14s %18s\n' "mpg123 -q -s <url>" "$cpu_percent" "$(mib "$hwm_kb")" "$(mib "$peak_kb")" "$(mib "$peak_own_kb")"
echo "  JACK shared memory (/dev/shm) in the program's RSS at its own peak: $(mib "$p_shm") MiB"
echo "  goals for the program: CPU under 2 % of one core; resident memory under 80 MB"
echo "  the program's CPU by thread, % of one core:"
thread_shares "$work/threads.before" "$work/threads.after" "$seconds"
echo "  stream connections during the run: $connections (1 expected)"
[ -z "$played" ] || echo "  sound played by the program on the test device: $played s"
if [ -n "$troubles" ]; then
    echo "  the program's log reports trouble:"
    printf '    %s\n' "$troubles"
fi
