#!/bin/sh
# The thumbnail road of the real qbhost (README command 1's build, started as scripts/run.sh
# starts it, through bench/qbhost_side.sh) against vipsthumbnail making the same two outputs: a
# folder of photos is shared and timed until every photo has its 160-pixel cropped thumbnail and
# its preview fitted into 1400 x 1400 (both derived files on disk); vipsthumbnail makes
# "--size 160x160 --smartcrop centre" and "--size 1400x1400" of the same photos through
# `xargs -P CORES`. Both run pinned to the same cores (taskset), the order swapped in each round,
# the load average recorded before each run; rates print as min/median/max over the rounds with
# the ratio (ours / vips: above 1 is faster) and the peak RSS (qbhost: VmHWM of the whole
# process, which includes its idle footprint; vips: the largest single worker). vipsthumbnail
# runs at the nice value of qbhost's media workers (VIPS_NICE), so that other load on those
# cores weighs on both sides alike; on idle cores the value changes nothing.
# Then the same for tiny JPEGs (below 1 KiB), the road's fixed cost per file.
# Usage: bench/thumbnail_vs_vips.sh [BUILD_DIR] [ROUNDS] [PHOTOS] [SMALL]
#   BUILD_DIR  default build/run (README command 1's RelWithDebInfo build, no sanitizers)
#   ROUNDS     pairs of runs, default 3
#   PHOTOS     4000 x 3000 photos, default 1000 (made once under /tmp/thumbbench.photos.N)
#   SMALL      tiny JPEGs, default 10000 (0: skip)
#   CORES      (environment) the cores both sides run on, default 0-3
#   TRACE      (environment) non-empty: qbhost's derived files and RSS at each poll
#   SMALL_PEER (environment) 0: the tiny JPEGs through qbhost alone (vipsthumbnail starts a
#              process per 25 of them and takes minutes); default 1
#   VIPS_NICE  (environment) vipsthumbnail's nice value, default 10
#   KEEP       (environment) a folder that receives qbhost's derived files of the last run
set -eu
build=${1:-build/run}
rounds=${2:-3}
nphotos=${3:-1000}
nsmall=${4:-10000}
cores=${CORES:-0-3}
qbhost="$build/shell/qbhost"
[ -x "$qbhost" ] || { echo "build $qbhost first (scripts/run.sh, or --target qbhost)"; exit 2; }
. "$(dirname "$0")/cores.sh"
bench_need_tools vipsthumbnail taskset curl openssl
/usr/bin/python3 -c 'import PIL' 2> /dev/null || { echo "missing python3-pil"; exit 2; }
ncores=$(taskset -c "$cores" nproc)

qb_root=$(cd "$(dirname "$0")/.." && pwd)
top=$(mktemp -d /tmp/thumbbench.XXXXXX)
work=
. "$qb_root/bench/qbhost_side.sh"
cleanup() {
    qb_stop
    rm -rf "$top"
}
trap cleanup EXIT INT TERM
server_pin="taskset -c $cores"

# Distinct pictures are few (noise is slow to make); the rest are copies, each its own file.
make_photos() {  # folder count
    [ -f "$1/.complete" ] && return 0
    mkdir -p "$1"
    /usr/bin/python3 - "$1" "$2" <<'PY'
import os, shutil, sys
from PIL import Image, ImageFilter
out, n = sys.argv[1], int(sys.argv[2])
distinct = min(n, 25)
w, h = 4000, 3000
for i in range(distinct):
    r = Image.linear_gradient('L').rotate(i * 7).resize((w, h))
    g = Image.radial_gradient('L').resize((w, h))
    b = Image.effect_noise((w, h), 30 + i).filter(ImageFilter.GaussianBlur(1))
    Image.merge('RGB', (r, g, b)).save('%s/photo%04d.jpg' % (out, i), 'JPEG', quality=90)
for i in range(distinct, n):
    shutil.copyfile('%s/photo%04d.jpg' % (out, i % distinct), '%s/photo%04d.jpg' % (out, i))
open(os.path.join(out, '.complete'), 'w').close()
PY
}
make_small() {  # folder count
    [ -f "$1/.complete" ] && return 0
    mkdir -p "$1"
    /usr/bin/python3 - "$1" "$2" <<'PY'
import io, os, sys
from PIL import Image
out, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    im = Image.new('RGB', (24, 16), ((i * 37) % 256, (i * 91) % 256, (i * 13) % 256))
    im.putpixel((i % 24, (i // 24) % 16), (255, 255, 255))
    buf = io.BytesIO()
    im.save(buf, 'JPEG', quality=75)
    assert len(buf.getvalue()) < 1024
    with open('%s/s%05d.jpg' % (out, i), 'wb') as f:
        f.write(buf.getvalue())
open(os.path.join(out, '.complete'), 'w').close()
PY
}

# One qbhost run over the folder: fresh state, share, wait for 2 x count derived files. Prints
# "ms peakKiB".
run_ours() {  # folder count
    rm -rf "$1/.xjdata"
    work="$top/qb.$$.$(date +%s%N)"
    mkdir -p "$work"
    qb_home="$work/home" qb_config="$work/home/.config" qb_data="$work/home/.local/share"
    qb_runtime="$work/xdgrun" qb_pipe="$work/xdgrun/quillbox/xxjktcore"
    qb_keyfile="$qb_config/quillbox/SOFTWARE/Quillbox/ktcore.key"
    qb_start "$qbhost" > /dev/null
    idle=$(awk '/^VmRSS/ { print $2 }' "/proc/$qbpid/status")
    start=$(date +%s%N)
    qb_share "$1" - > /dev/null
    want=$(($2 * 2))
    while :; do
        have=$(find "$1/.xjdata/tn" -type f \( -name '*TN-126' -o -name '*TN-640' \) 2> /dev/null | wc -l)
        [ -n "${TRACE:-}" ] && echo "  $have derived, RSS $(awk '/^VmRSS/ { print $2 }' "/proc/$qbpid/status") KiB" >&2
        [ "$have" -ge "$want" ] && break
        kill -0 "$qbpid" 2> /dev/null || { echo "qbhost ended" >&2; exit 1; }
        sleep 0.2
    done
    end=$(date +%s%N)
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$qbpid/status")
    qb_stop
    if [ -n "${KEEP:-}" ]; then  # the derived files, for a comparison of their quality
        mkdir -p "$KEEP"
        find "$1/.xjdata/tn" -type f \( -name '*TN-126' -o -name '*TN-640' \) -exec cp {} "$KEEP/" \;
    fi
    rm -rf "$work" "$1/.xjdata"
    echo "  qbhost RSS at start $((idle / 1024)) MiB" >&2
    echo "$(((end - start) / 1000000)) $hwm"
}

# One vipsthumbnail run: both outputs of every photo, `xargs -P` as many as the cores. Prints
# "ms peakKiB" (the largest worker).
run_vips() {  # folder count
    out="$top/vips"
    rm -rf "$out"
    mkdir -p "$out"
    cat > "$top/vips.sh" <<'SH'
#!/bin/sh
# One xargs batch: both outputs of each photo named.
out=$1
shift
vipsthumbnail --size 160x160 --smartcrop centre -o "$out/%s_tn.jpg" "$@" &&
    vipsthumbnail --size 1400x1400 -o "$out/%s_pv.jpg" "$@"
SH
    chmod +x "$top/vips.sh"
    (cd "$1" && ls | grep '\.jpg$' > "$top/vips.list")
    (cd "$1" && /usr/bin/python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
with open(sys.argv[1]) as names:
    subprocess.run(sys.argv[2:], check=True, stdin=names, stdout=subprocess.DEVNULL)
ms = (time.monotonic() - t) * 1000
print("%d %d" % (ms, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
' "$top/vips.list" nice -n "${VIPS_NICE:-10}" taskset -c "$cores" xargs -P "$ncores" -n 25 "$top/vips.sh" "$out")
    made=$(ls "$out" | wc -l)
    [ "$made" -eq $(($2 * 2)) ] || { echo "vips made $made of $(($2 * 2))" >&2; exit 1; }
    rm -rf "$out"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Rounds of both, order swapped each round; one row per side with min/median/max.
compare() {  # label folder count [sides]
    sides=${4:-ours vips}
    : > "$top/ours.txt"
    : > "$top/vips.txt"
    cat "$2"/*.jpg > /dev/null
    r=0
    while [ $r -lt "$rounds" ]; do
        order=$sides
        [ $((r % 2)) -eq 1 ] && order=$(echo "$sides" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
        for side in $order; do
            l=$(load)
            res=$(run_$side "$2" "$3")
            echo "  round $r $side: $res ms/KiB  (load $l)"
            echo "$res $l" >> "$top/$side.txt"
        done
        r=$((r + 1))
    done
    for side in $sides; do
        sort -n "$top/$side.txt" | awk -v n="$3" -v side="$side" -v label="$1" '
            { ms[NR] = $1; if ($2 > rss) rss = $2; l = l " " $3 }
            END {
                printf "%-6s %-5s %8.1f / %8.1f / %8.1f files/s (min/median/max)  peak RSS %6.1f MiB  load1:%s\n",
                    label, side, n * 1000 / ms[NR], n * 1000 / ms[int((NR + 1) / 2)],
                    n * 1000 / ms[1], rss / 1024, l }'
    done
    [ "$sides" = "ours vips" ] || return 0
    paste "$top/ours.txt" "$top/vips.txt" | awk '{ printf "%.3f\n", $6 / $1 }' | sort -n |
        awk -v label="$1" '{ r[NR] = $1 } END {
            printf "%-6s ratio (ours / vips) %.2f / %.2f / %.2f (min/median/max)\n",
                label, r[1], r[int((NR + 1) / 2)], r[NR] }'
}

photos=/tmp/thumbbench.photos.$nphotos
make_photos "$photos" "$nphotos"
echo "qbhost $qbhost on cores $cores ($ncores); $rounds rounds; $(nproc) CPUs, load $(load)"
compare photos "$photos" "$nphotos"
if [ "$nsmall" -gt 0 ]; then
    small=/tmp/thumbbench.small.$nsmall
    make_small "$small" "$nsmall"
    if [ "${SMALL_PEER:-1}" = 0 ]; then
        compare small "$small" "$nsmall" ours
    else
        compare small "$small" "$nsmall"
    fi
fi
