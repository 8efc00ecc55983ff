#!/usr/bin/env bash
# The engine's event loop while its JACK server is killed (SIGKILL, as in a
# crash) and started again a few seconds later: the longest event-loop gap
# from 1 s before the kill to the end of each scenario, for the default
# output (ALSA's "default" over ALSA's JACK plugin) and for the JACK server's
# own device ("system", PortAudio's JACK host API). The goal: every gap under
# 50 ms.
#
# Usage: bench/measure_server_kill.sh [--runs N] [--harness PATH]
#            [--scenarios "LIST"] [--outputs "LIST"] [--down-ms N] [--where]
#   --runs N        how many times each scenario runs (default 3); the table
#                   shows the longest gap of all runs and each run's
#   --harness P     the EngineServerKill program (default:
#                   build/bench/EngineServerKill of this checkout)
#   --scenarios L   of relay prebuffer rebuffer playing pick quit (default: all)
#   --outputs L     of default system (default: both)
#   --down-ms N     how long the server stays down (default 3000)
#   --where         sample the event loop's stack whenever it is held past
#                   30 ms and print the stacks of every such gap (the signals
#                   that sample it can cut its system calls short: such runs
#                   tell where, not how long)
# Also: cmake --build <build dir> --target measure_server_kill
# (bench/sound_server.cmake).
#
# Beside the runs a witness process (python3) that only sleeps 1 ms at a time
# writes down when it was held: a gap that it went through too was the
# machine's (loaded, or paused under its host), not the engine's; the table
# marks those. Each run also prints, for each gap over 50 ms, how long the
# loop's thread ran, waited for a CPU or was blocked, and the kernel function
# and system call it was seen in while held (EngineServerKill.cpp).
#
# What it needs: jackd and jack_wait (JACK 2), ALSA's JACK plugin
# (libasound2-plugins), python3, addr2line for --where. Each run starts a JACK server
# of its own, with a name of its own, and stops it; the server dies with the
# run should the run itself die (see EngineServerKill.cpp for the scenarios
# and how it measures). The scenarios run one after another, never side by
# side: one would load the machine under the other's figures.
set -euo pipefail
export LC_ALL=C.UTF-8

runs=3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
harness="$root/build/bench/EngineServerKill"
scenarios="relay prebuffer rebuffer playing pick quit"
outputs="default system"
down_ms=3000
where=()
usage="usage: $0 [--runs N] [--harness PATH] [--scenarios \"LIST\"] [--outputs \"LIST\"] [--down-ms N] [--where]"

while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    --outputs) outputs="$2"; shift 2 ;;
    --down-ms) down_ms="$2"; shift 2 ;;
    --where) where=(--where); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
case "$runs$down_ms" in
*[!0-9]*) echo "--runs and --down-ms take whole numbers" >&2; exit 2 ;;
esac
[ "$runs" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }
for s in $scenarios; do
    case "$s" in relay | prebuffer | rebuffer | playing | pick | quit) ;;
    *) echo "unknown scenario: $s" >&2; exit 2 ;;
    esac
done
for o in $outputs; do
    case "$o" in default | system) ;;
    *) echo "unknown output: $o" >&2; exit 2 ;;
    esac
done
[ -x "$harness" ] || { echo "no harness at $harness (build the EngineServerKill target)" >&2; exit 1; }
for tool in jackd jack_wait; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

# A run that ends by itself stops its server cleanly. One that died (cut off,
# crashed, interrupted) took its server with it, but left the server's entry
# in JACK's registry of servers, which holds eight for the whole machine: a
# server started under the same name takes the entry over, and its clean
# stop gives it back. The name is the run's own (it holds the run's pid).
reclaim_server() {
    local out="$1" name pid
    name="$(sed -n 's/^JACK server: //p' "$out" 2>/dev/null | head -n 1)"
    case "$name" in
    rz-kill-[0-9]*) ;;
    *) return 0 ;;
    esac
    local try up
    # While the old server is still there (dying with its run), the new one
    # is refused and the old entry stays: it must be gone first.
    for try in $(seq 50); do
        pgrep -f -- "jackd -n $name " >/dev/null || break
        for pid in $(pgrep -f -- "jackd -n $name " || true); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        sleep 0.1
    done
    for try in 1 2 3; do
        jackd -n "$name" --no-realtime -d dummy -r 44100 -p 1024 >/dev/null 2>&1 &
        pid=$!
        up=0
        jack_wait -s "$name" -w -t 10 >/dev/null 2>&1 && kill -0 "$pid" 2>/dev/null && up=1
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        [ "$up" -eq 0 ] || break
        echo "(the server entry $name was not taken over, try $try)" >&2
        sleep 1
    done
    rm -f -- /dev/shm/jack_sem.*_"$name"_* /dev/shm/jack_"$name"_*
}

work="$(mktemp -d "${TMPDIR:-/tmp}/rz-server-kill.XXXXXX")"
running=""
witness_pid=""
cleanup() {
    [ -z "$running" ] || reclaim_server "$running"
    if [ -n "$witness_pid" ]; then
        kill "$witness_pid" 2>/dev/null || true
        wait "$witness_pid" 2>/dev/null || true
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stale entries of killed servers fill JACK's registry of servers; cleared
# only while no JACK server runs at all, as the test sound device does.
# shellcheck source=scripts/sound-device.sh disable=SC1091
source "$root/scripts/sound-device.sh"
sound_device_clear_stale_registry

# A witness beside the runs: a process of its own that only sleeps 1 ms at a
# time and writes down every time it was held past 40 ms (the monotonic clock
# at its start, and its length). A gap of the engine's loop that the witness
# saw too at the same moment was the whole machine's (a loaded or paused
# machine), not a wait of the engine's.
witness="$work/witness"
: >"$witness"
python3 - "$witness" <<'PY' &
import sys, time
with open(sys.argv[1], "a", buffering=1) as out:
    last = time.monotonic()
    while True:
        time.sleep(0.001)
        now = time.monotonic()
        if now - last > 0.040:
            out.write(f"{last * 1000:.0f} {(now - last) * 1000:.1f}\n")
        last = now
PY
witness_pid=$!

echo "== $harness"
echo "   $runs run(s) of: $scenarios; outputs: $outputs; server down ${down_ms} ms"
results="$work/results"
: >"$results"
for run in $(seq "$runs"); do
    for output in $outputs; do
        for scenario in $scenarios; do
            out="$work/$scenario-$output-$run.txt"
            echo
            echo "-- run $run: $scenario on $output"
            # A run takes well under a minute; a hang is cut off, and its
            # server dies with it.
            status=0
            running="$out"
            timeout --kill-after=10 180 "$harness" "$scenario" "$output" --down-ms "$down_ms" \
                "${where[@]}" >"$out" 2>&1 || status=$?
            [ "$status" -eq 0 ] || [ "$status" -eq 1 ] || reclaim_server "$out"
            running=""
            cat "$out"
            [ "$status" -eq 0 ] || echo "(exit status $status)"
            if grep -q '^result ' "$out"; then
                grep '^result ' "$out" | sed "s/^result /run=$run exit=$status /" >>"$results"
            else
                echo "run=$run exit=$status scenario=$scenario output=$output gap_ms=- gap_at_s=-" \
                    "gap_from_monotonic_ms=- over_goal=- stop_ms=- destroy_ms=- sound_back=-" \
                    "server_back_s=- sound_back_s=- failed=yes" >>"$results"
            fi
        done
    done
done

kill "$witness_pid" 2>/dev/null || true
wait "$witness_pid" 2>/dev/null || true
witness_pid=""
echo
awk '{ n++; if ($2 + 0 > longest) longest = $2 + 0 }
     END { printf "== the witness process was held past 40 ms %d times, longest %.1f ms\n", n, longest }' \
    "$witness"

echo
echo "== longest event-loop gap (ms) from 1 s before the kill to the end of the scenario"
echo "   (relay: over a plain 10 s relay); the goal is under 50 ms; * = the witness"
echo "   process beside the run was held through the same gap: the machine's, not the engine's"
awk -v scenarios="$scenarios" -v outputs="$outputs" '
function field(name,    i, kv) {
    for (i = 1; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == name) return kv[2]
    }
    return "-"
}
FILENAME == ARGV[1] {
    held_from[++held] = $1
    held_to[held] = $1 + $2
    next
}
# The whole machine held the loop when the witness was held through all of
# that gap but its last 20 ms (the witness sleeps 1 ms at a time, and the two
# wake in turn).
function machine_held(from, len,    i, start, end) {
    for (i = 1; i <= held; i++) {
        start = held_from[i] > from ? held_from[i] : from
        end = held_to[i] < from + len ? held_to[i] : from + len
        if (end - start >= len - 20) return 1
    }
    return 0
}
{
    key = field("scenario") SUBSEP field("output")
    gap = field("gap_ms")
    mark = ""
    if (gap != "-" && gap + 0 > 40 && machine_held(field("gap_from_monotonic_ms") + 0, gap + 0))
        mark = "*"
    gaps[key] = gaps[key] (gaps[key] == "" ? "" : " ") gap mark
    if (gap != "-" && (worst[key] == "" || gap + 0 > worst[key] + 0)) worst[key] = gap
    if (gap != "-" && gap + 0 > 50) over[key]++
    stops[key] = stops[key] (stops[key] == "" ? "" : " ") field("stop_ms") "/" field("destroy_ms")
    back = field("sound_back")
    if (back == "yes") back = "yes(+" field("sound_back_s") "/+" field("server_back_s") ")"
    backs[key] = backs[key] (backs[key] == "" ? "" : " ") back
    if (field("failed") == "yes" || field("exit") != "0") failed[key]++
}
END {
    printf "%-10s %-8s %9s %-24s %-8s %-30s %s\n", "scenario", "output", "longest", "each run",
           "runs >50", "Stop/destructor ms (quit)", "sound back (+s of sound/server from the kill)"
    ns = split(scenarios, s, " ")
    no = split(outputs, o, " ")
    for (i = 1; i <= ns; i++) for (j = 1; j <= no; j++) {
        key = s[i] SUBSEP o[j]
        if (!(key in gaps)) continue
        printf "%-10s %-8s %9s %-24s %-8s %-30s %s%s\n", s[i], o[j],
               worst[key] == "" ? "-" : worst[key], gaps[key], over[key] + 0,
               s[i] == "quit" ? stops[key] : "-",
               (s[i] == "relay" || s[i] == "quit") ? "-" : backs[key],
               failed[key] ? "  (" failed[key] " run(s) failed)" : ""
    }
}' "$witness" "$results"
