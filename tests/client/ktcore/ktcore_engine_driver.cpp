// The engine as the desktop shell runs it, for the engine tests: installs the property file
// given as the first argument as the process-wide store, pre-initialises the engine, runs it on
// the thread "KTCORE" until it stops, stops it as the shell does at exit and prints how many
// threads are left. The exit code is the engine's.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/ktcore/ktcore_main.h"
#include "core/ktevent.h"
#include "core/ktproperties_posix.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

void* engineThread(void* arg) {
    *static_cast<int*>(arg) = KTCore__run();
    return nullptr;
}

// Every line to standard error, which the test reads.
void toStderr(void*, const char* tag, int level, const char* format, va_list args) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    size_t n = strlen(line);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "%ld.%03ld [%s:%d] %s%s", long(now.tv_sec % 1000), now.tv_nsec / 1000000, tag,
            level, line, n > 0 && line[n - 1] == '\n' ? "" : "\n");
}

int countThreads() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROPERTY-FILE\n", argv[0]);
        return 2;
    }
    zrlog__setSink(toStderr, nullptr);
    KTPropertiesPOSIX* store = nullptr;
    if (KTPropertiesPOSIX__newForFile(&store, argv[1], 0, nullptr) != 0) return 2;
    KTProperties__setInstance(store);
    store->dnref();
    if (KTCore__preInit(argv[0]) != 0) return 2;
    int code = 1;
    zrthread_s* thread = nullptr;
    if (zrthread__new(&thread, engineThread, &code, "KTCORE") != 0) return 2;
    zrthread__join(thread);
    zrthread__destroy(thread);
    KTCore__stop();
    KTEvent__shutdown();
    KTProperties__setInstance(nullptr);
    printf("ENGINE EXIT %d THREADS %d\n", code, countThreads());
    fflush(stdout);
    return code;
}
