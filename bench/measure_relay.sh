#!/usr/bin/env bash
# Whole-process measurements of the built program, side by side with its
# peers, in one run on one machine (absolute figures on a shared machine vary;
# ratios taken in the same run hold):
#   start-up  from process start to the main window shown and the engine
#             connected;
#   relay     the program relaying a local 128 kbps MP3 stream in real time
#             to the JACK server's own device ("system" in its output menu),
#             window open, meter on; at the same time, on the same stream and
#             the same JACK server, `mpg123 -o jack`, and the floor: an empty
#             Qt event loop with a 20 ms and a 50 ms timer (EmptyQtLoop);
#             and the memory floor: a bare Qt window of the program's size and
#             libraries, with its TLS stack and PortAudio loaded (BareWindow).
#             For each: CPU seconds per hour of audio and own memory; then
#             the ratios. Several runs; medians.
#
# Usage: bench/measure_relay.sh [--seconds N] [--runs N] [--starts N]
#            [--program PATH] [--floor PATH] [--window PATH] [--compare PATH]
#            [--compare-env VAR=VALUE]
#   --seconds N    how long each relay run is measured (default 120)
#   --runs N       how many relay runs (default 3)
#   --starts N     how many start-ups are timed first (default 3; 0 = none)
#   --program P    the built program (default: build/app/QuilmetRovoduzudired
#                  of this checkout)
#   --floor P      the empty Qt loop (default: build/bench/EmptyQtLoop)
#   --window P     the bare Qt window (default: build/bench/BareWindow)
#   --compare P    a second build of the program, run beside the first in the
#                  same runs (on the same stream, device and display), for a
#                  before/after in one run; may be the same file
#   --compare-env  an environment setting for the second program only (may be
#                  given more than once)
# Also: cmake --build <build dir> --target measure_relay (bench/process.cmake).
#
# What it needs: python3, sox, lame, mpg123 (with its jack output), jackd
# (scripts/sound-device.sh: a JACK server of this run's own with the dummy
# driver), Xvfb and xwininfo (without them the program runs offscreen and the
# window is not timed).
#
# How it measures:
# - Everything runs in a network namespace of its own with only the loopback
#   interface up (the script re-runs itself under `unshare --net`, adding
#   `--map-root-user` when not run as root), so nothing but 127.0.0.1 can be
#   reached. The program also asks for its schedule page on its built-in
#   (placeholder) web site; https_proxy points at a dead local port, so that
#   request fails at once and the host's name is never looked up.
# - Only what this script made is touched or removed: its temporary folder,
#   its own JACK server (a new name), and its own Xvfb, which picks a free
#   display itself (-displayfd: it never takes a display that another server
#   holds) and is ended by its process id.
# - The stream: 30 s of noise with a slow tremolo made with sox, encoded as a
#   128 kbps CBR stereo MP3 with lame, served over and over by
#   paced_stream_server.py on 127.0.0.1 (bench/local-stream.sh; a 4 s burst
#   at once, then 16000 bytes a second). Each program is a copy beside a 3 s
#   "Station ID.wav", with preferences of its own: StreamURL at the server,
#   OutputDevice=system, Meter=True.
# - CPU: utime + stime from /proc/<pid>/stat between the start and the end of
#   a run, per hour of wall-clock time, which is an hour of audio (the stream
#   is paced); the program's also by thread (the main thread runs all of the
#   program's own code), with the main thread's context switches a second
#   (its wake-ups).
# - Memory, sampled every second from /proc/<pid>/smaps, without the /dev/shm
#   mappings (the JACK server's shared memory that every JACK client maps):
#   "own RSS" (resident), PSS (shared pages split among their users) and USS
#   (pages no other process maps); the peak of each over the run.
set -euo pipefail
# EPOCHREALTIME and awk agree on "." as the decimal point.
export LC_ALL=C.UTF-8

seconds=120
runs=3
starts=3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
program="$root/build/app/QuilmetRovoduzudired"
floor=""
window=""
compare=""
compare_env=()
usage="usage: $0 [--seconds N] [--runs N] [--starts N] [--program PATH] [--floor PATH] [--window PATH] [--compare PATH] [--compare-env VAR=VALUE]"

while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --floor) floor="$2"; shift 2 ;;
    --window) window="$2"; shift 2 ;;
    --compare) compare="$2"; shift 2 ;;
    --compare-env) compare_env+=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
case "$seconds$runs$starts" in
*[!0-9]*) echo "--seconds, --runs and --starts take whole numbers" >&2; exit 2 ;;
esac
if [ "$seconds" -lt 10 ] || [ "$runs" -lt 1 ]; then
    echo "need --seconds >= 10 and --runs >= 1" >&2
    exit 2
fi
for setting in "${compare_env[@]}"; do
    case "$setting" in
    [A-Za-z_]*=*) ;;
    *) echo "--compare-env takes VAR=VALUE" >&2; exit 2 ;;
    esac
done
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
program="$(absolute "$program")"
[ -n "$floor" ] || floor="$(dirname "$program")/../bench/EmptyQtLoop"
[ -x "$floor" ] || { echo "no EmptyQtLoop at $floor (build it first)" >&2; exit 1; }
floor="$(absolute "$floor")"
[ -n "$window" ] || window="$(dirname "$program")/../bench/BareWindow"
[ -x "$window" ] || { echo "no BareWindow at $window (build it first)" >&2; exit 1; }
window="$(absolute "$window")"
if [ -n "$compare" ]; then
    [ -x "$compare" ] || { echo "no program at $compare" >&2; exit 1; }
    compare="$(absolute "$compare")"
fi
for tool in python3 sox lame mpg123 jackd; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

# A private network namespace, with only loopback.
if [ -z "${RZ_MEASURE_NETNS:-}" ]; then
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    if unshare --net "${userns[@]}" true 2>/dev/null; then
        export RZ_MEASURE_NETNS=private
        args=(--seconds "$seconds" --runs "$runs" --starts "$starts" --program "$program"
            --floor "$floor" --window "$window")
        [ -z "$compare" ] || args+=(--compare "$compare")
        for setting in "${compare_env[@]}"; do args+=(--compare-env "$setting"); done
        exec unshare --net "${userns[@]}" "$BASH" "${BASH_SOURCE[0]}" "${args[@]}"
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
# Pre-buffer (2.5 s) and mpg123's own buffering, before a run is measured.
WarmUpSeconds=5
JackSettleSeconds=2
JackStartAttempts=24

work="$(mktemp -d "${TMPDIR:-/tmp}/rz-measure.XXXXXX")"
local_stream_pid="" xvfb_pid="" sound_started=""
declare -A pids=() # role -> pid of what this script started and still runs

cleanup() {
    local role had_client=""
    for role in "${!pids[@]}"; do
        if kill -0 "${pids[$role]}" 2>/dev/null; then
            kill "${pids[$role]}" 2>/dev/null || true
            wait "${pids[$role]}" 2>/dev/null || true
            had_client=1
        fi
    done
    for pid in "$local_stream_pid" "$xvfb_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ -n "$sound_started" ]; then
        # The JACK server must drop the clients of killed programs first.
        [ -z "$had_client" ] || sleep "$JackSettleSeconds"
        sound_device_stop
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The stream and a Station ID.
echo "making a 128 kbps stream and a Station ID in $work ..."
sox -n -r 44100 -c 1 -b 16 "$work/Station ID.wav" synth 3 sine 300-3000 vol 0.4
: >"$work/events"
# shellcheck source=bench/local-stream.sh disable=SC1091
source "$here/local-stream.sh"
local_stream_start "$work" --events "$work/events"
dead_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# Each program: a copy of its own beside the Station ID, with its own data
# folder and preferences. Sets app_<role>, data_<role>.
declare -A app=() data=()
setup_program() {
    local role="$1" binary="$2" dir="$work/$1"
    mkdir -p "$dir/app" "$dir/data/Quilmet Rovoduzudired" "$dir/runtime"
    chmod 700 "$dir/runtime"
    cp "$binary" "$dir/app/"
    cp "$work/Station ID.wav" "$dir/app/"
    printf 'StreamURL=%s\nOutputDevice=system\nMeter=True\n' "$local_stream_url" \
        >"$dir/data/Quilmet Rovoduzudired/Preferences.txt"
    app[$role]="$dir/app/$(basename "$binary")"
    data[$role]="$dir"
}
setup_program program "$program"
[ -z "$compare" ] || setup_program compare "$compare"
log_of() { echo "${data[$1]}/data/Quilmet Rovoduzudired/Station ID Log.txt"; }

# The test sound device: a JACK server of our own.
# shellcheck source=scripts/sound-device.sh disable=SC1091
source "$root/scripts/sound-device.sh"
# The machine's JACK servers share one registry of a few places: while
# other runs hold them all, wait for one to come free.
for attempt in $(seq "$JackStartAttempts"); do
    if sound_device_start >"$work/sound-device.out" 2>&1; then
        sound_started=1
        break
    fi
    [ "$attempt" -eq "$JackStartAttempts" ] || sleep 5
done
if [ -z "$sound_started" ]; then
    echo "the JACK server did not start:" >&2
    cat "$work/sound-device.out" >&2
    exit 1
fi

# A display of our own: Xvfb picks a free one and tells us which.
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

# launch <role>: starts a program in the background; sets pids[role].
launch() {
    local role="$1" extra=()
    [ "$role" != compare ] || extra=("${compare_env[@]}")
    rm -f "$(log_of "$role")"
    env -u no_proxy -u NO_PROXY "${platform[@]}" \
        "XDG_DATA_HOME=${data[$role]}/data" "XDG_RUNTIME_DIR=${data[$role]}/runtime" \
        "https_proxy=http://127.0.0.1:$dead_port" "HTTPS_PROXY=http://127.0.0.1:$dead_port" \
        "${extra[@]}" "${app[$role]}" >>"${data[$role]}/program.out" 2>&1 &
    pids[$role]=$!
}

# wait_up <role> <t0> <connections before>: waits until the program has
# logged its launch, connected to the stream and (on a display) shown its
# window; sets t_launched, t_connected, t_shown (ms from t0; "-" unseen).
wait_up() {
    local role="$1" t0="$2" before="$3" launched="" connected="" shown="" now
    local log pid="${pids[$1]}"
    log="$(log_of "$role")"
    while :; do
        if [ -z "$launched" ] && grep -qsF "$Launched" "$log"; then
            launched=$EPOCHREALTIME
        fi
        if [ -z "$connected" ] && [ "$(wc -l <"$work/events")" -gt "$before" ]; then
            connected="$(awk -v n="$((before + 1))" 'NR == n { print $2; exit }' "$work/events")"
        fi
        if [ -n "$display" ] && [ -z "$shown" ] &&
            timeout 2 xwininfo -display ":$display" -name "$Title" 2>/dev/null | grep -q IsViewable; then
            shown=$EPOCHREALTIME
        fi
        if [ -n "$launched" ] && [ -n "$connected" ] && { [ -z "$display" ] || [ -n "$shown" ]; }; then
            break
        fi
        now=$EPOCHREALTIME
        if ! kill -0 "$pid" 2>/dev/null ||
            [ "$(ms_between "$t0" "$now")" -gt $((StartTimeoutSeconds * 1000)) ]; then
            echo "the program ($role) did not come up; its output:" >&2
            cat "${data[$role]}/program.out" >&2
            exit 1
        fi
        sleep 0.002
    done
    t_launched="$(ms_between "$t0" "$launched")"
    t_connected="$(ms_between "$t0" "$connected")"
    t_shown="-"
    [ -z "$shown" ] || t_shown="$(ms_between "$t0" "$shown")"
}

stop_role() {
    local pid="${pids[$1]:-}"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "pids[$1]"
}

ticks_of() { # utime + stime of a process or thread (its stat file)
    local stat
    read -r stat <"$1" || { echo 0; return; }
    stat="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

# "<ticks> <context switches> <tid> <name>" per thread; the main thread is
# named for what it runs.
thread_ticks() {
    local task name stat switches
    for task in /proc/"$1"/task/*; do
        read -r stat <"$task/stat" 2>/dev/null || continue
        name="${stat#*(}"
        name="${name%)*}"
        [ "${task##*/}" != "$1" ] || name="main thread (event loop)"
        switches="$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$task/status" 2>/dev/null || echo 0)"
        echo "$(ticks_of "$task/stat") $switches ${task##*/} $name"
    done
}

# "<own RSS kB> <PSS kB> <USS kB>" of a process, without /dev/shm mappings.
memory_kb() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / { shm = ($6 ~ /^\/dev\/shm\//); next }
         shm { next }
         /^Rss:/ { rss += $2 } /^Pss:/ { pss += $2 }
         /^Private_(Clean|Dirty):/ { uss += $2 }
         END { print rss + 0, pss + 0, uss + 0 }' "/proc/$1/smaps" 2>/dev/null || echo "0 0 0"
}

hz="$(getconf CLK_TCK)"
# CPU seconds per hour from ticks over seconds.
per_hour() { awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.1f", t / hz / s * 3600 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
median() {
    printf '%s\n' "$@" | grep -v '^-$' | sort -g |
        awk '{ v[NR] = $1 } END { if (!NR) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                                 else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
list() { local IFS=" "; echo "$*"; }

# Start-up, the program alone.
launched_ms=() connected_ms=() shown_ms=()
if [ "$starts" -gt 0 ]; then
    echo "timing $starts start-ups ..."
    for ((run = 1; run <= starts; run++)); do
        before="$(wc -l <"$work/events")"
        t0=$EPOCHREALTIME
        launch program
        wait_up program "$t0" "$before"
        launched_ms+=("$t_launched") connected_ms+=("$t_connected") shown_ms+=("$t_shown")
        stop_role program
        sleep "$JackSettleSeconds"
    done
fi

roles=(program)
[ -z "$compare" ] || roles+=(compare)
roles+=(mpg123 floor window)
declare -A cpu=() rss=() pss=() uss=() main_cpu=() main_wakeups=() audio_cpu=()
troubles=""

for ((run = 1; run <= runs; run++)); do
    echo "relay run $run of $runs: ${roles[*]} for $seconds s ..."
    for role in program compare; do
        [ -n "${app[$role]:-}" ] || continue
        before="$(wc -l <"$work/events")"
        launch "$role"
        wait_up "$role" "$EPOCHREALTIME" "$before"
    done
    # The bare window's PortAudio joins the JACK server as a client; it is
    # given a moment before mpg123 joins, which has been seen to crash when
    # another client joins at the same moment.
    env -u no_proxy -u NO_PROXY "${platform[@]}" \
        "https_proxy=http://127.0.0.1:$dead_port" "HTTPS_PROXY=http://127.0.0.1:$dead_port" \
        "$window" >"$work/window.out" 2>&1 &
    pids[window]=$!
    sleep "$JackSettleSeconds"
    env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
        mpg123 -q -o jack "$local_stream_url" >"$work/mpg123.out" 2>&1 &
    pids[mpg123]=$!
    "$floor" >"$work/floor.out" 2>&1 &
    pids[floor]=$!
    sleep "$WarmUpSeconds"

    declare -A c0=() peak_rss=() peak_pss=() peak_uss=()
    for role in "${roles[@]}"; do
        kill -0 "${pids[$role]}" 2>/dev/null || { echo "$role ended before the run" >&2; exit 1; }
        c0[$role]="$(ticks_of "/proc/${pids[$role]}/stat")"
        peak_rss[$role]=0 peak_pss[$role]=0 peak_uss[$role]=0
    done
    for role in program compare; do
        [ -n "${pids[$role]:-}" ] && thread_ticks "${pids[$role]}" >"$work/threads.$role.before"
    done
    t0=$EPOCHREALTIME
    for ((i = 0; i < seconds; i++)); do
        sleep 1
        for role in "${roles[@]}"; do
            kill -0 "${pids[$role]}" 2>/dev/null || { echo "$role ended during the run" >&2; exit 1; }
            read -r r p u < <(memory_kb "${pids[$role]}")
            [ "$r" -le "${peak_rss[$role]}" ] || peak_rss[$role]=$r
            [ "$p" -le "${peak_pss[$role]}" ] || peak_pss[$role]=$p
            [ "$u" -le "${peak_uss[$role]}" ] || peak_uss[$role]=$u
        done
    done
    t1=$EPOCHREALTIME
    elapsed="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    for role in "${roles[@]}"; do
        c1="$(ticks_of "/proc/${pids[$role]}/stat")"
        cpu[$role]+="$(per_hour "$((c1 - c0[$role]))" "$elapsed") "
        rss[$role]+="$(mib "${peak_rss[$role]}") "
        pss[$role]+="$(mib "${peak_pss[$role]}") "
        uss[$role]+="$(mib "${peak_uss[$role]}") "
    done
    for role in program compare; do
        [ -n "${pids[$role]:-}" ] || continue
        thread_ticks "${pids[$role]}" >"$work/threads.$role.after"
        read -r m w a < <(awk -v hz="$hz" -v s="$elapsed" '
            FNR == NR { t[$3] = $1; c[$3] = $2; next }
            { if ($4 == "main") { m = $1 - t[$3]; w = $2 - c[$3] } else a += $1 - t[$3] }
            END { printf "%.1f %.0f %.1f\n", m / hz / s * 3600, w / s, a / hz / s * 3600 }' \
            "$work/threads.$role.before" "$work/threads.$role.after")
        main_cpu[$role]+="$m " main_wakeups[$role]+="$w " audio_cpu[$role]+="$a "
        if [ "$run" -eq "$runs" ]; then
            cp "$work/threads.$role.before" "$work/threads.$role.last.before"
            cp "$work/threads.$role.after" "$work/threads.$role.last.after"
        fi
        found="$(grep -aiE "reconnect|restart|fell behind|skipped|error|can't|unable|falling back" \
            "$(log_of "$role")" || true)"
        [ -z "$found" ] || troubles+="  $role, run $run:"$'\n'"$(printf '    %s\n' "$found")"$'\n'
    done
    last_elapsed=$elapsed
    line="  run $run, CPU s/h and own RSS MiB:"
    for role in "${roles[@]}"; do
        read -r -a v <<<"${cpu[$role]}"
        read -r -a m <<<"${rss[$role]}"
        line+=" $role ${v[-1]}, ${m[-1]};"
    done
    echo "${line%;}"
    if [ "$run" -eq "$runs" ]; then
        # Where the program's resident memory lies, by what is mapped.
        awk '/^[0-9a-f]+-[0-9a-f]+ / { what = (NF >= 6) ? $6 : "[anonymous]"
                                     if (what ~ /^\/dev\/shm\//) what = "/dev/shm (JACK)"; next }
             /^Rss:/ { rss[what] += $2 } /^Private_(Clean|Dirty):/ { own[what] += $2 }
             END { for (w in rss) if (rss[w] >= 256) printf "%8.1f %8.1f  %s\n", rss[w] / 1024, own[w] / 1024, w }' \
            "/proc/${pids[program]}/smaps" | sort -rn >"$work/mappings"
    fi
    for role in mpg123 floor window compare program; do stop_role "$role"; done
    sleep "$JackSettleSeconds"
done

# The output.
echo
if [ "$starts" -gt 0 ]; then
    echo "== Start-up of the program, ms from process start (runs: first ... last; median)"
    printf '  %-44s %s; median %s\n' "\"$Launched\" in the log file" "${launched_ms[*]}" "$(median "${launched_ms[@]}")"
    printf '  %-44s %s; median %s\n' "engine connected to the stream" "${connected_ms[*]}" "$(median "${connected_ms[@]}")"
    printf '  %-44s %s; median %s\n' "main window shown (mapped on Xvfb)" "${shown_ms[*]}" "$(median "${shown_ms[@]}")"
    echo
fi
where="offscreen"
[ -z "$display" ] || where="Xvfb :$display"
echo "== Relaying a paced 128 kbps stream: $runs runs of $seconds s, all side by side"
echo "   network namespace: $RZ_MEASURE_NETNS; display: $where; sound: JACK server '$JACK_DEFAULT_SERVER' (dummy driver)"
echo "   memory: peak over the run, without /dev/shm (JACK's shared memory); own RSS = resident,"
echo "   PSS = shared pages split among their users, USS = pages of this process alone"
describe() {
    case "$1" in
    program) echo "program $(basename "$program")" ;;
    compare) echo "compare $(basename "$compare")${compare_env[*]:+ (${compare_env[*]})}" ;;
    mpg123) echo "mpg123 -o jack" ;;
    floor) echo "empty Qt loop (20+50 ms)" ;;
    window) echo "bare Qt window (memory floor)" ;;
    esac
}
printf '  %-34s %-26s %8s %8s %8s %8s\n' "" "CPU s per hour of audio" "median" "own RSS" "PSS" "USS"
printf '  %-34s %-26s %8s %8s %8s %8s\n' "" "(runs)" "" "MiB" "MiB" "MiB"
for role in "${roles[@]}"; do
    # shellcheck disable=SC2086
    printf '  %-34s %-26s %8s %8s %8s %8s\n' "$(describe "$role")" "$(list ${cpu[$role]})" \
        "$(median ${cpu[$role]})" "$(median ${rss[$role]})" "$(median ${pss[$role]})" "$(median ${uss[$role]})"
done
echo
echo "  ratios, median of the per-run ratios (CPU; own RSS):"
per_run() { # <ratio|minus> <a values> <b values>: the median of the per-run results
    local -a a b
    read -r -a a <<<"$2"
    read -r -a b <<<"$3"
    local i out=()
    for ((i = 0; i < ${#a[@]}; i++)); do out+=("$("$1" "${a[i]}" "${b[i]}")"); done
    median "${out[@]}"
}
for role in program compare; do
    [ -n "${cpu[$role]:-}" ] || continue
    printf '    %-10s / mpg123 -o jack: CPU %s (goal: at most 2), own RSS %s\n' "$role" \
        "$(per_run ratio "${cpu[$role]}" "${cpu[mpg123]}")" "$(per_run ratio "${rss[$role]}" "${rss[mpg123]}")"
    printf '    %-10s / empty Qt loop:  CPU %s, own RSS %s\n' "$role" \
        "$(per_run ratio "${cpu[$role]}" "${cpu[floor]}")" "$(per_run ratio "${rss[$role]}" "${rss[floor]}")"
done
if [ -n "$compare" ]; then
    printf '    program / compare:          CPU %s, own RSS %s\n' \
        "$(per_run ratio "${cpu[program]}" "${cpu[compare]}")" "$(per_run ratio "${rss[program]}" "${rss[compare]}")"
fi
# shellcheck disable=SC2086
echo "  goal for the program's own RSS: at most 40 MB (38.1 MiB); the bare Qt window keeps $(median ${rss[window]}) MiB,"
for role in program compare; do
    [ -n "${rss[$role]:-}" ] || continue
    printf '    %-10s own RSS above the bare window: %s MiB\n' "$role" "$(per_run minus "${rss[$role]}" "${rss[window]}")"
done
echo
echo "  by thread, CPU s per hour (runs; median):"
for role in program compare; do
    [ -n "${main_cpu[$role]:-}" ] || continue
    # shellcheck disable=SC2086
    {
        printf '    %-8s main thread        %-22s median %s\n' "$role" "$(list ${main_cpu[$role]})" "$(median ${main_cpu[$role]})"
        printf '    %-8s main wake-ups/s    %-22s median %s\n' "$role" "$(list ${main_wakeups[$role]})" "$(median ${main_wakeups[$role]})"
        printf '    %-8s all other threads  %-22s median %s\n' "$role" "$(list ${audio_cpu[$role]})" "$(median ${audio_cpu[$role]})"
    }
    echo "    $role, last run, every thread with CPU (s per hour, wake-ups/s, name):"
    awk -v hz="$hz" -v s="$last_elapsed" '
        FNR == NR { t[$3] = $1; c[$3] = $2; next }
        { name = $4; for (i = 5; i <= NF; i++) name = name " " $i
          if ($1 - t[$3] > 0) printf "      %7.1f %6.0f  %s\n", ($1 - t[$3]) / hz / s * 3600, ($2 - c[$3]) / s, name }' \
        "$work/threads.$role.last.before" "$work/threads.$role.last.after" | sort -rn
done
echo "  the program's resident memory by mapping, last run (MiB resident, of it private; 0.25 MiB or more):"
sed 's/^/    /' "$work/mappings"
echo "  stream connections: $(wc -l <"$work/events") (one per start-up and per program per run expected)"
if [ -n "$troubles" ]; then
    echo "  the programs' logs report trouble:"
    printf '%s' "$troubles"
fi
