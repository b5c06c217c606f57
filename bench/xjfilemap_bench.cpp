// The automatic import's second run: every file of a 50,000-file source decided from the file
// map (all unchanged, so nothing is sent). Beside it, the same lookup on a map with the table
// alone (the form older maps have until they are opened), which scans the table per file.
// Goal: the 50,000 decisions in under 2 s in all. Run: build/bench/bench/xjfilemap_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/xjimport/xjfilemap.h"

namespace {

constexpr int kFiles = 50000;

// Keys shaped like the walk's (27 characters of Base64), each file with its own time and size.
std::string keyOf(int i) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key(27, 'A');
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (char& c : key) {
        c = kAlphabet[x & 63];
        x = (x >> 6) | (x << 58);
        x ^= static_cast<uint64_t>(i) * 0x2545F4914F6CDD1Dull;
    }
    return key;
}

// A map file holding every file of the first run, written in one transaction.
std::string makeMap(const char* name) {
    std::string path = std::string("/tmp/") + name + "." + std::to_string(getpid()) + ".db";
    remove(path.c_str());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   "
                 "f_fileSize VARCHAR(255),   f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID "
                 "VARCHAR(255) DEFAULT NULL); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO filedb (f_id,f_modTime,f_fileSize) VALUES (?,?,?)", -1,
                       &insert, nullptr);
    for (int i = 0; i < kFiles; ++i) {
        const std::string key = keyOf(i);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, std::to_string(1700000000000LL + i).c_str(), -1,
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, std::to_string(i * 7).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

void BM_SecondRunDecisions(benchmark::State& state) {
    const std::string path = makeMap("xjfilemap_bench");
    QBFileMap map("bench");
    if (map.load(path) != 0) state.SkipWithError("the map does not open");
    for (auto _ : state) {
        int send = 0;
        for (int i = 0; i < kFiles; ++i)
            send +=
                map.check(QBFILEMAP_PHASE_DECIDE, keyOf(i), 1700000000000LL + i, i * 7, nullptr);
        if (send != 0) state.SkipWithError("an unchanged file was to be sent");
        benchmark::DoNotOptimize(send);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    map.close(true);
}
BENCHMARK(BM_SecondRunDecisions)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same run as a folder sync walks it: each folder's keys read ahead in one statement (100
// files a folder), then every file decided from the rows held; a second walk of the run then
// asks again for keys already held.
void BM_SecondRunReadAhead(benchmark::State& state) {
    constexpr int kPerFolder = 100;
    const std::string path = makeMap("xjfilemap_bench_ahead");
    QBFileMap map("bench");
    if (map.load(path) != 0) state.SkipWithError("the map does not open");
    std::vector<std::vector<std::string>> folders(kFiles / kPerFolder);
    for (int i = 0; i < kFiles; ++i) folders[size_t(i / kPerFolder)].push_back(keyOf(i));
    for (auto _ : state) {
        map.forgetReadAhead();
        int send = 0;
        for (int walk = 0; walk < 2; ++walk) {
            for (size_t f = 0; f < folders.size(); ++f) {
                map.lookAhead(folders[f]);
                for (size_t k = 0; k < folders[f].size(); ++k) {
                    const int i = int(f) * kPerFolder + int(k);
                    send += map.check(QBFILEMAP_PHASE_DECIDE, folders[f][k],
                                      1700000000000LL + i, i * 7, nullptr);
                }
            }
        }
        if (send != 0) state.SkipWithError("an unchanged file was to be sent");
        benchmark::DoNotOptimize(send);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    map.close(true);
}
BENCHMARK(BM_SecondRunReadAhead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same run with the whole map read once at its start (one pass over the table), then
// every file decided from the rows held, in two walks.
void BM_SecondRunWholeMap(benchmark::State& state) {
    const std::string path = makeMap("xjfilemap_bench_whole");
    QBFileMap map("bench");
    if (map.load(path) != 0) state.SkipWithError("the map does not open");
    std::vector<std::string> keys;
    for (int i = 0; i < kFiles; ++i) keys.push_back(keyOf(i));
    for (auto _ : state) {
        if (map.lookAheadAll() != 0) state.SkipWithError("the map is not held whole");
        int send = 0;
        for (int walk = 0; walk < 2; ++walk)
            for (int i = 0; i < kFiles; ++i)
                send += map.check(QBFILEMAP_PHASE_DECIDE, keys[size_t(i)], 1700000000000LL + i,
                                  i * 7, nullptr);
        if (send != 0) state.SkipWithError("an unchanged file was to be sent");
        benchmark::DoNotOptimize(send);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    map.close(true);
}
BENCHMARK(BM_SecondRunWholeMap)->Unit(benchmark::kMillisecond)->Iterations(3);

// The table alone: 200 lookups; multiply the time per item by 50,000 for a whole run.
void BM_LookupWithoutIndex(benchmark::State& state) {
    const std::string path = makeMap("xjfilemap_bench_noindex");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb WHERE f_id "
                       "= ?1 ORDER BY rowid DESC LIMIT 1",
                       -1, &select, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const std::string key = keyOf(i * 250);
            sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            benchmark::DoNotOptimize(sqlite3_step(select));
            sqlite3_reset(select);
        }
    }
    state.SetItemsProcessed(state.iterations() * 200);
    sqlite3_finalize(select);
    sqlite3_close(db);
    remove(path.c_str());
}
BENCHMARK(BM_LookupWithoutIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
