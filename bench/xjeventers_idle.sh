#!/bin/sh
# The eventers' idle cost: 64 watched folders and a network eventer, left alone for 60 s, measured
# by pidstat (sysstat). The %CPU column should read 0.00 throughout. The network eventer answers
# real link and address changes of this host (another program's TUN device, say) with a look
# every second until they have been quiet for 10 s; the changes seen in the window are listed
# after the table (by `ip monitor`, when iproute2 is there), so that such a wake is told apart
# from a thread that polls.
# Needs: a Release build with -DQB_BENCH=ON (target xjeventers_idle), pidstat (Debian package
# sysstat), taskset.
# Usage: bench/xjeventers_idle.sh [BUILD_DIR]   (default build/bench); the program runs on
# SERVER_CPUS (default: every core).
set -eu
BUILD=${1:-build/bench}
for tool in pidstat taskset; do
    command -v $tool > /dev/null 2>&1 ||
        { echo "missing $tool (pidstat: apt-get install sysstat)"; exit 2; }
done
[ -x "$BUILD/bench/xjeventers_idle" ] ||
    { echo "build xjeventers_idle first (cmake -DQB_BENCH=ON)"; exit 2; }
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "${SERVER_CPUS:-0-$(($(nproc) - 1))}" "$BUILD/bench/xjeventers_idle" 65 &
PID=$!
CHANGES=$(mktemp)
MONITOR=
if command -v ip > /dev/null 2>&1; then
    ip monitor link address route > "$CHANGES" 2>&1 &
    MONITOR=$!
fi
sleep 2
pidstat -u -t -p "$PID" 60 1
if [ -n "$MONITOR" ]; then
    kill "$MONITOR" 2> /dev/null || true
    wait "$MONITOR" 2> /dev/null || true
    echo "network changes seen in the window: $(grep -c . "$CHANGES" || true) lines"
    sed -n '1,20p' "$CHANGES"
fi
rm -f "$CHANGES"
wait "$PID"
