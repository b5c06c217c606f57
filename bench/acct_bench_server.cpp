// The engine's whole road with the access accounting feature registered, for
// bench/acct_on_off.sh: the service manager shares a folder as a catalogue service of the
// multiplexer, whose "acct" feature the script switches on and off between runs.
// Usage: acct_bench_server FOLDER. Listens on a loopback port, prints the service's file URL
// ("<base>/svc/xpl/<id>/files") on its standard output, then reads lines from its standard
// input: "on" and "off" switch the feature (each answered with a line "on" or "off" once done);
// it serves until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/ktcore/ktpf_accounting.h"
#include "runtime/zrlog.h"
#include "tests/client/ktcore/xplengine.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(ZRLOG_ERROR);
    xpltest::Engine engine(xpltest::benchOptions());
    KTRef<IKTSVCFeatureFactory> factory;
    if (engine.rcStart != 0 || engine.server.rcListen != 0 ||
        KTPFAccountingFeatureFactory__new(factory.put(), engine.server.http, engine.server.loop_.em,
                                          engine.server.pool, KTPFAccountingSettings()) != 0 ||
        engine.mux->registerFeatureFactory("acct", factory.get(), 0) != 0 || engine.start() != 0) {
        fprintf(stderr, "cannot start the engine on loopback\n");
        return 1;
    }
    int rc = 0;
    const std::string id = engine.add(argv[1], "Bench", &rc);
    KTRef<IKTSVCMuxService> entry;
    KTRef<IKTSVCFeature> feature;
    if (rc != 0 || id.empty() || engine.mux->getService(entry.put(), id.c_str()) != 0 ||
        entry->getFeature("acct", feature.put(), nullptr) != 0) {
        fprintf(stderr, "%s: not shared with accounting: %d\n", argv[1], rc);
        return 1;
    }
    printf("%s\n", engine.url("/svc/xpl/" + id + "/files").c_str());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        const bool on = strncmp(line, "on", 2) == 0;
        feature->setActive(on ? 1 : 0);
        printf("%s\n", on ? "on" : "off");
        fflush(stdout);
    }
    return 0;
}
