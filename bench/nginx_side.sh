# Shared by the benchmarks that run beside nginx (sourced, not run): a work folder with the same
# files for both servers, nginx with its default settings, one wrk or curl run, and the summary
# statistics. The sourcing script sets `work` (a fresh folder) and `secs` (seconds per wrk run);
# `other` names the second server of the pairs in what is printed (nginx unless set). Optional:
# `server_pin` and `client_pin` ("taskset -c 0-3" and the like) put the servers and the load
# generators on cores of their own; `nginx_workers` sets nginx's worker count (else one per core).

# small.bin (4 KiB) and big.bin (1 GiB, real data read into the page cache once, so that both
# servers read from memory) in $work/www, readable by nginx's unprivileged workers.
make_www() {
    mkdir -p "$work/www" "$work/logs"
    chmod 755 "$work" "$work/www"
    head -c 4096 /dev/urandom > "$work/www/small.bin"
    dd if=/dev/urandom of="$work/www/big.bin" bs=1M count=1024 status=none
    chmod 644 "$work/www/small.bin" "$work/www/big.bin"
    cat "$work/www/big.bin" > /dev/null
}

# nginx as shipped (sendfile on, keep-alive on, workers = cores) serving $work/www on the port;
# with "log" its access log is on, as shipped (the combined format, one write per request).
start_nginx() {  # port [log]
    if [ "${2:-}" = log ]; then ng_log="$work/logs/access-$1.log"; else ng_log=off; fi
    cat > "$work/nginx-$1.conf" <<CONF
worker_processes ${nginx_workers:-auto};
pid $work/nginx-$1.pid;
error_log $work/logs/error.log;
events { worker_connections 768; }
http {
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    types_hash_max_size 2048;
    default_type application/octet-stream;
    access_log $ng_log;
    client_body_temp_path $work/logs;
    proxy_temp_path $work/logs;
    fastcgi_temp_path $work/logs;
    uwsgi_temp_path $work/logs;
    scgi_temp_path $work/logs;
    server { listen 127.0.0.1:$1; root $work/www; }
}
CONF
    ${server_pin:-} "$(command -v nginx || echo /usr/sbin/nginx)" -c "$work/nginx-$1.conf" \
        -p "$work" 2>/dev/null
}
stop_nginx() {
    for ng_pid in "$work"/nginx-*.pid; do
        [ -f "$ng_pid" ] && kill "$(cat "$ng_pid")" 2>/dev/null || true
    done
}

# One wrk run: "<requests/s> <p99 in microseconds> <errors>". With `wrk_script` set, wrk runs
# that Lua script with `wrk_script_arg` as its argument.
wrkrun() {  # url connections [header]
    set -- "$@" ""
    ${client_pin:-} wrk -t4 -c"$2" -d"${secs}s" --latency ${3:+-H "$3"} \
        ${wrk_script:+-s "$wrk_script"} "$1" ${wrk_script:+-- "$wrk_script_arg"} \
        > "$work/wrk.out" 2>&1 || true
    awk '
        /Requests\/sec/ { rps = $2 }
        $1 == "99%" {
            v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
            p = v * (u == "s" ? 1000000 : u == "ms" ? 1000 : 1)
        }
        /Socket errors|Non-2xx/ { e = e $0 " " }
        END { printf "%d %d %s\n", rps, p, (e == "" ? "-" : e) }' "$work/wrk.out"
}
speed() {  # bytes per second of one download
    s=$(${client_pin:-} curl -s -o /dev/null -w '%{speed_download}' "$1")
    echo "${s%.*}"
}
# min/median/max of the numbers on standard input.
stats() {
    sort -g | awk '{ a[NR] = $1 } END {
        m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "min %.2f  median %.2f  max %.2f", a[1], m, a[NR] }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Alternating pairs of one wrk load, ours then nginx; prints the summary line.
wrkpairs() {  # label ours-url nginx-url connections [header]
    # Names of their own: the callers keep their base URLs in $ours and $theirs.
    wp_label=$1 wp_ours=$2 wp_theirs=$3
    shift 3
    : > "$work/ratio" ; : > "$work/qbp99" ; : > "$work/ngp99"
    errs=""
    i=0
    while [ $i -lt "$pairs" ]; do
        q=$(wrkrun "$wp_ours" "$@")
        n=$(wrkrun "$wp_theirs" "$@")
        echo "  $wp_label pair $((i + 1)): ours ${q%% *} req/s  ${other:-nginx} ${n%% *} req/s" >&2
        echo "scale=4; ${q%% *} / ${n%% *}" | bc >> "$work/ratio"
        echo "$q" | awk '{print $2}' >> "$work/qbp99"
        echo "$n" | awk '{print $2}' >> "$work/ngp99"
        qe=$(echo "$q" | cut -d' ' -f3-)
        [ "$qe" != "-" ] && errs="$errs ours: $qe"
        i=$((i + 1))
    done
    printf '%-34s ratio %s   p99 ours %s us  %s %s us%s\n' "$wp_label" "$(stats < "$work/ratio")" \
        "$(median < "$work/qbp99")" "${other:-nginx}" "$(median < "$work/ngp99")" \
        "${errs:+  errors:$errs}"
}

# Alternating pairs of one curl download; prints the summary line.
curlpairs() {  # label ours-url nginx-url
    : > "$work/ratio"
    i=0
    while [ $i -lt "$pairs" ]; do
        q=$(speed "$2")
        n=$(speed "$3")
        echo "  $1 pair $((i + 1)): ours $((q / 1000000)) MB/s  ${other:-nginx} $((n / 1000000)) MB/s" >&2
        echo "scale=4; $q / $n" | bc >> "$work/ratio"
        i=$((i + 1))
    done
    printf '%-34s ratio %s\n' "$1" "$(stats < "$work/ratio")"
}
