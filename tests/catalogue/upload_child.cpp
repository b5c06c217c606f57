// A child program for the upload crash test: serves the file server of a catalogue over the
// folder in argv[1] at "/files" on a loopback port, prints the port and serves until it is
// killed. Its time-outs are long, so that an upload the test leaves unfinished is still being
// written when the kill comes.
#include <unistd.h>

#include <cstdio>

#include "catalogue/ktvfs_fsdb.h"
#include "tests/support/nethelp.h"
#include "vfs/ktmetaapifileserver.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    KTRef<IKTHTTPServerHandler> files;
    if (KTMetaApiFileServer__create(files.put(), static_cast<IKTVFS*>(db), nullptr, "/files") != 0)
        return 1;
    nettest::ServerOptions options;
    options.clientTimeoutMs = options.readMs = options.writeMs = 600000;
    options.http.minDataRate = 0;
    nettest::Server server(files.get(), "/files", options);
    if (server.rcListen != 0) return 1;
    printf("%d\n", server.port);
    fflush(stdout);
    for (;;) pause();
}
