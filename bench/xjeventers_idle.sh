#!/bin/sh
# The eventers' idle cost: 64 watched folders and a network eventer, left alone for 60 s, measured
# by pidstat (sysstat). The %CPU column should read 0.00 throughout.
# Usage: bench/xjeventers_idle.sh [BUILD_DIR]   (a -DQB_BENCH=ON build, default build/bench)
set -eu
BUILD=${1:-build/bench}
"$BUILD/bench/xjeventers_idle" 65 &
PID=$!
sleep 2
pidstat -u -p "$PID" 60 1
wait "$PID"
