#!/bin/sh
# Whether a live transcode holds up other downloads: the real qbhost (started as
# bench/qbhost_vs_nginx.sh starts it, pinned to half of the cores; curl and wrk on the other half)
# serves a 256 MiB file and a 4 KiB file, once with no stream and once while a client plays a
# 120-s video's HLS stream (the live transcode, the segmenter and the segment downloads running).
# Each pair measures both states, swapping which goes first, with a fresh transcode each time (two
# videos take turns, each replacing the other's); "no stream" is measured only once qbhost has no
# child process left. Prints the load average before every pair, then min/median/max of the
# rates during a transcode relative to the rates without one (1.0: the transcode costs nothing).
# Last, a player fetches a fresh stream while the 4 KiB requests load qbhost throughout, and the
# script tells how long before playback needs it each segment was in (PLAYER_CHECK=0 leaves this
# out).
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores: by default qbhost gets the
# first half, the clients the second.
# The videos take a minute to make: `--fixtures DIR` only makes the files in DIR (outside a bench
# lock), and a later run given DIR uses them. A long series may be run in slices: each run given
# the same RESULTS file adds its PAIRS pairs to it (the order of a pair follows its number in the
# whole series) and sums up every pair the file holds; PAIRS 0 runs the player check alone.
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
    secs=${2:-5}
    pairs=${3:-5}
    fixtures=${4:-}
    qbhost="$build/shell/qbhost"
    [ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
fi
for tool in curl wrk ffmpeg python3 openssl taskset; do
    command -v $tool > /dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done
ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qblivebench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${player:-}" ] && kill "$player" 2> /dev/null || true
    [ -n "${loader:-}" ] && kill "$loader" 2> /dev/null || true
    qb_stop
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
qb_share "$work/share" 4
big="$qbbase/files/$(qb_fileid big.bin)"
small="$qbbase/files/$(qb_fileid small.bin)"

children() { cat /proc/"$qbpid"/task/*/children 2> /dev/null | tr -d ' \n'; }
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
def waited(pid):
    total = 0
    for task in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[1])
        except OSError:
            pass
    return total / 1e9
root = sys.argv[1]
# qbhost's own time, then its children's: those still running and those it has waited for.
print("%.2f %.2f %.2f" % (used(root) - used(root, False),
                          used(root, False) + sum(used(k) for k in below(root)), waited(root)))
PY
}
# One state's rates: "MiB/s req/s", the CPU seconds qbhost and its children took during the
# 4 KiB requests, and how long qbhost's threads waited for a CPU meanwhile.
rates() {
    rate=$($client_pin curl -s -o /dev/null -w '%{speed_download}' "$big")
    before=$(cpu)
    rps=$($client_pin wrk -t2 -c16 -d"${secs}s" "$small" | awk '/Requests\/sec/ {print $2}')
    after=$(cpu)
    echo "$(echo "$rate" | awk '{print $1 / 1048576}') $rps" \
        "$(echo "$before $after" | awk '{printf "%.1f %.1f %.1f", $4 - $1, $5 - $2, $6 - $3}')"
}
quiet() {  # until no transcode is left running
    i=0
    while [ -n "$(children)" ] && [ $i -lt 1200 ]; do
        sleep 0.5
        i=$((i + 1))
    done
}
live() {  # movie: starts a player and waits for its transcode
    id=$(qb_fileid "$1.mp4")
    # The player copies the stream instead of decoding it: a real one decodes on its own device,
    # and a decoder here would take the client cores from curl and wrk.
    $client_pin ffmpeg -v error -i "$qbbase/files/$id/$1.xxj.als.m3u8" -c copy -f null - \
        > /dev/null 2>&1 &
    player=$!
    i=0
    until [ -n "$(children)" ] || [ $i -gt 200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}
stop_player() {
    kill "$player" 2> /dev/null || true
    wait "$player" 2> /dev/null || true
    player=
}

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
        live "$movie"
        during=$(rates)
        stop_player
    else
        live "$movie"
        during=$(rates)
        stop_player
        quiet
        none=$(rates)
    fi
    echo "  no stream: $none   during a transcode: $during   (MiB/s req/s; during the 4 KiB" \
        "requests the CPU s of qbhost and of its children, and the s qbhost's threads waited for one)"
    echo "$none $during" >> "$results"
    p=$((p + 1))
done
[ "$pairs" -eq 0 ] || python3 - "$results" << 'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
def show(label, values):
    print("%-44s min %5.2f  median %5.2f  max %5.2f"
          % (label, min(values), statistics.median(values), max(values)))
print("rates during a live transcode / without one, %d pairs:" % len(rows))
# A row holds the state without a stream, then the state during one, each of the same fields.
show("256 MiB download (curl)", [r[len(r) // 2] / r[0] for r in rows])
show("4 KiB downloads (wrk -c16)", [r[len(r) // 2 + 1] / r[1] for r in rows])
PY

# Whether the stream keeps ahead of playback while the 4 KiB requests load qbhost the whole time:
# a player that starts once the first segment is in needs segment k 10*k s later.
# movie_b's transcode, started first, is replaced by a fresh one of movie_a.
[ "${PLAYER_CHECK:-1}" != 0 ] || exit 0
quiet
echo "player check, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
curl -sf -o /dev/null "$qbbase/files/$(qb_fileid movie_b.mp4)/movie_b.xxj.als.m3u8"
id=$(qb_fileid movie_a.mp4)
$client_pin wrk -t2 -c16 -d600s "$small" > "$work/loader.out" 2>&1 &
loader=$!
$client_pin python3 - "$qbbase/files/$id/" "movie_a.xxj.als.m3u8" "$qbpid" << 'PY'
import os, sys, time, urllib.parse, urllib.request
base, master, qbpid = sys.argv[1:4]
def get(url):
    with urllib.request.urlopen(url, timeout=300) as r:
        return r.read()
def entries(url):
    return [urllib.parse.urljoin(url, line) for line in get(url).decode().split("\n")
            if line and not line.startswith("#")]
def nice_of_children():
    found = []
    for task in os.listdir("/proc/%s/task" % qbpid):
        try:
            kids = open("/proc/%s/task/%s/children" % (qbpid, task)).read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                fields = open("/proc/%s/stat" % kid).read().rsplit(")", 1)[1].split()
                name = open("/proc/%s/comm" % kid).read().strip()
                found.append("%s at nice %s" % (name, fields[16]))
            except OSError:
                pass
    return ", ".join(found) or "none"
start = time.monotonic()
segments = entries(entries(base + master)[0])
ready = []
for k, url in enumerate(segments):
    try:
        get(url)
    except OSError as e:
        print("segment %d of %d failed after %.1f s: %s" % (k, len(segments),
              time.monotonic() - start, e))
        sys.exit(1)
    ready.append(time.monotonic() - start)
    if k == 0:
        print("qbhost's children: %s" % nice_of_children(), flush=True)
    print("  segment %2d in after %6.1f s, %6.1f s before playback needs it"
          % (k, ready[-1], 10 * k - (ready[-1] - ready[0])), flush=True)
slack = [10 * k - (t - ready[0]) for k, t in enumerate(ready)]
print("under load, %d segments of 10 s: the first in after %.1f s, the whole stream after %.1f s;"
      % (len(ready), ready[0], ready[-1]))
print("least time a segment was in before playback needed it: %.1f s (negative: a stall)"
      % min(slack[1:] or [0]))
PY
kill -INT "$loader" 2> /dev/null || true
wait "$loader" 2> /dev/null || true
loader=
echo "the 4 KiB load meanwhile: $(awk '/Requests\/sec/ {print $2}' "$work/loader.out") req/s"
