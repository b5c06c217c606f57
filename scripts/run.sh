#!/bin/sh
# Runs qbhost headless against the cloud-service double on loopback and shares folders.
#
#   scripts/run.sh [FOLDER]        set up what is missing, build qbhost (build/run), start the
#                                  double and qbhost, share FOLDER (default: the Pictures folder)
#                                  and list every shared folder with the URL of its files
#   scripts/run.sh --list          list the shared folders of the running qbhost
#   scripts/run.sh --url FOLDER    print the URL under which FOLDER's files are served
#   scripts/run.sh --remove FOLDER stop sharing FOLDER (or the share of that id)
#   scripts/run.sh --stop          stop qbhost and the double
#
# The double's heartbeat peer answers the engine's pings, so that the engine comes online.
# The double serves https with a test CA made here; qbhost trusts it through the certificates
# folder named by its settings (never by turning verification off). qbhost's settings are the
# per-user registry file ${XDG_CONFIG_HOME:-~/.config}/quillbox/SOFTWARE/Quillbox/ktcore.key;
# only the values this script needs are replaced there. Everything else it makes lives in
# build/run/demo. Shares are listed, added and removed through qbhost's control RPC on its
# local pipe (ktremote calls it), never by editing its settings.
set -eu
# Folders on the command line are relative to where the user stands, not to the tree.
CALLER_DIR=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build/run"
STATE="$BUILD/demo"
QBHOST="$BUILD/shell/qbhost"
KTREMOTE="$BUILD/client/ktcore/ktremote"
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
DEFAULT_PORT=3528
# CPU minutes of a first build of qbhost (RelWithDebInfo, g++ 12, without ccache hits), and the
# minute or so that its links and slowest files take whatever the number of jobs.
FIRST_BUILD_CPU_MINUTES=12

say() { echo "run: $*"; }
usage() {
    cat <<'EOF'
usage: scripts/run.sh [FOLDER]        build and start qbhost against the local cloud double and
                                      share FOLDER (default: your Pictures folder)
       scripts/run.sh --list          list the shared folders of the running qbhost
       scripts/run.sh --url FOLDER    print the URL under which FOLDER's files are served
       scripts/run.sh --remove FOLDER stop sharing FOLDER (or the share of that id)
       scripts/run.sh --stop          stop qbhost and the double
EOF
}
STARTED=""
fail() {
    echo "run: $*" >&2
    if [ -n "$STARTED" ]; then stop; fi
    exit 1
}

# Whether the engine answers its control RPC on the pipe (ktremote exits 1 on a failed call).
pipe_answers() {
    [ -S "$PIPE" ] && [ -x "$KTREMOTE" ] && "$KTREMOTE" method=getVersion >/dev/null 2>&1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# An absolute path for a folder named on the command line; an existing one without symbolic
# links, as the engine records it.
absolute() {
    case "$1" in /*) dir="$1" ;; *) dir="$CALLER_DIR/$1" ;; esac
    if [ -d "$dir" ]; then (cd "$dir" && pwd -P); else echo "$dir"; fi
}

# The TCP port qbhost was given (its settings), for the URLs.
tcp_port() {
    port=$(sed -n 's/^tcpport=//p' "$KEYFILE" 2>/dev/null | head -n1)
    case "$port" in '' | *[!0-9]*) echo "$DEFAULT_PORT" ;; *) echo "$port" ;; esac
}

# Talks to the running engine over its pipe: the control RPC for the shares, each share's file
# API for the number of files its catalogue holds; the scans' progress comes from qbhost's log.
#   shares list           every share: id, name, folder, state, files and its listing URL
#   shares url FOLDER     the base URL of FOLDER's share
#   shares id FOLDER      the id of FOLDER's share (FOLDER may be the id itself)
#   shares saved          the folders of the saved shares that no longer exist (settings only)
shares() {
    python3 - "$PIPE" "$(tcp_port)" "$KEYFILE" "$DATA/Quillbox/qbhost.log" "$@" <<'EOF'
import http.client, json, os, socket, sys, urllib.parse

pipe, port, keyfile, logfile, mode = sys.argv[1:6]
arg = sys.argv[6] if len(sys.argv) > 6 else ""

class PipeConnection(http.client.HTTPConnection):
    def __init__(self):
        super().__init__("x", timeout=30)
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(pipe)

def call(path, **args):
    connection = PipeConnection()
    try:
        connection.request("GET", path + "?" + urllib.parse.urlencode(args))
        return json.loads(connection.getresponse().read() or b"{}")
    except (OSError, ValueError, http.client.HTTPException):
        return {}
    finally:
        connection.close()

def services():
    found = call("/svc/ktremote/json/listServices").get("services", [])
    return [s for s in found if isinstance(s, dict) and "serviceid" in s]

def base_url(service):
    return "http://127.0.0.1:%s/svc/xpl/%s" % (port, service["serviceid"])

def scan_states():
    # The engine tells when the scan of a folder starts and ends only in its log: the last of
    # those lines since qbhost's start gives each folder's state.
    states, started = {}, False
    try:
        lines = open(logfile, errors="replace").read().split("\n")
    except OSError:
        lines = []
    for line in lines:
        if "Application Started" in line:
            states, started = {}, True
        for mark, state in (("+++ SCAN ZRFTW '", "scanning"), ("--- SCAN ZRFTW '", "ready")):
            at = line.find(mark)
            if at >= 0:
                states[line[at + len(mark):].rstrip("'")] = state
    # A log that has turned over since the start no longer shows a scan that ended long ago.
    return states, "waiting to scan" if started else "ready"

def file_count(service):
    answer = call("/svc/xpl/%s/api/json/searchFiles" % service["serviceid"],
                  searchcrit='type = "0"', maxcount="0")
    return answer.get("totalcount")

def find(folder):
    for s in services():
        if s.get("mountpoint") == folder or s.get("serviceid") == folder:
            return s
    return None

if mode == "list":
    found = services()
    if not found:
        print("No folder is shared.")
        sys.exit(0)
    states, unseen = scan_states()
    print("Shared folders (%d):" % len(found))
    for s in found:
        folder = s.get("mountpoint", "")
        print('  "%s"  %s' % (s.get("name", ""), folder))
        if not os.path.isdir(folder):
            print("    id %s: the folder no longer exists; unshare it with" % s["serviceid"])
            print("    scripts/run.sh --remove %s" % folder)
            continue
        count = file_count(s)
        files = ("%s file%s" % (count, "" if count == "1" else "s") if count is not None
                 else "files not counted")
        print("    id %s: %s, %s" % (s["serviceid"], states.get(folder, unseen), files))
        print("    curl '%s/api/json/listFiles?parentid=0'" % base_url(s))
elif mode in ("url", "id"):
    s = find(arg)
    if not s:
        sys.exit(1)
    print(base_url(s) if mode == "url" else s["serviceid"])
elif mode == "saved":
    # Saved shares whose folder is gone: the engine leaves them out when it starts.
    try:
        lines = open(keyfile).read().split("\n")
    except OSError:
        lines = []
    for line in lines:
        key, _, value = line.partition("=")
        if not key.startswith("vfsdir") or "," not in value:
            continue
        value = value.replace("\\\\", "\\")
        # A path may hold commas: any split that names an existing folder keeps the share.
        cuts = [i for i, c in enumerate(value) if c == ","]
        if not any(os.path.exists(value[i + 1:]) for i in cuts):
            print("%s (shared as \"%s\")" % (value[cuts[-1] + 1:], value[:cuts[-1]]))
EOF
}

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
    # The double and its heartbeat peer run in process groups of their own: each program and
    # the process holding its input.
    for double in cloud udp; do
        group=$(cat "$STATE/$double.pid" 2>/dev/null || true)
        if alive "$group"; then kill -TERM "-$group" 2>/dev/null || true; fi
    done
    rm -f "$STATE/qbhost.pid" "$STATE/cloud.pid" "$STATE/udp.pid"
    say "stopped"
}

need_engine() { pipe_answers || fail "qbhost does not run (start it with scripts/run.sh)"; }

case "${1:-}" in
--stop)
    stop
    exit 0
    ;;
--list)
    need_engine
    shares list
    exit 0
    ;;
--url)
    [ $# -eq 2 ] || fail "usage: scripts/run.sh --url FOLDER"
    need_engine
    shares url "$(absolute "$2")" || fail "$(absolute "$2") is not shared"
    exit 0
    ;;
--remove)
    [ $# -eq 2 ] || fail "usage: scripts/run.sh --remove FOLDER"
    need_engine
    FOLDER=$(absolute "$2")
    ID=$(shares id "$FOLDER") || ID=$(shares id "$2") || fail "$FOLDER is not shared"
    ANSWER=$("$KTREMOTE" method=removeService "serviceid=$ID" 2>&1) || true
    shares id "$ID" >/dev/null && fail "qbhost did not unshare $FOLDER: $ANSWER"
    say "unshared $FOLDER (id $ID)"
    if [ -d "$FOLDER" ]; then
        say "its catalogue ($FOLDER/.xjdata) and id file ($FOLDER/.xjid) stay there:"
        say "shared again, it keeps its id and URLs; otherwise delete them yourself"
    fi
    shares list
    exit 0
    ;;
-h | --help)
    usage
    exit 0
    ;;
-*)
    echo "run: unknown option $1" >&2
    usage >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
    usage >&2
    exit 2
fi

# The folder to share: the argument, else the user's Pictures folder (said below).
NOTE=""
if [ -n "${1:-}" ]; then
    FOLDER=$(absolute "$1")
    if [ -e "$FOLDER" ] && [ ! -d "$FOLDER" ]; then fail "$FOLDER is not a folder"; fi
    [ -d "$FOLDER" ] || fail "no such folder: $FOLDER"
else
    FOLDER=$(xdg-user-dir PICTURES 2>/dev/null || true)
    if [ -z "$FOLDER" ] && [ -f "$CONFIG/user-dirs.dirs" ]; then
        FOLDER=$(sed -n 's/^XDG_PICTURES_DIR="\(.*\)"$/\1/p' "$CONFIG/user-dirs.dirs" | head -n1)
        case "$FOLDER" in '$HOME'*) FOLDER="$HOME${FOLDER#\$HOME}" ;; esac
    fi
    if [ -z "$FOLDER" ] || [ "$FOLDER" = "$HOME" ]; then FOLDER="$HOME/Pictures"; fi
    NOTE="no folder given: sharing your Pictures folder $FOLDER"
    if [ ! -d "$FOLDER" ]; then
        mkdir -p "$FOLDER"
        NOTE="$NOTE, created now (it was missing)"
    fi
    FOLDER=$(cd "$FOLDER" && pwd -P)
fi

# A restart says so first: the running qbhost is stopped once the build is done.
if alive "$(cat "$STATE/qbhost.pid" 2>/dev/null || true)" || pipe_answers; then
    say "qbhost runs already: it is stopped after the build below and then started again"
fi
if [ -n "$NOTE" ]; then say "$NOTE"; fi

./scripts/setup.sh
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [ -x "$QBHOST" ]; then
    say "building qbhost in build/run (only what changed since the last run)"
else
    minutes=$(((FIRST_BUILD_CPU_MINUTES + JOBS - 1) / JOBS + 1))
    say "first build of qbhost in build/run: about $minutes minutes with $JOBS parallel jobs" \
        "(JOBS=n sets them); later runs rebuild only what changed"
fi
# Configured once: later, ninja runs cmake again by itself when a CMakeLists.txt changed.
configured() {
    [ -f "$BUILD/build.ninja" ] && [ -f "$BUILD/CMakeCache.txt" ] &&
        grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$BUILD/CMakeCache.txt" &&
        grep -qx 'QB_SANITIZE:BOOL=OFF' "$BUILD/CMakeCache.txt" &&
        grep -qx 'QB_CCACHE:BOOL=ON' "$BUILD/CMakeCache.txt" &&
        grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$BUILD/CMakeCache.txt"
}
if ! configured; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=OFF \
        -DQB_CCACHE=ON >/dev/null || fail "cmake could not configure build/run"
fi
# Ninja's status line: the share of the build done, then steps done of all.
NINJA_STATUS="[%p %f/%t] " cmake --build "$BUILD" -j "$JOBS" --target qbhost ktremote ||
    fail "the build failed (above)"

# A previous run goes first: its double's port is about to change.
if [ -f "$STATE/qbhost.pid" ] || [ -f "$STATE/cloud.pid" ] || [ -f "$STATE/udp.pid" ] ||
    pipe_answers; then stop; fi
pipe_answers && fail "another qbhost serves $PIPE; stop it first (qbhost --shutdown)"

# The test CA, the double's server certificate and the certificates folder the engine trusts.
mkdir -p "$STATE/bin" "$STATE/etc/certs" "$STATE/signca"
# The install folder the engine is given holds its helper programs and the transcoder's presets,
# built beside qbhost.
for program in ffmpeg ffmpeg.exe vuzo_ruvar.exe dcraw.exe qbvseg qbmirror xxj.ffpreset \
    xxj.low.ffpreset xxj.medium.ffpreset xxj.high.ffpreset xxj.veryhigh.ffpreset; do
    if [ -e "$BUILD/shell/$program" ]; then ln -sfn "$BUILD/shell/$program" "$STATE/bin/$program"; fi
done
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

# The cloud double and its heartbeat peer, which answers the engine's pings (until it does, the
# engine, and the tray's first line, stay at "Connecting..."). Each ends when its standard input
# closes, so a sleeper holds that open; each leads a session of its own and writes its own pid:
# that is its process group.
rm -f "$STATE/cloud.pid" "$STATE/udp.pid" "$STATE/qbhost.pid"
: >"$STATE/cloud.out"
: >"$STATE/udp.out"
STARTED=1
setsid sh -c 'echo $$ >"$0"; sleep 2147483647 | exec python3 -u "$@"' "$STATE/udp.pid" \
    "$ROOT/tests/fixtures/cloud/udppeer.py" >"$STATE/udp.out" 2>&1 </dev/null &
i=0
while [ -z "$(head -n1 "$STATE/udp.out")" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
UDPPORT=$(python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen("http://127.0.0.1:%d/state" % int(sys.argv[1]), timeout=10))["udp"])' \
    "$(head -n1 "$STATE/udp.out")" 2>/dev/null) ||
    fail "the cloud double's heartbeat peer did not start: $(cat "$STATE/udp.out")"
echo "{\"checkin\": {\"answer\": {\"period\": \"60000\", \"xconnudp\": \"127.0.0.1:$UDPPORT\"}}}" \
    >"$STATE/cloud-table.json"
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

# qbhost's TCP port: 3528, else the one of the last run, else one the system has free.
port_free() { python3 -c "import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', int(sys.argv[1])))" "$1" 2>/dev/null; }
# Who listens on a port, as far as ss may tell this user: "python3 (pid 123)".
holder() {
    ss -Hltnp "sport = :$1" 2>/dev/null |
        sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' | head -n1
}
PORT=$DEFAULT_PORT
if ! port_free "$PORT"; then
    by=$(holder "$PORT")
    PORT=$(sed -n 's/^tcpport=//p' "$KEYFILE" 2>/dev/null | head -n1)
    case "$PORT" in '' | *[!0-9]*) PORT=0 ;; esac
    if [ "$PORT" = 0 ] || [ "$PORT" = "$DEFAULT_PORT" ] || ! port_free "$PORT"; then
        PORT=$(python3 -c "import socket; s=socket.socket(); s.bind(('0.0.0.0', 0)); print(s.getsockname()[1])")
    fi
    say "port $DEFAULT_PORT is taken by ${by:-another program}, so qbhost listens on $PORT" \
        "(the URLs below use it)"
fi

# Saved shares whose folder is gone: the engine leaves them out from now on.
shares saved | while IFS= read -r gone; do
    say "no longer exists, so it is no longer shared: $gone"
done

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
NAME=$(basename "$FOLDER")
ID=""
i=0
while [ -z "$ID" ]; do
    # Shared by an earlier run: the engine restored it at its start.
    ID=$(shares id "$FOLDER" || true)
    [ -n "$ID" ] && break
    "$KTREMOTE" method=addService "name=$NAME" "path=$FOLDER" >/dev/null 2>&1 || true
    ID=$(shares id "$FOLDER" || true)
    [ -n "$ID" ] && break
    alive "$QBPID" || fail "qbhost ended: $(tail -n 5 "$STATE/qbhost.out")"
    [ $i -lt 120 ] || fail "the engine did not share $FOLDER (see $DATA/Quillbox/qbhost.log)"
    sleep 0.5
    i=$((i + 1))
done

BASE="http://127.0.0.1:$PORT/svc/xpl/$ID"
echo
echo "qbhost runs (pid $QBPID) and shares $FOLDER as \"$NAME\"."
echo
shares list
cat <<EOF

For $FOLDER:
  List its files:          curl '$BASE/api/json/listFiles?parentid=0'
  Download one by its id:  curl -o NAME '$BASE/files/<fileid>'
  Upload a file:           curl -T FILE '$BASE/files/0/FILE'
More in README.md ("Use"). List again: scripts/run.sh --list. Unshare: scripts/run.sh --remove FOLDER.
Stop:  scripts/run.sh --stop     (or: $QBHOST --shutdown)
EOF
