// Jobs per second through a pool: queueing, hand-off to a worker and the item call, for trivial
// items, so the figure is the pool's own overhead.
#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/zrthreadpool.h"

namespace {

std::atomic<int64_t> done{0};

int countJob(void*) {
    done.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void BM_PoolJobs(benchmark::State& state) {
    zrtp_s* pool = nullptr;
    if (zrtp__new(&pool, "BENCH", static_cast<int>(state.range(0)), -1) != 0) {
        state.SkipWithError("pool");
        return;
    }
    constexpr int kBatch = 10000;
    for (auto _ : state) {
        done = 0;
        for (int i = 0; i < kBatch; i++) zrtp__dowork(pool, countJob, nullptr);
        while (done.load(std::memory_order_relaxed) < kBatch) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    zrtp__shutdown(pool, 1);
}
BENCHMARK(BM_PoolJobs)->Arg(1)->Arg(4)->Arg(24)->UseRealTime();

}  // namespace
