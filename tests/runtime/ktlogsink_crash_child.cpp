// A child program for the log sink's crash test: starts the sink on the file in argv[1], holds
// its writer, logs argv[3] lines from each of three threads, then dies as argv[2] says: "segv" (a
// write to a page that allows none) or "abort".
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ktlogsink.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// 2023-11-14 22:13:20.123 UTC, the clock of the test that reads the file.
int64_t fixedWall() {
    return 1700000000123LL;
}

int gLines = 0;

void* logLines(void* arg) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < gLines; ++i)
        zrlog__print("T", ZRLOG_INFO, "burst %d line %05d %s\n", id, i,
                     "with some text to make the line a little longer");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    gLines = atoi(argv[3]);
    setenv("TZ", "UTC", 1);
    ktlogsink__TEST_setClock(nullptr, fixedWall);
    if (ktlogsink__init("child", argv[1], nullptr, 0) != 0) return 3;
    ktlogsink__TEST_holdWriter(true);
    zrthread_s* threads[2];
    for (int i = 0; i < 2; ++i) {
        if (zrthread__new(&threads[i], logLines, reinterpret_cast<void*>(intptr_t(i + 1)), "C") !=
            0)
            return 4;
    }
    logLines(reinterpret_cast<void*>(intptr_t(0)));
    for (zrthread_s* t : threads) zrthread__destroy(t);
    if (strcmp(argv[2], "abort") == 0) abort();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 5;
    *static_cast<volatile int*>(page) = 1;
    return 6;
}
