# Shared by the benchmarks (sourced, not run): the tools a bench needs, and the machine's cores
# split in two halves, the server's and the clients'.

# Ends the bench (exit 2) naming the first of the given tools that is not installed.
bench_need_tools() {
    for tool in "$@"; do
        command -v "$tool" > /dev/null 2>&1 || { echo "missing $tool"; exit 2; }
    done
}

# Ends the bench (exit 2) naming the first of the given programs that is not built.
bench_need_built() {
    for program in "$@"; do
        [ -x "$program" ] || { echo "build $program first (targets qbhost qbmirror)"; exit 2; }
    done
}

# Sets ncpu, half, server_pin and client_pin (taskset prefixes): the lower half of the cores for
# the server, the upper half for its clients, unless SERVER_CPUS or CLIENT_CPUS name others.
bench_split_cores() {
    ncpu=$(nproc)
    half=$((ncpu / 2))
    [ "$half" -ge 1 ] || { echo "needs two cores at least"; exit 2; }
    server_pin="taskset -c ${SERVER_CPUS:-0-$((half - 1))}"
    client_pin="taskset -c ${CLIENT_CPUS:-$half-$((ncpu - 1))}"
}
