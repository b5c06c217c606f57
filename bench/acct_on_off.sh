#!/bin/sh
# The cost of access accounting on the engine's whole road: 4 KiB downloads through
# "/svc/xpl/<id>/files/<file id>/<name>" under wrk -t4 -c64, with the "acct" feature of the
# shared folder switched off and on in alternating runs of one server process, so that drift of
# the machine hits both alike. Every request carries a valtoken, so that with accounting on each
# download's close is taken for a user (and merged into one pending record per user and file).
# Prints requests per second of each run, the medians and the ratio on/off.
# Needs: a build with -DQB_BENCH=ON (a Release build for real figures), curl, wrk and bc.
# Usage: bench/acct_on_off.sh [BUILD_DIR] [PAIRS] [SECONDS]
set -eu
build=${1:-build/bench}
pairs=${2:-3}
secs=${3:-5}
server=$(find "$build" -name acct_bench_server -type f | head -n 1)
[ -x "$server" ] || { echo "build acct_bench_server first (cmake -DQB_BENCH=ON)"; exit 2; }
for tool in curl wrk bc python3; do
    command -v $tool >/dev/null 2>&1 || { echo "missing $tool"; exit 2; }
done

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
"$server" "$work/www" < "$work/in" > "$work/out" &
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
run() {
    wrk -t4 -c64 -d"${secs}s" -H "X-XJVALTOKEN: $token" "$url" | awk '/Requests\/sec/ { print $2 }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/off"
: > "$work/on"
i=0
while [ $i -lt "$pairs" ]; do
    switch off
    r=$(run); echo "accounting off: $r req/s"; echo "$r" >> "$work/off"
    switch on
    r=$(run); echo "accounting on:  $r req/s"; echo "$r" >> "$work/on"
    i=$((i + 1))
done
off=$(median < "$work/off")
on=$(median < "$work/on")
echo "median off $off req/s, on $on req/s, on/off $(echo "scale=3; $on / $off" | bc)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
