#!/bin/sh
# Runs qbhost headless against the cloud-service double on loopback and shares one folder.
#
#   scripts/run.sh [FOLDER]   set up what is missing, build qbhost (build/run), start the double
#                             and qbhost, share FOLDER (default: the Pictures folder) and print
#                             where its files can be fetched
#   scripts/run.sh --stop     stop qbhost and the double
#
# The double serves https with a test CA made here; qbhost trusts it through the certificates
# folder named by its settings (never by turning verification off). qbhost's settings are the
# per-user registry file ${XDG_CONFIG_HOME:-~/.config}/quillbox/SOFTWARE/Quillbox/ktcore.key;
# only the values this script needs are replaced there. Everything else it makes lives in
# build/run/demo.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build/run"
STATE="$BUILD/demo"
QBHOST="$BUILD/shell/qbhost"
CONFIG="${XDG_CONFIG_HOME:-$HOME/.config}"
case "$CONFIG" in /*) ;; *) CONFIG="$HOME/.config" ;; esac
KEYFILE="$CONFIG/quillbox/SOFTWARE/Quillbox/ktcore.key"
DATA="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$DATA" in /*) ;; *) DATA="$HOME/.local/share" ;; esac
# The engine's local pipe, where the runtime puts it.
case "${XDG_RUNTIME_DIR:-}" in
/*) PIPE="$XDG_RUNTIME_DIR/quillbox/xxjktcore" ;;
*) PIPE="$DATA/Quillbox/xxjktcore" ;;
esac

say() { echo "run: $*"; }
STARTED=""
fail() {
    echo "run: $*" >&2
    if [ -n "$STARTED" ]; then stop; fi
    exit 1
}

# Whether the engine answers its control RPC on the pipe.
pipe_answers() {
    [ -S "$PIPE" ] && curl -sf --max-time 5 --unix-socket "$PIPE" \
        http://x/svc/ktremote/json/getVersion >/dev/null 2>&1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

stop() {
    pid=$(cat "$STATE/qbhost.pid" 2>/dev/null || true)
    if [ -x "$QBHOST" ]; then
        "$QBHOST" --shutdown >/dev/null 2>&1 || true
    elif alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
    fi
    if alive "$pid"; then
        i=0
        while alive "$pid" && [ $i -lt 300 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        if alive "$pid"; then
            say "qbhost did not quit; sending SIGTERM"
            kill -TERM "$pid" 2>/dev/null || true
        fi
    fi
    cloud=$(cat "$STATE/cloud.pid" 2>/dev/null || true)
    # The double runs in a process group of its own: it and the process holding its input.
    if alive "$cloud"; then kill -TERM "-$cloud" 2>/dev/null || true; fi
    rm -f "$STATE/qbhost.pid" "$STATE/cloud.pid"
    say "stopped"
}

if [ "${1:-}" = "--stop" ]; then
    stop
    exit 0
fi

# The folder to share: the argument, else the user's Pictures folder.
FOLDER="${1:-}"
if [ -z "$FOLDER" ]; then
    FOLDER=$(xdg-user-dir PICTURES 2>/dev/null || true)
    if [ -z "$FOLDER" ] && [ -f "$CONFIG/user-dirs.dirs" ]; then
        FOLDER=$(sed -n 's/^XDG_PICTURES_DIR="\(.*\)"$/\1/p' "$CONFIG/user-dirs.dirs" | head -n1)
        case "$FOLDER" in '$HOME'*) FOLDER="$HOME${FOLDER#\$HOME}" ;; esac
    fi
    if [ -z "$FOLDER" ] || [ "$FOLDER" = "$HOME" ]; then FOLDER="$HOME/Pictures"; fi
    mkdir -p "$FOLDER"
fi
[ -d "$FOLDER" ] || fail "no such folder: $FOLDER"
FOLDER=$(cd "$FOLDER" && pwd -P)

./scripts/setup.sh
say "building qbhost in build/run"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=OFF \
    -DQB_CCACHE=ON >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target qbhost >/dev/null

# A previous run goes first: its double's port is about to change.
if [ -f "$STATE/qbhost.pid" ] || [ -f "$STATE/cloud.pid" ] || pipe_answers; then stop; fi
pipe_answers && fail "another qbhost serves $PIPE; stop it first (qbhost --shutdown)"

# The test CA, the double's server certificate and the certificates folder the engine trusts.
mkdir -p "$STATE/bin" "$STATE/etc/certs" "$STATE/signca"
if [ ! -f "$STATE/cloud.pem" ] ||
    ! openssl x509 -checkend 3600 -noout -in "$STATE/cloud.pem" >/dev/null 2>&1; then
    say "making the test CA"
    req() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@" 2>/dev/null; }
    req -x509 -days 30 -keyout "$STATE/ca.key" -out "$STATE/ca.pem" -subj "/CN=Quillbox Run CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    req -keyout "$STATE/cloud.key" -out "$STATE/cloud.csr" -subj "/CN=localhost"
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$STATE/cloud.ext"
    openssl x509 -req -days 30 -in "$STATE/cloud.csr" -CA "$STATE/ca.pem" -CAkey "$STATE/ca.key" \
        -CAcreateserial -out "$STATE/cloud.pem" -extfile "$STATE/cloud.ext" 2>/dev/null
    rm -f "$STATE/etc/certs/"*
    cp "$STATE/ca.pem" "$STATE/etc/certs/ca.pem"
    openssl rehash "$STATE/etc/certs" >/dev/null 2>&1
fi

# The cloud double; it ends when its standard input closes, so a sleeper holds that open.
echo '{"checkin": {"answer": {"period": "60000"}}}' >"$STATE/cloud-table.json"
: >"$STATE/cloud.out"
# Each program leads a session of its own and writes its own pid: that is its process group.
rm -f "$STATE/cloud.pid" "$STATE/qbhost.pid"
STARTED=1
setsid sh -c 'echo $$ >"$0"; sleep 2147483647 | exec python3 -u "$@"' "$STATE/cloud.pid" \
    "$ROOT/tests/fixtures/cloud/cloud.py" --table "$STATE/cloud-table.json" \
    --tls "$STATE/cloud.pem" "$STATE/cloud.key" --signing-ca "$STATE/signca" \
    >"$STATE/cloud.out" 2>&1 </dev/null &
i=0
while [ -z "$(head -n1 "$STATE/cloud.out")" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
CLOUDPORT=$(head -n1 "$STATE/cloud.out")
case "$CLOUDPORT" in '' | *[!0-9]*) fail "the cloud double did not start: $(cat "$STATE/cloud.out")" ;; esac
say "cloud double on https://localhost:$CLOUDPORT"

# qbhost's TCP port: the one it had, else 3528, else one the system has free.
port_free() { python3 -c "import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', int(sys.argv[1])))" "$1" 2>/dev/null; }
PORT=$(sed -n 's/^tcpport=//p' "$KEYFILE" 2>/dev/null | head -n1)
case "$PORT" in '' | 0 | *[!0-9]*) PORT=3528 ;; esac
if ! port_free "$PORT"; then
    PORT=3528
    port_free "$PORT" || PORT=$(python3 -c "import socket; s=socket.socket(); s.bind(('0.0.0.0', 0)); print(s.getsockname()[1])")
fi

# qbhost's settings: the values below replace their old lines; the others stay.
mkdir -p "$(dirname "$KEYFILE")"
chmod 700 "$CONFIG/quillbox" "$(dirname "$KEYFILE")" 2>/dev/null || true
python3 - "$KEYFILE" <<EOF
import os, sys
path = sys.argv[1]
values = {
    "installdir": "$STATE/bin",
    "datadir": "$DATA/Quillbox/data",
    "svcurl": "https://localhost:$CLOUDPORT/svc/api",
    "svcurlcrypto": "https://localhost:$CLOUDPORT/svc/xconnect",
    "xconnecturlsecure": "https://localhost:$CLOUDPORT/svc/xconnect",
    "tcpport": "$PORT",
}
def escape(text):
    return text.replace("\\\\", "\\\\\\\\").replace("\n", "\\\\n").replace("\r", "\\\\r")
lines = []
if os.path.exists(path):
    with open(path) as f:
        lines = [l for l in f.read().split("\n") if l and l.split("=", 1)[0] not in values]
lines += ["%s=%s" % (k, escape(v)) for k, v in values.items()]
tmp = path + ".run"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, path)
EOF

say "starting qbhost (log: $DATA/Quillbox/qbhost.log)"
setsid sh -c 'echo $$ >"$0"; exec "$1" --starthidden' "$STATE/qbhost.pid" "$QBHOST" \
    >"$STATE/qbhost.out" 2>&1 </dev/null &
i=0
while [ ! -s "$STATE/qbhost.pid" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
QBPID=$(cat "$STATE/qbhost.pid")
i=0
until pipe_answers; do
    alive "$QBPID" || fail "qbhost ended: $(tail -n 5 "$STATE/qbhost.out")"
    [ $i -lt 600 ] || fail "qbhost's pipe $PIPE does not answer"
    sleep 0.1
    i=$((i + 1))
done

# Share the folder through the control RPC; the engine takes it once it has its device id.
urlencode() { python3 -c "import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=''))" "$1"; }
NAME=$(basename "$FOLDER")
ADD="http://x/svc/ktremote/json/addService?name=$(urlencode "$NAME")&path=$(urlencode "$FOLDER")"
# The service id of the shared folder at $FOLDER in a control answer, if any.
service_id() {
    python3 -c '
import json, sys
folder = sys.argv[1]
def walk(v):
    if isinstance(v, dict):
        if "serviceid" in v and v.get("mountpoint") == folder:
            yield v["serviceid"]
        for x in v.values():
            yield from walk(x)
    elif isinstance(v, list):
        for x in v:
            yield from walk(x)
try:
    print(next(walk(json.load(sys.stdin))))
except Exception:
    pass
' "$FOLDER"
}
ID=""
i=0
while [ -z "$ID" ]; do
    ID=$(curl -s --max-time 30 --unix-socket "$PIPE" "$ADD" | service_id)
    # Shared by an earlier run: the engine restored it at its start.
    [ -n "$ID" ] || ID=$(curl -s --max-time 30 --unix-socket "$PIPE" \
        http://x/svc/ktremote/json/listServices | service_id)
    [ -n "$ID" ] && break
    alive "$QBPID" || fail "qbhost ended: $(tail -n 5 "$STATE/qbhost.out")"
    [ $i -lt 120 ] || fail "the engine did not share $FOLDER (see $DATA/Quillbox/qbhost.log)"
    sleep 0.5
    i=$((i + 1))
done

BASE="http://127.0.0.1:$PORT/svc/xpl/$ID"
cat <<EOF

qbhost runs (pid $QBPID) and shares $FOLDER as "$NAME".

  List the folder's files:   curl '$BASE/api/json/listFiles?parentid=0'
  Download one by its id:    curl -o NAME '$BASE/files/<fileid>'
  Upload a file:             curl -T FILE '$BASE/files/0/FILE'

Stop:  scripts/run.sh --stop     (or: $QBHOST --shutdown)
EOF
