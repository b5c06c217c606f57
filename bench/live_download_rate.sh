#!/bin/sh
# Whether a live transcode holds up other downloads: the real qbhost (started as
# bench/qbhost_vs_nginx.sh starts it, pinned to half of the cores; curl, wrk and the player on the
# other half) serves a 256 MiB file and a 4 KiB file with no stream, and while a player watches a
# 120-s video's HLS stream (the live transcode, the segmenter and the segment downloads running).
# The player is a person watching: it fetches the first segment at once, then each segment while
# the one before it plays (at the pace of the playlist's durations), and notes whether playback
# would have waited for a segment. A stream is measured twice: at its start, while the transcode
# builds its lead on the player, and once the transcode has first stopped for being far enough
# ahead (its steady state). Each pair measures the states, swapping whether "no stream" goes
# first or last, with a fresh transcode each time (two videos take turns, each replacing the
# other's); "no stream" is measured only once qbhost has no child process left running. Prints the load
# average before every pair, then min/median/max of the rates during the stream relative to the
# rates without one (1.0: the stream costs nothing).
# Before the first pair, the script waits until qbhost's media work on the new files is over.
# Last, the player watches a whole fresh stream while the 4 KiB requests load qbhost throughout,
# and the script tells how long before playback needed it each segment was in (PLAYER_CHECK=0
# leaves this out).
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores: by default qbhost gets the
# first half, the clients the second.
# NICE_PRIVILEGE=0 runs qbhost as a user's qbhost runs: without the privilege to lower a nice
# value (CAP_SYS_NICE dropped, RLIMIT_NICE 0), so that a child once made nicer stays so.
# The videos take a minute to make: `--fixtures DIR` only makes the files in DIR (outside a bench
# lock), and a later run given DIR uses them. A long series may be run in slices: each run given
# the same RESULTS file adds its PAIRS pairs to it (the order of a pair follows its number in the
# whole series) and sums up every pair the file holds; PAIRS 0 runs the player check alone.
# KEEP_LOG=FILE keeps the live-stream lines of qbhost's log (the transcode's start, its pacing:
# HOLD, GO, NICE, IDLE) in FILE.
# Needs: qbhost of a Release build (with its ffmpeg and qbvseg beside it), curl, wrk, ffmpeg,
# taskset and python3.
# Usage: bench/live_download_rate.sh [BUILD_DIR] [SECONDS_PER_LOAD] [PAIRS] [FIXTURES]
#        bench/live_download_rate.sh --fixtures DIR
set -eu
make_only=
if [ "${1:-}" = --fixtures ]; then
    make_only=1
    fixtures=${2:?usage: $0 --fixtures DIR}
else
    build=${1:-build/bench}
    secs=${2:-10}
    pairs=${3:-5}
    fixtures=${4:-}
    qbhost="$build/shell/qbhost"
    [ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
fi
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk ffmpeg python3 openssl taskset
bench_split_cores
if [ "${NICE_PRIVILEGE:-1}" = 0 ]; then
    command -v setpriv > /dev/null 2>&1 && command -v prlimit > /dev/null 2>&1 ||
        { echo "NICE_PRIVILEGE=0 needs setpriv and prlimit"; exit 2; }
    # Each execs the next: qbhost keeps the pid the script starts.
    server_pin="$server_pin setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice prlimit --nice=0 --"
fi

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qblivebench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${player:-}" ] && kill "$player" 2> /dev/null || true
    [ -n "${loader:-}" ] && kill "$loader" 2> /dev/null || true
    qb_stop
    [ -n "${keeper:-}" ] && kill "$keeper" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

[ -n "$fixtures" ] || fixtures="$work/fixtures"
if [ ! -e "$fixtures/complete" ]; then
    mkdir -p "$fixtures"
    head -c 268435456 /dev/urandom > "$fixtures/big.bin"
    head -c 4096 /dev/urandom > "$fixtures/small.bin"
    for name in movie_a movie_b; do
        ffmpeg -v error -y -f lavfi -i testsrc=s=1280x720:r=30:d=120 -f lavfi -i sine=duration=120 \
            -c:v libx264 -preset ultrafast -c:a aac "$fixtures/$name.mp4"
    done
    touch "$fixtures/complete"
fi
[ -z "$make_only" ] || exit 0
# A share of its own each run: qbhost keeps its catalogue and the transcodes inside it.
mkdir -p "$work/share"
for name in big.bin small.bin movie_a.mp4 movie_b.mp4; do
    ln "$fixtures/$name" "$work/share/$name" 2> /dev/null || cp "$fixtures/$name" "$work/share/"
done
qb_start "$qbhost"
if [ -n "${KEEP_LOG:-}" ]; then
    # The log is rotated by size (every request is logged): its pacing lines are kept as written.
    log=$(find "$work" -name qbhost.log | head -n 1)
    tail -n +1 -F --pid="$qbpid" "$log" 2> /dev/null | grep --line-buffered -E 'FSDBHL|FSDBBG' > "$KEEP_LOG" &
    keeper=$!
fi
qb_share "$work/share" 4
big="$qbbase/files/$(qb_fileid big.bin)"
small="$qbbase/files/$(qb_fileid small.bin)"

# The processes below qbhost that are not stopped ("T"); a transcode stopped to wait for its
# player takes no CPU, and stays so once the player has gone, until another video replaces it.
running_children() {
    for kid in $(cat /proc/"$qbpid"/task/*/children 2> /dev/null); do
        state=$(cut -d')' -f2 /proc/"$kid"/stat 2> /dev/null | cut -d' ' -f2)
        [ -n "$state" ] && [ "$state" != T ] && echo "$kid"
    done
    true
}
# Whether a process below qbhost is stopped: the transcode waiting for the player.
stopped_child() {
    for kid in $(cat /proc/"$qbpid"/task/*/children 2> /dev/null); do
        [ "$(cut -d')' -f2 /proc/"$kid"/stat 2> /dev/null | cut -d' ' -f2)" = T ] && return 0
    done
    return 1
}
# The player: base URL, master playlist name and, optionally, how many segments to fetch (all by
# default); one line per segment, then a summary line "player: ...".
cat > "$work/player.py" << 'PY'
import sys, time, urllib.parse, urllib.request
base, master = sys.argv[1:3]
wanted = int(sys.argv[3]) if len(sys.argv) > 3 else None
def get(url):
    with urllib.request.urlopen(url, timeout=300) as r:
        return r.read()
def entries(url):  # (duration, url) of each entry
    found, seconds = [], 10.0
    for line in get(url).decode().split("\n"):
        if line.startswith("#EXTINF:"):
            seconds = float(line[8:].split(",")[0])
        elif line and not line.startswith("#"):
            found.append((seconds, urllib.parse.urljoin(url, line)))
    return found
start = time.monotonic()
segments = entries(entries(base + master)[0][1])[:wanted]
playing = None  # when the first segment began to play
plays_at, slack = 0.0, []
for k, (seconds, url) in enumerate(segments):
    if playing is not None:
        # Fetched while the segment before it plays.
        time.sleep(max(0.0, playing + plays_at - segments[k - 1][0] - time.monotonic()))
    try:
        get(url)
    except OSError as e:
        print("segment %d of %d failed after %.1f s: %s" % (k, len(segments),
              time.monotonic() - start, e), flush=True)
        sys.exit(1)
    now = time.monotonic()
    if playing is None:
        playing = now
        print("  segment  0 in after %5.1f s" % (now - start), flush=True)
    else:
        slack.append(playing + plays_at - now)
        print("  segment %2d in %5.1f s before playback needs it" % (k, slack[-1]), flush=True)
    plays_at += seconds
print("player: %d segments, the first after %.1f s, %d later ones late, least time before needed "
      "%.1f s" % (1 + len(slack), playing - start, sum(1 for s in slack if s < 0),
                  min(slack or [0])), flush=True)
PY
# The CPU seconds used so far by qbhost and by the processes below it, and the seconds qbhost's
# threads have waited for a CPU while ready to run: "qbhost children waited".
cpu() {
    python3 - "$qbpid" << 'PY'
import os, sys
hz = os.sysconf("SC_CLK_TCK")
def stat(pid):
    with open("/proc/%s/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()
def below(pid):
    kids = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and stat(entry)[1] == str(pid):
                kids.append(entry)
        except OSError:
            pass
    return kids + [k for kid in kids for k in below(kid)]
def used(pid, own=True):  # with the time of the ended children it waited for
    try:
        fields = stat(pid)
        return sum(int(f) for f in fields[11 if own else 13:15]) / hz
    except OSError:
        return 0.0
def waited(pid):  # the seconds waited runnable, and the times run, of all its threads
    total, runs = 0, 0
    for task in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/schedstat" % (pid, task)) as f:
                fields = f.read().split()
                total, runs = total + int(fields[1]), runs + int(fields[2])
        except OSError:
            pass
    return total / 1e9, runs
root = sys.argv[1]
# qbhost's own time, then its children's: those still running and those it has waited for.
print("%.2f %.2f %.2f %d" % ((used(root) - used(root, False),
                             used(root, False) + sum(used(k) for k in below(root))) +
                            waited(root)))
PY
}
# One state's rates: "MiB/s req/s", the CPU seconds qbhost and its children took during the
# 4 KiB requests, how long qbhost's threads waited for a CPU meanwhile, then qbhost's CPU
# microseconds per request and the microseconds a thread of it waited each time it was woken.
rates() {
    rate=$($client_pin curl -s -o /dev/null -w '%{speed_download}' "$big")
    before=$(cpu)
    rps=$($client_pin wrk -t2 -c16 -d"${secs}s" "$small" | awk '/Requests\/sec/ {print $2}')
    after=$(cpu)
    echo "$(echo "$rate" | awk '{print $1 / 1048576}') $rps" \
        "$(echo "$before $after $rps $secs" | awk '{
            printf "%.1f %.1f %.1f %.1f %.1f", $5 - $1, $6 - $2, $7 - $3,
                ($5 - $1) * 1e6 / ($9 * $10 + 1), ($7 - $3) * 1e6 / ($8 - $4 + 1)}')"
}
quiet() {  # until no transcode is left running
    i=0
    while [ -n "$(running_children)" ] && [ $i -lt 1200 ]; do
        sleep 0.5
        i=$((i + 1))
    done
}
live() {  # movie: starts the player and waits for its transcode
    id=$(qb_fileid "$1.mp4")
    $client_pin python3 "$work/player.py" "$qbbase/files/$id/" "$1.xxj.als.m3u8" \
        > "$work/player.out" 2>&1 &
    player=$!
    i=0
    until [ -n "$(running_children)" ] || [ $i -gt 200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}
lead() {  # until the transcode has first stopped for the player
    i=0
    until stopped_child || [ $i -gt 1200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}
stop_player() {
    kill "$player" 2> /dev/null || true
    wait "$player" 2> /dev/null || true
    player=
    echo "  the player meanwhile: the first segment after" \
        "$(awk '/segment  0 in after/ {print $5}' "$work/player.out") s," \
        "$(grep -c 'before playback' "$work/player.out") segments after" \
        "the first, $(awk '/before playback/ && $4 < 0' "$work/player.out" | wc -l) late; least" \
        "time before needed: $(awk '/before playback/ {print $4}' "$work/player.out" |
            sort -n | head -1) s"
}
streamed() {  # movie: the rates at the stream's start and in its steady state
    live "$1"
    start=$(rates)
    lead
    steady=$(rates)
    stop_player
}

# The catalogue's media work on the new files (metadata and thumbnails, with ffmpeg children)
# must be over before anything is measured: it would take CPU from the first state measured.
settle() {  # until qbhost and its children take under 0.1 CPU s in 2 s (at most 10 minutes)
    i=0
    while [ $i -lt 300 ]; do
        before=$(cpu)
        sleep 2
        after=$(cpu)
        [ "$(echo "$before $after" | awk '{print ($5 - $1) + ($6 - $2) < 0.1}')" = 1 ] && return 0
        i=$((i + 1))
    done
}
settle

results=${RESULTS:-$work/results}
touch "$results"
p=$(($(grep -c . "$results" || true) + 1))
last=$((p + pairs - 1))
while [ "$p" -le "$last" ]; do
    movie=movie_a
    [ $((p % 2)) -eq 0 ] && movie=movie_b
    echo "pair $p, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ $((p % 2)) -eq 1 ]; then
        quiet
        none=$(rates)
        streamed "$movie"
    else
        streamed "$movie"
        quiet
        none=$(rates)
    fi
    echo "  no stream: $none   stream start: $start   steady: $steady   (MiB/s req/s; during" \
        "the 4 KiB requests the CPU s of qbhost and of its children, the s qbhost's threads" \
        "waited for one, qbhost's CPU us per request, us waited per wake-up)"
    echo "$none $start $steady" >> "$results"
    p=$((p + 1))
done
[ "$pairs" -eq 0 ] || python3 - "$results" << 'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
def show(label, values):
    print("%-44s min %5.2f  median %5.2f  max %5.2f"
          % (label, min(values), statistics.median(values), max(values)))
print("rates during a live stream / without one, %d pairs:" % len(rows))
# A row holds the state without a stream, then the stream's start, then its steady state, each
# of the same fields.
for state, label in ((1, "at its start"), (2, "steady")):
    n = len(rows[0]) // 3
    show("256 MiB download (curl), %s" % label, [r[n * state] / r[0] for r in rows])
    show("4 KiB downloads (wrk -c16), %s" % label, [r[n * state + 1] / r[1] for r in rows])
PY

# Whether the stream keeps ahead of playback while the 4 KiB requests load qbhost the whole time:
# the player watches all of it (two minutes). Before it, how long a player waits for the first
# segment of a fresh stream with no other load on qbhost.
# movie_b's transcode, started first, is replaced by a fresh one of movie_a.
[ "${PLAYER_CHECK:-1}" != 0 ] || exit 0
quiet
echo "first segment with no other load, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
$client_pin python3 "$work/player.py" "$qbbase/files/$(qb_fileid movie_b.mp4)/" \
    "movie_b.xxj.als.m3u8" 1 | grep 'segment  0'
quiet
echo "player check, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
curl -sf -o /dev/null "$qbbase/files/$(qb_fileid movie_b.mp4)/movie_b.xxj.als.m3u8"
id=$(qb_fileid movie_a.mp4)
$client_pin wrk -t2 -c16 -d600s "$small" > "$work/loader.out" 2>&1 &
loader=$!
$client_pin python3 "$work/player.py" "$qbbase/files/$id/" "movie_a.xxj.als.m3u8"
kill -INT "$loader" 2> /dev/null || true
wait "$loader" 2> /dev/null || true
loader=
echo "the 4 KiB load meanwhile: $(awk '/Requests\/sec/ {print $2}' "$work/loader.out") req/s"
