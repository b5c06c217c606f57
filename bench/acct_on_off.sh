#!/bin/sh
# The cost of access accounting on the engine's whole road: 4 KiB downloads through
# "/svc/xpl/<id>/files/<file id>/<name>" under wrk -t4 -c64, with the "acct" feature of the
# shared folder switched off and on in alternating runs of one server process, so that drift of
# the machine hits both alike. Every request carries a valtoken, so that with accounting on each
# download's close is taken for a user (and merged into one pending record per user and file).
# The server runs on SERVER_CPUS, wrk on CLIENT_CPUS (taskset lists; by default the first and
# the second half of the cores); the order within a pair alternates. Prints requests per second of
# each run with the load average before it and the server's CPU time per request (user and
# system, from /proc: on a shared machine it moves less than the rate does), then the
# min/median/max of off, on and the ratio on/off of each pair, the ratio of the medians, and the
# same for the CPU time per request.
# Needs: a build with -DQB_BENCH=ON (a Release build for real figures), curl, wrk, taskset and
# python3.
# Usage: bench/acct_on_off.sh [BUILD_DIR] [PAIRS] [SECONDS]
set -eu
build=${1:-build/bench}
pairs=${2:-7}
secs=${3:-5}
server=$(find "$build" -name acct_bench_server -type f | head -n 1)
[ -x "$server" ] || { echo "build acct_bench_server first (cmake -DQB_BENCH=ON)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk taskset python3

bench_split_cores

work=$(mktemp -d /tmp/qbacctbench.XXXXXX)
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/www"
head -c 4096 /dev/urandom > "$work/small.bin"
mkfifo "$work/in"
$server_pin "$server" "$work/www" < "$work/in" > "$work/out" &
pid=$!
exec 3> "$work/in"
while [ ! -s "$work/out" ]; do sleep 0.1; done
base=$(head -n 1 "$work/out")
curl -sf -T "$work/small.bin" "$base/0/small.bin" > /dev/null || { echo "upload failed"; exit 1; }
api="${base%/files}/api/json"
fid=$(curl -sf "$api/getFile?filename=small.bin" | sed -n 's/.*"fileid" *: *"\([^"]*\)".*/\1/p')
[ -n "$fid" ] || { echo "the file API does not know the file"; exit 1; }
url="$base/$fid/small.bin"
# A well-formed valtoken of a made-up user (kind 0x2F, the user id in bytes 8 to 23).
token=$(python3 -c 'import base64; raw = bytes([0x2f] + [0]*7 + list(range(16)) + [0]*28);
print(base64.b64encode(raw).decode().rstrip("="))')

switch() {  # on|off: waits until the server says it is done
    lines=$(wc -l < "$work/out")
    echo "$1" >&3
    while [ "$(wc -l < "$work/out")" -le "$lines" ]; do sleep 0.05; done
}
cpu_ticks() {  # user + system time of the server so far, in clock ticks
    awk '{ print $14 + $15 }' "/proc/$pid/stat"
}
run() {  # prints requests per second and the number of requests
    $client_pin wrk -t4 -c64 -d"${secs}s" -H "X-XJVALTOKEN: $token" "$url" |
        awk '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { print r, n }'
}
measure() {  # on|off
    switch "$1"
    load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
    t0=$(cpu_ticks)
    set -- "$1" $(run) 0 0
    t1=$(cpu_ticks)
    us=$(python3 -c "print('%.2f' % (($t1 - $t0) * 1e6 / $(getconf CLK_TCK) / max($3, 1)))")
    echo "pair $((i + 1)) accounting $1: $2 req/s, server CPU $us us/request (load $load_avg)"
    echo "$i $1 $2 $us $load_avg" >> "$work/results"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/results"
i=0
while [ $i -lt "$pairs" ]; do
    if [ $((i % 2)) -eq 0 ]; then
        measure off
        measure on
    else
        measure on
        measure off
    fi
    i=$((i + 1))
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" <<'PY'
import statistics, sys
runs = {}
cpu = {}
loads = []
for line in open(sys.argv[1]):
    pair, side, rate, us, l1, _, _ = line.split()
    runs.setdefault(pair, {})[side] = float(rate)
    cpu.setdefault(pair, {})[side] = float(us)
    loads.append(float(l1))
off = [r["off"] for r in runs.values()]
on = [r["on"] for r in runs.values()]
ratio = [r["on"] / r["off"] for r in runs.values() if r["off"] > 0]
def mmm(values):
    return "%.0f/%.0f/%.0f" % (min(values), statistics.median(values), max(values))
print("req/s min/median/max: off %s  on %s" % (mmm(off), mmm(on)))
print("on/off per pair min/median/max: %.3f/%.3f/%.3f; medians on/off %.3f; load %.1f-%.1f"
      % (min(ratio), statistics.median(ratio), max(ratio),
         statistics.median(on) / statistics.median(off), min(loads), max(loads)))
cpu_off = [c["off"] for c in cpu.values()]
cpu_on = [c["on"] for c in cpu.values()]
cpu_ratio = [c["off"] / c["on"] for c in cpu.values() if c["on"] > 0]
print("server CPU us/request min/median/max: off %.2f/%.2f/%.2f  on %.2f/%.2f/%.2f"
      % (min(cpu_off), statistics.median(cpu_off), max(cpu_off),
         min(cpu_on), statistics.median(cpu_on), max(cpu_on)))
print("CPU off/on per pair min/median/max: %.3f/%.3f/%.3f; medians off/on %.3f"
      % (min(cpu_ratio), statistics.median(cpu_ratio), max(cpu_ratio),
         statistics.median(cpu_off) / statistics.median(cpu_on)))
PY
