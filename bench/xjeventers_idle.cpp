// 64 watched folders and a network eventer left alone: the eventers' threads must sleep, not
// poll. bench/xjeventers_idle.sh measures this program's CPU with pidstat for 60 s.
// Usage: xjeventers_idle SECONDS
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/xjimport/xjfsevent.h"
#include "client/xjimport/xjnetevent_win.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    char base[] = "/tmp/xjeventers_idle.XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    std::vector<KTRef<IXJFSEventer>> eventers;
    for (int i = 0; i < 64; ++i) {
        const std::string folder = std::string(base) + "/f" + std::to_string(i);
        mkdir(folder.c_str(), 0700);
        KTRef<KTURL> url;
        KTRef<IXJFSEventer> eventer;
        if (KTURL__newFromPath(url.put(), folder.c_str()) != 0 ||
            XJFSEventer__newForURI(eventer.put(), url.get(), 0) != 0)
            return 1;
        eventers.push_back(std::move(eventer));
    }
    KTRef<IXJNetEventer> net;
    if (XJNetEventer__new(net.put(), 0) != 0) return 1;
    printf("watching 64 folders under %s for %d s\n", base, seconds);
    fflush(stdout);
    sleep(static_cast<unsigned>(seconds));
    eventers.clear();
    net.reset();
    XJEventers__shutdown();
    std::string rm = std::string("rm -rf ") + base;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
