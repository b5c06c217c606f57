// The file server over the plain-folder VFS, for bench/zip_vs_tar.sh (a folder downloaded as a zip
// archive through the whole road: TCP and HTTP servers, file server, folder walk, zip streamer)
// and bench/download_vs_nginx.sh (files through the download handler).
// Usage: fileserver_zip_server ROOT. Listens on a loopback port (the tests' server harness),
// prints the root folder's archive URL ("<base>/0/dl/archive") on its standard output, and serves
// until its standard input ends.
#include <unistd.h>

#include <cstdio>

#include "runtime/zrlog.h"
#include "tests/support/nethelp.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktmetaapifileserver.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(ZRLOG_ERROR);
    KTRef<KTVFSFolder> vfs;
    if (KTVFSFolder__new(vfs.put(), argv[1], "bench") != 0) {
        fprintf(stderr, "%s: not a folder\n", argv[1]);
        return 1;
    }
    // The plain-folder VFS only asks the local file system, so small downloads may be served on
    // the event loops; the rest (the archives of bench/zip_vs_tar.sh, big files) goes to the pool.
    KTMetaApiFileServerSettings settings;
    settings.lookupsNeverWait = true;
    KTRef<IKTHTTPServerHandler> files;
    KTMetaApiFileServer__create(files.put(), vfs.get(), nullptr, "/svc/xpl/bench/files", settings);
    nettest::ServerOptions options;
    options.writeMs = 60000;
    options.records = 1024;
    options.threads = int(sysconf(_SC_NPROCESSORS_ONLN));
    // Event loops of the server's own, one per core; the file server is a loop handler that
    // hands every request it may wait in to the pool.
    options.eventLoops = 0;
    options.handlerOnLoop = true;
    nettest::Server server(files.get(), "/svc/xpl/bench/", options);
    if (server.rcListen != 0) {
        fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    printf("%s\n", server.url("/svc/xpl/bench/files/0/dl/archive").c_str());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
