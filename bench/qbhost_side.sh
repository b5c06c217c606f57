# Shared by the benchmarks of the real qbhost (sourced, not run): qbhost started as
# scripts/run.sh starts it (the same settings, the cloud-service double of tests/fixtures/cloud on
# loopback over https with a test CA), but with a home and XDG folders of its own under $work, so
# that a user's qbhost and settings stay untouched; a folder shared through the control RPC on
# its local pipe; the ids of the catalogue's files; a wait for its background queue to empty; the
# load generators that stall connections.
# The sourcing script sets `work` (a fresh folder) and may set `server_pin` (a taskset prefix).

qb_home="$work/home"
qb_config="$qb_home/.config"
qb_data="$qb_home/.local/share"
qb_runtime="$work/xdgrun"
qb_pipe="$qb_runtime/quillbox/xxjktcore"
qb_keyfile="$qb_config/quillbox/SOFTWARE/Quillbox/ktcore.key"

qb_rpc() {  # path-and-query: a call on the local pipe, its answer on standard output
    curl -sf --max-time 30 --unix-socket "$qb_pipe" "http://x$1"
}

# A TCP port nobody listens on.
qb_free_port() {
    python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}

# The test CA, the double's certificate, the double, the settings and qbhost itself; sets qbpid,
# qbport and cloudpid. qbhost runs on the cores of `server_pin`.
qb_start() {  # qbhost-binary
    qb_state="$work/qbstate"
    mkdir -p "$qb_config" "$qb_data" "$qb_state/bin" "$qb_state/etc/certs" "$qb_state/signca"
    # The install folder the engine is given holds its helper programs, built beside qbhost.
    for program in ffmpeg ffmpeg.exe vuzo_ruvar.exe dcraw.exe qbvseg qbmirror; do
        if [ -e "$(dirname "$1")/$program" ]; then
            ln -sfn "$(cd "$(dirname "$1")" && pwd)/$program" "$qb_state/bin/$program"
        fi
    done
    mkdir -m 700 -p "$qb_runtime"
    req() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@" 2>/dev/null; }
    req -x509 -days 2 -keyout "$qb_state/ca.key" -out "$qb_state/ca.pem" -subj "/CN=Bench CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    req -keyout "$qb_state/cloud.key" -out "$qb_state/cloud.csr" -subj "/CN=localhost"
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$qb_state/cloud.ext"
    openssl x509 -req -days 2 -in "$qb_state/cloud.csr" -CA "$qb_state/ca.pem" \
        -CAkey "$qb_state/ca.key" -CAcreateserial -out "$qb_state/cloud.pem" \
        -extfile "$qb_state/cloud.ext" 2>/dev/null
    cp "$qb_state/ca.pem" "$qb_state/etc/certs/ca.pem"
    openssl rehash "$qb_state/etc/certs" > /dev/null 2>&1

    # The double ends when its standard input ends: a sleeper in its process group holds it.
    echo '{"checkin": {"answer": {"period": "60000"}}}' > "$qb_state/cloud-table.json"
    setsid sh -c 'echo $$ > "$0"; sleep 2147483647 | exec python3 -u "$@"' "$qb_state/cloud.pid" \
        "$qb_root/tests/fixtures/cloud/cloud.py" --table "$qb_state/cloud-table.json" \
        --tls "$qb_state/cloud.pem" "$qb_state/cloud.key" --signing-ca "$qb_state/signca" \
        > "$qb_state/cloud.out" 2>&1 < /dev/null &
    # Up to 30 s: on a machine loaded by other work, python's start alone may take seconds.
    i=0
    while [ -z "$(head -n 1 "$qb_state/cloud.out")" ] && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    cloudpid=$(cat "$qb_state/cloud.pid")
    cloudport=$(head -n 1 "$qb_state/cloud.out")
    case "$cloudport" in '' | *[!0-9]*) echo "the cloud double did not start"; return 1 ;; esac

    qbport=$(qb_free_port)
    mkdir -p "$(dirname "$qb_keyfile")"
    {
        echo "installdir=$qb_state/bin"
        echo "datadir=$qb_data/Quillbox/data"
        echo "svcurl=https://localhost:$cloudport/svc/api"
        echo "svcurlcrypto=https://localhost:$cloudport/svc/xconnect"
        echo "xconnecturlsecure=https://localhost:$cloudport/svc/xconnect"
        echo "tcpport=$qbport"
    } > "$qb_keyfile"
    chmod 600 "$qb_keyfile"

    qb_launch "$1"
}

# Starts qbhost alone with the settings qb_start wrote, and waits until its pipe answers; sets
# qbpid. After qb_stop_qbhost it starts the same qbhost again, its shares kept and the double
# as it is.
qb_launch() {  # qbhost-binary
    # env and taskset exec qbhost: $! is qbhost's own pid.
    env HOME="$qb_home" XDG_CONFIG_HOME="$qb_config" XDG_DATA_HOME="$qb_data" \
        XDG_RUNTIME_DIR="$qb_runtime" ${server_pin:-} "$1" --starthidden \
        >> "$qb_state/qbhost.out" 2>&1 < /dev/null &
    qbpid=$!
    i=0
    until qb_rpc /svc/ktremote/json/getVersion > /dev/null 2>&1; do
        kill -0 "$qbpid" 2> /dev/null || { echo "qbhost ended: $(tail -n 5 "$qb_state/qbhost.out")"; return 1; }
        [ $i -lt 600 ] || { echo "qbhost's pipe does not answer"; return 1; }
        sleep 0.1
        i=$((i + 1))
    done
}

qb_stop() {
    qb_stop_qbhost
    [ -n "${cloudpid:-}" ] && kill -TERM "-$cloudpid" 2> /dev/null || true
    cloudpid=
}

# Stops qbhost alone (SIGTERM, SIGKILL after 30 s).
qb_stop_qbhost() {
    if [ -n "${qbpid:-}" ]; then
        kill -TERM "$qbpid" 2> /dev/null || true
        i=0
        while kill -0 "$qbpid" 2> /dev/null && [ $i -lt 300 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -KILL "$qbpid" 2> /dev/null || true
        qbpid=
    fi
}

# Shares the folder and waits until its catalogue holds the number of files given ("-": no wait);
# sets qbbase (".../svc/xpl/<id>").
qb_share() {  # folder files
    name=$(basename "$1")
    qb_sid=""
    i=0
    while [ -z "$qb_sid" ]; do
        qb_rpc "/svc/ktremote/json/addService?name=$name&path=$1" > /dev/null 2>&1 || true
        # An answer that is not there yet (empty) is asked again.
        qb_sid=$(qb_rpc /svc/ktremote/json/listServices 2> /dev/null | python3 -c '
import json, sys
for s in json.load(sys.stdin).get("services", []):
    if isinstance(s, dict) and s.get("mountpoint") == sys.argv[1]:
        print(s["serviceid"])' "$1" 2> /dev/null || true)
        [ $i -lt 120 ] || { echo "qbhost did not share $1"; return 1; }
        [ -n "$qb_sid" ] || sleep 0.5
        i=$((i + 1))
    done
    qbbase="http://127.0.0.1:$qbport/svc/xpl/$qb_sid"
    [ "$2" = - ] && return 0
    i=0
    while [ "$(qb_count)" != "$2" ]; do
        [ $i -lt 1200 ] || { echo "the catalogue holds $(qb_count) files, not $2"; return 1; }
        sleep 0.5
        i=$((i + 1))
    done
}
qb_count() {
    curl -sf -G "$qbbase/api/json/searchFiles" --data-urlencode 'searchcrit=type = "0"' \
        --data-urlencode maxcount=0 2> /dev/null |
        python3 -c 'import json, sys; print(json.load(sys.stdin).get("totalcount", ""))' 2> /dev/null
}
# Waits until qbhost's background queue (the catalogue's media work and its deletes) has been
# empty, nothing waiting and nothing running, for three polls in a row, one a second (at most 30
# minutes); says how long that took.
qb_wait_idle() {
    waited=0
    empty=0
    while [ "$empty" -lt 3 ]; do
        [ "$waited" -lt 1800 ] || { echo "qbhost's background queue did not empty"; exit 1; }
        if curl -sf --max-time 30 "http://127.0.0.1:$qbport/svc/api/json/featureCommand?valtoken=-&deviceid=-&feature=xcode2&command=listQueue" |
            python3 -c '
import json, sys
try:
    answer = json.load(sys.stdin)
except ValueError:  # not answering yet
    sys.exit(1)
current = answer.get("currtask") or {}
sys.exit(0 if str(answer.get("pendingtasks")) == "0" and not current else 1)'; then
            empty=$((empty + 1))
        else
            empty=0
        fi
        sleep 1
        waited=$((waited + 1))
    done
    echo "  qbhost's background queue was empty after ${waited}s"
}
qb_fileid() {  # path in the share
    curl -sf -G "$qbbase/api/json/getFile" --data-urlencode "filename=$1" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["file"]["fileid"])'
}
# The ids of the files of a folder of the share, one line each, through the listing's pages.
qb_listids() {  # folder-id
    python3 - "$qbbase/api/json/listFiles" "$1" <<'PY'
import json, sys, urllib.request
url, parent = sys.argv[1:3]
page = 0
while True:
    with urllib.request.urlopen("%s?parentid=%s&maxcount=1000&pageoffset=%d" % (url, parent, page)) as r:
        files = json.load(r).get("files", [])
    for f in files:
        if str(f.get("type")) == "0":
            print(f["fileid"])
    if len(files) < 1000:
        break
    page += 1
PY
}

# The unchanged tree of the second-run benchmarks: nnn files of 64 random bytes in folders of
# 1,000 ("d000/f00000.bin" ...), under $1.
qb_make_unchanged() {  # folder count
    python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(64))
PY
}

# The nnn distinct 4 KiB files of the by-id shape, under $1/many.
qb_make_many() {  # folder count
    python3 - "$1/many" "$2" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
os.chmod(folder, 0o755)
for i in range(count):
    path = os.path.join(folder, "f%05d.bin" % i)
    with open(path, "wb") as f:
        f.write(os.urandom(4096))
    os.chmod(path, 0o644)
PY
}

# Connections that stall a server, held until standard input ends: n of each kind (a head that
# never ends, a body announced and never sent, a download never read). One the server closes is
# opened again, so that n of each stay present. Prints "ready" once all are open.
qb_stallers() {  # port n head-path upload-path download-path
    python3 -u - "$@" <<'PY'
import select, socket, sys, threading, time
port, n, head_path, upload_path, download_path = sys.argv[1:6]
n = int(n)

def start(kind, i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", int(port)))
    if kind == "head":
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n" % head_path.encode())
    elif kind == "body":
        s.sendall(b"PUT %s/stall%d.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"
                  % (upload_path.encode(), i))
    else:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % download_path.encode())
    return s

conns = {}
for kind in ("head", "body", "download"):
    for i in range(n):
        conns[(kind, i)] = start(kind, i)
print("ready", flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), sys.exit(0)), daemon=True).start()
poller = select.poll()
while threading.active_count() > 1:
    time.sleep(1)
    for key, s in list(conns.items()):
        # Slow heads and bodies dribble a byte a second; downloads are never read.
        try:
            if key[0] == "head":
                s.send(b"X")
            elif key[0] == "body":
                s.send(b"x")
            poller.register(s, select.POLLRDHUP)
            gone = any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                       for _, ev in poller.poll(0))
            poller.unregister(s)
        except OSError:
            gone = True
        if gone:
            s.close()
            try:
                conns[key] = start(*key)
            except OSError:
                pass
PY
}

# `count` pairs of runs of the given functions one after the other: in the order given in odd
# pairs and reversed in even ones, so that neither server always runs first; each pair opens with
# the load average and ends with `report` (which prints the pair's figures).
qb_pairs() {  # count report runner...
    qp_count=$1 qp_report=$2
    shift 2
    qp_reversed=""
    for qp_runner in "$@"; do qp_reversed="$qp_runner $qp_reversed"; done
    qp_pair=1
    while [ "$qp_pair" -le "$qp_count" ]; do
        echo "pair $qp_pair, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
        if [ $((qp_pair % 2)) -eq 1 ]; then qp_order="$*"; else qp_order=$qp_reversed; fi
        for qp_runner in $qp_order; do "$qp_runner"; done
        "$qp_report"
        qp_pair=$((qp_pair + 1))
    done
}
