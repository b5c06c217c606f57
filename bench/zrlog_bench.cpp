// Cost of logging: a line dropped by its level, a line written to the log file by one thread,
// and the same with several threads writing at once (real time per line, so the numbers show
// whether a writer waits longer than the writes ahead of it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/ktlogsink.h"
#include "runtime/zrlog.h"

namespace {

std::string gDir;

void startSink(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    char tmpl[] = "/tmp/zrlog_bench.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    gDir = tmpl;
    std::string path = gDir + "/bench.log";
    zrlog__setLevel(ZRLOG_INFO);
    ktlogsink__init("bench", path.c_str(), nullptr, KTLOGSINK_MEMORY);
}

void stopSink(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    ktlogsink__close();
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

void BM_LineFilteredByLevel(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) zrlog__print("BENCH", ZRLOG_DEBUG, "dropped line %d %s\n", ++i, "text");
}
BENCHMARK(BM_LineFilteredByLevel)->Setup(startSink)->Teardown(stopSink)->ThreadRange(1, 4);

void BM_LineWrittenToFile(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        zrlog__print("BENCH", ZRLOG_INFO, "written line %d from a benchmark thread %s\n", ++i,
                     "with some text");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineWrittenToFile)
    ->Setup(startSink)
    ->Teardown(stopSink)
    ->ThreadRange(1, 4)
    ->UseRealTime();

// A background thread writes to the file without pause while the measured threads log lines
// their level drops: those must keep their cost, as they never touch the sink lock.
std::atomic<bool> gStopWriter{false};
std::thread gWriter;

void startSinkAndWriter(const benchmark::State& state) {
    startSink(state);
    gStopWriter = false;
    gWriter = std::thread([] {
        int i = 0;
        while (!gStopWriter) zrlog__print("BENCH", ZRLOG_INFO, "background line %d\n", ++i);
    });
}

void stopWriterAndSink(const benchmark::State& state) {
    gStopWriter = true;
    gWriter.join();
    stopSink(state);
}

void BM_DroppedWhileAnotherWrites(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) zrlog__print("BENCH", ZRLOG_DEBUG, "dropped line %d\n", ++i);
}
BENCHMARK(BM_DroppedWhileAnotherWrites)
    ->Setup(startSinkAndWriter)
    ->Teardown(stopWriterAndSink)
    ->Threads(1);

// The same for written lines: with one background writer, a measured line waits for at most the
// one write ahead of it.
void BM_WrittenWhileAnotherWrites(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) zrlog__print("BENCH", ZRLOG_INFO, "measured line %d\n", ++i);
}
BENCHMARK(BM_WrittenWhileAnotherWrites)
    ->Setup(startSinkAndWriter)
    ->Teardown(stopWriterAndSink)
    ->Threads(1)
    ->UseRealTime();

}  // namespace
