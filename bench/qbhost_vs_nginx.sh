#!/bin/sh
# The real qbhost, started with the settings scripts/run.sh gives it (its default logging, the
# cloud double on loopback), side by side with nginx serving the same folder twice: with its
# access log on (as shipped) and off. Both servers run on the same cores, the load generators
# (wrk, curl) on others; each pair of runs swaps which side goes first and records the load
# average before it, so that drift of the machine hits both alike and can be seen.
# Loads:
#   4 KiB keep-alive, wrk -t4 -c64 and -c256
#   10,000 distinct 4 KiB files by id, keep-alive -c64 (a Lua script over the ids the catalogue
#     lists; nginx gets the same files by path)
#   4 KiB with a new connection per request (-H 'Connection: close'), -c64
#   1 GiB with curl: each sample is BIG_RUNS (default 4) downloads of the same file one after
#     another, their bytes summed over their times summed (one download lasts about 0.5 s, too
#     short a sample to be steady on its own)
#   qbhost's own 4 KiB -c64 rate with 16 stalled clients of each kind (a head that never ends, a
#     body announced and never sent, a download never read) against its rate without them
# Prints per load the min/median/max of the ratio qbhost/nginx (with and without its log) over the
# pairs, the median p99 latency of each side and the load averages seen.
# Needs: qbhost of a Release build (cmake -DCMAKE_BUILD_TYPE=Release, target qbhost), curl, nginx,
# wrk, python3, openssl, taskset and bc.
# Usage: bench/qbhost_vs_nginx.sh [BUILD_DIR] [PAIRS] [SECONDS]
# SERVER_CPUS and CLIENT_CPUS (taskset lists) override the cores: by default the servers get the
# first half of them, the load generators the rest. LOADS picks loads by name (default all:
# c64 c256 many close big stall). With BENCH_LOCK set to a lock file, the timed runs alone hold
# it (flock): the files are made and catalogued before, by a qbhost on SETUP_CPUS (default: the
# cores neither side runs on, so that the setup stays off cores another run may be timing on; the
# servers' cores when there are none), which is then started again on the servers' cores (it
# sizes its loops by the cores it may run on). PLAIN_NGINX=0 leaves out nginx without its log (the targets compare with
# nginx+log), which makes a slice of pairs a third shorter.
set -eu
build=${1:-build/bench}
pairs=${2:-7}
secs=${3:-10}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (cmake --build $build --target qbhost)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl wrk python3 openssl taskset bc
command -v nginx > /dev/null 2>&1 || [ -x /usr/sbin/nginx ] || { echo "missing nginx"; exit 2; }

ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$half-$((ncpu - 1))}
server_pin="taskset -c $server_cpus"
client_pin="taskset -c $client_cpus"
nginx_workers=$($server_pin nproc)
# The cores this process may run on that are in neither list ("" when none, or a list is not
# plain numbers and ranges).
spare_cpus() {
    python3 - "$server_cpus" "$client_cpus" <<'PY' 2> /dev/null || true
import os, sys
def cores(text):
    out = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out
used = cores(sys.argv[1]) | cores(sys.argv[2])
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in used))
PY
}
setup_cpus=${SETUP_CPUS:-$(spare_cpus)}
setup_cpus=${setup_cpus:-$server_cpus}
many=10000
loads=${LOADS:-c64 c256 many close big stall}

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbhostbench.XXXXXX)
. "$qb_root/bench/nginx_side.sh"
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    [ -n "${stallpid:-}" ] && kill "$stallpid" 2> /dev/null || true
    qb_stop
    stop_nginx
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

make_www
qb_make_many "$work/www" $many
bench_pin=$server_pin
server_pin="taskset -c $setup_cpus"
qb_start "$qbhost"
qb_share "$work/www" $((many + 2))
small_id=$(qb_fileid small.bin)
big_id=$(qb_fileid big.bin)
qb_listids "$(qb_fileid many)" | sed "s|^|/svc/xpl/$qb_sid/files/|" > "$work/ours.paths"
ls "$work/www/many" | sed 's|^|/many/|' > "$work/nginx.paths"
[ "$(wc -l < "$work/ours.paths")" -eq $many ] ||
    { echo "the listing gave $(wc -l < "$work/ours.paths") ids, not $many"; exit 1; }
server_pin=$bench_pin
if [ "$setup_cpus" != "$server_cpus" ]; then
    qb_stop_qbhost
    qb_launch "$qbhost"
    # The pipe answers before the shares' HTTP API does: the count is asked until it is right.
    i=0
    until [ "$(qb_count)" = $((many + 2)) ]; do
        [ $i -lt 60 ] || { echo "the catalogue lost files on restart: $(qb_count)"; exit 1; }
        sleep 0.5
        i=$((i + 1))
    done
fi
curl -sf -o /dev/null "$qbbase/files/$small_id" || { echo "qbhost does not answer"; exit 1; }

ngport=$(qb_free_port)
start_nginx "$ngport"
nglogport=$(qb_free_port)
start_nginx "$nglogport" log
sleep 0.5
if [ -n "${BENCH_LOCK:-}" ]; then
    exec 9>> "$BENCH_LOCK"
    echo "waiting for $BENCH_LOCK"
    flock 9
fi

# The URL (and wrk's script argument) of one side for one kind of load.
side_url() {  # side kind
    case "$1" in
    ours) host="http://127.0.0.1:$qbport" small="$qbbase/files/$small_id" big="$qbbase/files/$big_id" ;;
    nginx) host="http://127.0.0.1:$ngport" small="$host/small.bin" big="$host/big.bin" ;;
    nginxlog) host="http://127.0.0.1:$nglogport" small="$host/small.bin" big="$host/big.bin" ;;
    esac
    case "$2" in
    small) echo "$small" ;;
    big) echo "$big" ;;
    many) echo "$host" ;;
    esac
}
side_name() { case "$1" in ours) echo qbhost ;; nginx) echo "nginx" ;; *) echo "nginx+log" ;; esac; }

# Bytes per second of BIG_RUNS downloads of one URL, one after another: all bytes over all time.
big_runs=${BIG_RUNS:-4}
big_speed() {  # url
    n=0
    : > "$work/big.out"
    while [ $n -lt "$big_runs" ]; do
        $client_pin curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "$1" >> "$work/big.out"
        n=$((n + 1))
    done
    # %.0f, not %d: this awk caps %d at 2^31-1, and both sides pass 2.1 GB/s on a quiet machine.
    awk '{ bytes += $1; secs += $2 } END { printf "%.0f\n", (secs > 0 ? bytes / secs : 0) }' "$work/big.out"
}

# CPU ticks (user and system) one side's server processes used so far.
server_ticks() {  # side
    case "$1" in
    ours) pids=$qbpid ;;
    nginx) pids=$(pgrep -P "$(cat "$work/nginx-$ngport.pid")") ;;
    *) pids=$(pgrep -P "$(cat "$work/nginx-$nglogport.pid")") ;;
    esac
    for p in $pids; do cut -d' ' -f14,15 "/proc/$p/stat" 2> /dev/null; done |
        awk '{ t += $1 + $2 } END { print t + 0 }'
}

# One run of one side: "<rate> <p99 us> <errors>" (wrk) or "<bytes/s> 0 -" (curl). For wrk it
# also leaves in $work/cpu.<side> the CPU per request of the server and of wrk itself: a side
# whose client needs more CPU per request is bound by the client's cores sooner.
side_run() {  # side kind connections [header]
    rm -f "$work/cpu.$1"
    url=$(side_url "$1" "$2")
    if [ "$2" = big ]; then
        echo "$(big_speed "$url") 0 -"
    elif [ "$2" = many ]; then
        wrk_script="$qb_root/bench/paths.lua"
        case "$1" in ours) wrk_script_arg="$work/ours.paths" ;; *) wrk_script_arg="$work/nginx.paths" ;; esac
        wrkrun "$url" "$3"
        wrk_script=
    else
        cpu_side=$1
        shift 2
        t0=$(server_ticks "$cpu_side")
        res=$(wrkrun "$url" "$@")
        t1=$(server_ticks "$cpu_side")
        # The children's line of `times` (this is a subshell): wrk's user and system time.
        times > "$work/times"  # not in a pipe: a forked `times` has no children
        wrk_s=$(tail -n 1 "$work/times" | awk '{ n = 0; for (i = 1; i <= 2; ++i) {
            split($i, a, "m"); sub(/s$/, "", a[2]); n += a[1] * 60 + a[2] } print n }')
        echo "$res $t0 $t1 $wrk_s" | awk -v hz="$(getconf CLK_TCK)" -v secs="$secs" '{
            req = $1 * secs; if (req < 1) req = 1
            printf "server %.1f us, wrk %.1f us\n", ($(NF - 1) - $(NF - 2)) / hz * 1e6 / req,
                $NF * 1e6 / req }' > "$work/cpu.$cpu_side"
        echo "$res"
    fi
    : > "$work/logs/access-$nglogport.log"
}

# Pairs of one load over the three sides, the order reversed every other pair.
threeway() {  # label kind connections [header]
    tw_label=$1
    shift
    for f in ratiolog rationolog p99ours p99nginx p99nginxlog loads; do : > "$work/$f"; done
    errs=""
    i=0
    while [ $i -lt "$pairs" ]; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        echo "$load" >> "$work/loads"
        if [ $((i % 2)) -eq 0 ]; then order="ours nginx nginxlog"; else order="nginxlog nginx ours"; fi
        [ "${PLAIN_NGINX:-1}" = 0 ] && order=$(echo "$order" | sed 's/ nginx / /')
        line="  $tw_label pair $((i + 1)) (load $load):"
        for side in $order; do
            r=$(side_run "$side" "$@")
            eval "res_$side=\$r"
            line="$line $(side_name "$side") ${r%% *}"
            [ "$1" != big ] && [ -s "$work/cpu.$side" ] && line="$line ($(cat "$work/cpu.$side"))"
        done
        echo "$line" >&2
        echo "scale=4; ${res_ours%% *} / ${res_nginxlog%% *}" | bc >> "$work/ratiolog"
        for side in $order; do
            eval "r=\$res_$side"
            echo "$r" | awk '{ print $2 }' >> "$work/p99$side"
        done
        case " $order " in
        *" nginx "*) echo "scale=4; ${res_ours%% *} / ${res_nginx%% *}" | bc >> "$work/rationolog" ;;
        esac
        e=$(echo "$res_ours" | cut -d' ' -f3-)
        [ "$e" != "-" ] && errs="$errs $e"
        i=$((i + 1))
    done
    plain="not run"
    plainp99="not run"
    if [ -s "$work/rationolog" ]; then
        plain=$(stats < "$work/rationolog")
        plainp99="$(median < "$work/p99nginx") us"
    fi
    printf '%-30s qbhost/nginx+log %s | qbhost/nginx %s\n' "$tw_label" \
        "$(stats < "$work/ratiolog")" "$plain"
    if [ "$1" != big ]; then
        printf '%-30s p99 qbhost %s us, nginx+log %s us, nginx %s\n' "" \
            "$(median < "$work/p99ours")" "$(median < "$work/p99nginxlog")" "$plainp99"
    fi
    printf '%-30s load %s%s\n' "" "$(stats < "$work/loads")" "${errs:+  qbhost errors:$errs}"
}

echo "qbhost $qbhost (pid $qbpid) and nginx ($nginx_workers workers) on cores $server_cpus;" \
    "wrk and curl on cores $client_cpus; $pairs pairs of $secs s; $(nproc) cores in all"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
wanted() { case " $loads " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
wanted c64 && threeway "4 KiB keep-alive -c64" small 64
wanted c256 && threeway "4 KiB keep-alive -c256" small 256
wanted many && threeway "$many distinct files by id -c64" many 64
wanted close && threeway "4 KiB new connection -c64" small 64 "Connection: close"
wanted big && threeway "1 GiB, $big_runs curls a sample" big
wanted stall || exit 0

# qbhost's own rate with and without the stalled clients, the order swapped every other pair.
: > "$work/ratio"
: > "$work/loads"
stall_run() {
    qb_stallers "$qbport" 16 "/svc/xpl/$qb_sid/files/$small_id" "/svc/xpl/$qb_sid/files/0" \
        "/svc/xpl/$qb_sid/files/$big_id" < /dev/null > "$work/stall.out" 2>&1 &
    stallpid=$!
    i=0
    while ! grep -q ready "$work/stall.out" && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    side_run ours small 64
    kill "$stallpid" 2> /dev/null || true
    wait "$stallpid" 2> /dev/null || true
    stallpid=
}
i=0
while [ $i -lt "$pairs" ]; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "$load" >> "$work/loads"
    if [ $((i % 2)) -eq 0 ]; then
        plain=$(side_run ours small 64)
        stalled=$(stall_run)
    else
        stalled=$(stall_run)
        plain=$(side_run ours small 64)
    fi
    echo "  stalled pair $((i + 1)) (load $load): with 48 stalled ${stalled%% *}  without ${plain%% *}" >&2
    echo "scale=4; ${stalled%% *} / ${plain%% *}" | bc >> "$work/ratio"
    i=$((i + 1))
done
printf '%-30s qbhost stalled/none %s\n' "16 stalled of each kind -c64" "$(stats < "$work/ratio")"
printf '%-30s load %s\n' "" "$(stats < "$work/loads")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
