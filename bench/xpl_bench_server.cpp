// The engine's whole road for bench/xpl_vs_nginx.sh: the service manager shares a folder as a
// catalogue service of the multiplexer on the HTTP server, so that a download goes through the
// routing shim, the file server, the catalogue's lookup and the download handler.
// Usage: xpl_bench_server FOLDER. Listens on a loopback port, prints the service's file URL
// ("<base>/svc/xpl/<id>/files") on its standard output, and serves until its standard input ends.
#include <unistd.h>

#include <cstdio>

#include "runtime/zrlog.h"
#include "tests/client/ktcore/xplengine.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(ZRLOG_ERROR);
    xpltest::Engine engine(xpltest::benchOptions());
    if (engine.rcStart != 0 || engine.server.rcListen != 0 || engine.start() != 0) {
        fprintf(stderr, "cannot start the engine on loopback\n");
        return 1;
    }
    int rc = 0;
    const std::string id = engine.add(argv[1], "Bench", &rc);
    if (rc != 0 || id.empty()) {
        fprintf(stderr, "%s: not shared: %d\n", argv[1], rc);
        return 1;
    }
    printf("%s\n", engine.url("/svc/xpl/" + id + "/files").c_str());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
