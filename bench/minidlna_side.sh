# Shared by the benchmarks that run beside minidlna (sourced, not run): minidlna over one media
# folder with a database of its own under $work, started afresh and waited for until its scan
# has ended. The sourcing script sets `work` and may set `server_pin` (a taskset prefix).

# Starts minidlna over the folder ("P," pictures) on a free port; sets dlnapid and dlnaport once
# its scan has ended (at most 300 s).
dlna_start() {  # media-folder
    dlnaport=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
    rm -rf "$work/minidlna"
    mkdir "$work/minidlna"
    cat > "$work/minidlna.conf" << CONF
media_dir=P,$1
db_dir=$work/minidlna
log_dir=$work/minidlna
inotify=no
port=$dlnaport
friendly_name=qbbench
CONF
    ${server_pin:-} minidlnad -f "$work/minidlna.conf" -P "$work/minidlna.pid" -R -S \
        > "$work/minidlna.out" 2>&1 &
    dlnapid=$!
    i=0
    until grep -q "Scanning .* finished" "$work/minidlna.out" "$work/minidlna/minidlna.log" \
        2> /dev/null; do
        [ $i -lt 3000 ] || { echo "minidlna did not finish its scan"; exit 1; }
        sleep 0.1
        i=$((i + 1))
    done
}
dlna_stop() {
    [ -n "${dlnapid:-}" ] && kill "$dlnapid" 2> /dev/null || true
    [ -n "${dlnapid:-}" ] && wait "$dlnapid" 2> /dev/null || true
    dlnapid=
}

# `count` copies of one small picture (64x48, "p00000.jpg" ...) in the folder.
dlna_make_pictures() {  # folder count
    mkdir -p "$1"
    convert -size 64x48 xc:steelblue "$work/one.jpg"
    # One process for all the copies: a cp each takes minutes on a busy machine.
    python3 - "$work/one.jpg" "$1" "$2" << 'PY'
import shutil, sys
for i in range(int(sys.argv[3])):
    shutil.copyfile(sys.argv[1], "%s/p%05d.jpg" % (sys.argv[2], i))
PY
}
