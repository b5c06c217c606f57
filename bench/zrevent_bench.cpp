// Event manager throughput: events dispatched per second for timers and for ready sockets.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/zrevent.h"

namespace {

int countFiring(zrevent_s* ev, int, uint32_t, int, void*) {
    ++*static_cast<int64_t*>(ev->data);
    return 0;
}

// N interval-0 timers: every pass fires each of them (again while the tick has not moved).
void BM_TimerDispatch(benchmark::State& state) {
    zrem_s* m = nullptr;
    zrem__new(&m, 512, "generic");
    int64_t fired = 0;
    std::vector<zrevent_s*> events(static_cast<size_t>(state.range(0)));
    for (auto& ev : events) {
        zrem__newEvent(m, &ev, "bench", ZREVENT_TYPE_TIMER, 0, 0, ZRSOCKET_INVALID, countFiring,
                       &fired);
    }
    zrem__dispatch(m, 0, 0);
    fired = 0;
    for (auto _ : state) zrem__dispatch(m, 0, 0);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kIsRate);
    for (auto* ev : events) {
        zrem__removeEvent(ev, 0);
        zrevent__dnref(ev);
    }
    zrem__destroy(m);
}
BENCHMARK(BM_TimerDispatch)->Arg(1)->Arg(64)->Arg(256);

// N socket events whose sockets stay readable: every pass polls and fires each one.
void BM_SocketDispatch(benchmark::State& state) {
    zrem_s* m = nullptr;
    zrem__new(&m, 512, "generic");
    int64_t fired = 0;
    int n = static_cast<int>(state.range(0));
    std::vector<zrsocket_t> ends;
    std::vector<zrevent_s*> events(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        zrsocket_t pair[2];
        zrsocket_socketpair(pair);
        zrsocket_send(pair[1], "x", 1, 0);
        ends.push_back(pair[1]);
        zrem__newEvent(m, &events[static_cast<size_t>(i)], "bench", ZREVENT_TYPE_SOCKET,
                       ZREVENT_READ, 0, pair[0], countFiring, &fired);
    }
    zrem__dispatch(m, 0, 0);
    fired = 0;
    for (auto _ : state) zrem__dispatch(m, 0, 0);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kIsRate);
    for (auto* ev : events) {
        zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
        zrevent__dnref(ev);
    }
    for (zrsocket_t s : ends) zrsocket_close(s);
    zrem__destroy(m);
}
BENCHMARK(BM_SocketDispatch)->Arg(1)->Arg(64)->Arg(256);

}  // namespace
