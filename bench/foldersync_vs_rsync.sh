#!/bin/sh
# A second folder sync over an unchanged tree against rsync -a --dry-run over the same tree and a
# copy of it, side by side in one run.
# The sync runs as a user's does: inside the real qbhost (started as scripts/run.sh starts it,
# bench/qbhost_side.sh), made through its "/svc/api/json/featureCommand" ("foldersync"
# createFolderSync), from one shared folder (a copy of the tree) into a second shared folder of
# the same qbhost, which the cloud-service double lists as one of the owner's services. The first
# sync copies the tree, untimed. Each timed sync is the sync paused and enabled again
# (updateFolderSync isenabled 0, then 1): from the command that enables it until listFolderSyncs
# answers its state "3" (finished). A sync that changed anything in the destination fails the
# bench.
# The tree is made once into TREES (the same tree as bench/qbmirror_vs_peers.sh's unchanged row)
# and kept. qbhost runs on SERVER_CPUS (the sync's walk and the destination's file API both run
# in it); rsync on CLIENT_CPUS. Each pair records the load average before it and swaps which side
# goes first; BENCH_LOCK (a file for flock) is taken for the pairs only. Prints every pair's
# seconds, then the min/median/max seconds of each side and of the ratio ours/theirs (time: lower
# is better for us; the goal is at most 1.0).
# Needs: qbhost of a Release build (cmake -DCMAKE_BUILD_TYPE=Release, target qbhost), curl, rsync,
# python3, openssl, taskset and flock.
# With AFTER_BUILD, a second build's qbhost then takes over the same state (both shares, the sync
# and its file map) and its pairs are measured the same way: a before and after over one setup,
# without a second first sync. Each build gets one untimed second sync before its pairs. With
# AFTER_READY (a file name) as well, the switch waits until that file exists, so that the second
# build may be finished while the first sync and the first build's pairs run.
# Usage: bench/foldersync_vs_rsync.sh [BUILD_DIR] [PAIRS] [UNCHANGED]
# Environment: SERVER_CPUS, CLIENT_CPUS, SETUP_CPUS (taskset lists; by default the server gets the
# first half of the cores, the client the rest, the setup all), TREES (default
# /tmp/qbmirrorbench-trees), BENCH_LOCK (held for one build's pairs at a time), AFTER_BUILD,
# AFTER_READY, POLL (seconds between two polls of the sync's state during a timed sync; default
# 0.01: the polls then take little of the CPU the sync runs on, and the figure can overstate the
# sync by up to one pause and one poll).
set -eu
build=${1:-build/bench}
pairs=${2:-3}
unchanged=${3:-50000}
poll=${POLL:-0.01}
trees=${TREES:-/tmp/qbmirrorbench-trees}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (target qbhost)"; exit 2; }
after=${AFTER_BUILD:+$AFTER_BUILD/shell/qbhost}
[ -z "$after" ] || [ -x "$after" ] || { echo "build $after first (target qbhost)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools curl rsync python3 openssl taskset flock

ncpu=$(nproc)
half=$((ncpu / 2))
[ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
setup_pin="taskset -c ${SETUP_CPUS:-0-$((ncpu - 1))}"
# qbhost starts on the setup cores and moves to the server cores when the measuring begins.
server_pin=$setup_pin

qb_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qbfoldersyncbench.XXXXXX)
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    qb_stop
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

tree="$trees/unchanged-$unchanged"
if [ ! -e "$tree.done" ]; then
    echo "making $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    qb_make_unchanged "$tree" "$unchanged"
    touch "$tree.done"
fi

echo "copying the tree into the source share and for rsync (untimed)"
mkdir -p "$work/dst"
# Linked, not copied: the sync only reads the files, and the catalogue writes only its own folder.
$setup_pin cp -al "$tree" "$work/src"
$setup_pin rsync -a "$tree/" "$work/rsynccopy/"

qb_start "$qbhost"
qb_share "$work/dst" 0
dst_sid=$qb_sid
# A catalogue past 16,384 files answers no total: no wait for its scan here; the first sync,
# minutes long, leaves it time to end before the measuring.
qb_share "$work/src" -
src_sid=$qb_sid
api="http://127.0.0.1:$qbport/svc/api/json"
device=$(qb_rpc /svc/ktremote/json/getStatus |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["deviceid"])')

# The owner's account lists the destination share; the sync runs with the owner's credential,
# which qbhost asks for as it starts: it is started again once the double knows both.
curl -sf --cacert "$qb_state/ca.pem" -X POST "https://localhost:$cloudport/__control/services" \
    -d '{"ownertoken": "owner-token-bench", "services": [{"deviceid": "'"$device"'",
        "serviceid": "'"$dst_sid"'", "type": "xxj:plugfs", "name": "dst", "online": "1",
        "version": "4.5.5.26", "space": "1073741824/10737418240",
        "apiurl": "http://127.0.0.1:'"$qbport"'/svc/xpl/'"$dst_sid"'/api",
        "fileurl": "http://127.0.0.1:'"$qbport"'/svc/xpl/'"$dst_sid"'/files"}]}' > /dev/null
qb_stop_qbhost
qb_launch "$qbhost"

fsync_call() {  # command arguments: one folder-sync command, its answer on standard output
    $client_pin curl -sf "$api/featureCommand?valtoken=v&deviceid=$device&serviceid=$src_sid&feature=foldersync&command=$1$2"
}
field() {  # key: the value of key in the sync's record of listFolderSyncs
    fsync_call listFolderSyncs "&serviceid=$src_sid" | python3 -c '
import json, sys
for s in json.load(sys.stdin).get("foldersyncs", []):
    if isinstance(s, dict) and s.get("syncid") == sys.argv[1]:
        print(s.get(sys.argv[2], ""))' "$syncid" "$1"
}
# The sync's state as listFolderSyncs answers it ("3": finished), without a python start per call.
state() {
    fsync_call listFolderSyncs "&serviceid=$src_sid" | tr '{}' '\n\n' | grep -F "\"$syncid\"" |
        sed -n 's/.*"state" *: *"\([0-9]*\)".*/\1/p'
}
# Files and folders of the destination changed since the stamp was made.
changed() { find "$work/dst" -path "$work/dst/.xj*" -prune -o -cnewer "$work/stamp" -print | head -n 3; }

# The feature answers once the engine has registered the device and made the share's features.
i=0
syncid=""
while [ -z "$syncid" ]; do
    [ $i -lt 600 ] || { echo "createFolderSync answered no sync id: $made"; exit 1; }
    [ $i -eq 0 ] || sleep 0.1
    made=$(fsync_call createFolderSync \
        "&srcfileid=0&dstdeviceid=$device&dstserviceid=$dst_sid&dstfileid=0" || true)
    syncid=$(echo "$made" | sed -n 's/.*"syncid" *: *"\([^"]*\)".*/\1/p')
    i=$((i + 1))
done
echo "first sync $syncid (untimed)"
i=0
until [ "$(state)" = 3 ]; do
    [ $i -lt 36000 ] || { echo "the first sync did not end (state $(state))"; exit 1; }
    sleep 0.1
    i=$((i + 1))
done
copied=$(find "$work/dst" -name 'f*.bin' | wc -l)
echo "first sync done: $copied files in the destination, progress $(field progress)"
[ "$copied" -eq "$unchanged" ] || { echo "the first sync copied $copied of $unchanged files"; exit 1; }

seconds() {  # command...: runs it (its output dropped), prints its wall time in seconds
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    python3 -c "print('%.3f' % ($t1 - $t0))"
}
# One second sync: paused (untimed), then enabled again and timed until listFolderSyncs answers
# its state "3" (finished). The enable and the polls come from one python process on the client's
# cores over one kept connection: no process is started per poll, and none runs on the cores the
# sync runs on.
ours() {
    fsync_call updateFolderSync "&syncid=$syncid&isenabled=0" > /dev/null
    touch "$work/stamp"
    sleep 0.05  # past the stamp's clock tick: whatever changes later is newer
    $client_pin python3 - "$api" "$device" "$src_sid" "$syncid" "$poll" <<'PY' || exit 1
import http.client, json, sys, time, urllib.parse
api, device, sid, syncid, poll = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
url = urllib.parse.urlsplit(api)
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
base = "%s/featureCommand?valtoken=v&deviceid=%s&serviceid=%s&feature=foldersync&command=" % (
    url.path, device, sid)
def call(command):
    conn.request("GET", base + command)
    answer = conn.getresponse()
    body = answer.read()
    if answer.status != 200:
        sys.exit("%s answered HTTP %d" % (command.split("&")[0], answer.status))
    return body
def state():
    for s in json.loads(call("listFolderSyncs&serviceid=" + sid)).get("foldersyncs", []):
        if isinstance(s, dict) and s.get("syncid") == syncid:
            return s.get("state")
    return None
t0 = time.monotonic()
call("updateFolderSync&syncid=%s&isenabled=1" % syncid)
deadline = t0 + 1200
while state() != "3":
    if time.monotonic() > deadline:
        sys.exit("the sync did not end (state %s)" % state())
    time.sleep(poll)
print("%.3f" % (time.monotonic() - t0))
PY
    [ -z "$(changed)" ] || { echo "a second sync changed: $(changed)" >&2; exit 1; }
}
theirs() { seconds $client_pin rsync -a --dry-run "$tree/" "$work/rsynccopy/"; }

# The pairs of the qbhost running now, under the lock; then its summary line.
measure() {  # label
    o=$(ours)
    echo "$1: one second sync ${o}s (untimed)"
    if [ -n "${BENCH_LOCK:-}" ]; then
        exec 9>> "$BENCH_LOCK"
        echo "waiting for $BENCH_LOCK"
        flock 9
    fi
    for task in /proc/"$qbpid"/task/*; do
        taskset -p -c "$server_cpus" "${task##*/}" > /dev/null
    done
    echo "measuring $1 from $(date -u +%H:%M:%S) (load $(cut -d' ' -f1-3 /proc/loadavg))"
    : > "$work/results"
    p=1
    while [ "$p" -le "$pairs" ]; do
        load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
        if [ $((p % 2)) -eq 1 ]; then
            o=$(ours)
            t=$(theirs)
        else
            t=$(theirs)
            o=$(ours)
        fi
        echo "unchanged pair $p: folder sync ${o}s rsync ${t}s (load $load_avg)"
        echo "$o $t $load_avg" >> "$work/results"
        p=$((p + 1))
    done
    echo "measured until $(date -u +%H:%M:%S) (load $(cut -d' ' -f1-3 /proc/loadavg))"
    if [ -n "${BENCH_LOCK:-}" ]; then
        flock -u 9
        exec 9>&-
    fi
    echo "last sync: state $(field state), progress $(field progress)"
    python3 - "$work/results" "$1" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
ours = [float(r[0]) for r in rows]
theirs = [float(r[1]) for r in rows]
ratio = [o / t for o, t in zip(ours, theirs) if t > 0]
loads = [float(r[2]) for r in rows]
def mmm(values):
    return "%.3f/%.3f/%.3f" % (min(values), statistics.median(values), max(values))
print("%s: second sync, unchanged tree vs rsync -a --dry-run: folder sync s %s  rsync s %s  "
      "ours/theirs %s  load %.1f-%.1f (min/median/max)"
      % (sys.argv[2], mmm(ours), mmm(theirs), mmm(ratio), min(loads), max(loads)))
PY
}

measure "$qbhost"
[ -n "$after" ] || exit 0
if [ -n "${AFTER_READY:-}" ]; then
    echo "waiting for $AFTER_READY"
    until [ -e "$AFTER_READY" ]; do sleep 5; done
fi
echo "restarting with $after"
qb_stop_qbhost
qb_launch "$after"
# The restarted engine loads the sync (and may run it) before it answers it finished.
i=0
until [ "$(state)" = 3 ]; do
    [ $i -lt 36000 ] || { echo "the sync did not settle after the restart (state $(state))"; exit 1; }
    sleep 0.1
    i=$((i + 1))
done
measure "$after"
