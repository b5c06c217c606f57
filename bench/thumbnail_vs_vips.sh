#!/bin/sh
# 160-pixel thumbnails of the same 12-megapixel photos, side by side on one core (taskset -c 0):
# the engine's typed open of kind 2 (thumbnail_bench) versus `vipsthumbnail --size 160`. Each runs
# as one worker over all photos; its peak RSS is the worker's maximum resident set. Prints both
# rates and the ratio (ours / vips: above 1 is faster).
# Usage: bench/thumbnail_vs_vips.sh BUILD_DIR [PHOTO_DIR]
#   BUILD_DIR: a build configured with -DQB_BENCH=ON (no sanitizers), where thumbnail_bench is.
#   PHOTO_DIR: defaults to 50 generated 4000 x 3000 JPEG photos (kept in /tmp/thumbbench.photos).
set -eu
BUILD=${1:?usage: $0 BUILD_DIR [PHOTO_DIR]}
TOOL=$(find "$BUILD" -name thumbnail_bench -type f | head -n 1)
[ -x "$TOOL" ] || { echo "thumbnail_bench not built in $BUILD (-DQB_BENCH=ON)"; exit 1; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing (libvips-tools)"; exit 1; }
PHOTOS=${2:-/tmp/thumbbench.photos}
if [ ! -d "$PHOTOS" ]; then
    mkdir -p "$PHOTOS"
    /usr/bin/python3 - "$PHOTOS" <<'PY'
import sys
from PIL import Image, ImageFilter
for i in range(50):
    w, h = 4000, 3000
    r = Image.linear_gradient('L').rotate(i * 7).resize((w, h))
    g = Image.radial_gradient('L').resize((w, h))
    b = Image.effect_noise((w, h), 30 + i).filter(ImageFilter.GaussianBlur(1))
    Image.merge('RGB', (r, g, b)).save('%s/photo%02d.jpg' % (sys.argv[1], i), 'JPEG', quality=90)
PY
fi
OUT=$(mktemp -d /tmp/thumbbench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
mkdir -p "$OUT/ours" "$OUT/vips"
# One worker's wall time (ms) and peak RSS (KiB), pinned to core 0.
measure() {
    /usr/bin/python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
ms = (time.monotonic() - t) * 1000
print("%d %d" % (ms, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
' taskset -c 0 "$@"
}
set -- "$PHOTOS"/*.jpg
N=$#
# Warm the page cache so both read the photos from memory.
cat "$@" > /dev/null
OURS=$(measure "$TOOL" "$OUT/ours" "$@")
VIPS=$(measure vipsthumbnail --size 160 -o "$OUT/vips/%s_tn.jpg" "$@")
echo "$N photos; $OURS; $VIPS" | awk -v n="$N" '{
    split($0, p, "; "); split(p[2], a, " "); split(p[3], b, " ");
    printf "ours:  %6.1f thumbnails/s  peak RSS %6.1f MiB\n", n * 1000 / a[1], a[2] / 1024;
    printf "vips:  %6.1f thumbnails/s  peak RSS %6.1f MiB\n", n * 1000 / b[1], b[2] / 1024;
    printf "ratio (ours / vips): %.2fx\n", b[1] / a[1];
}'
