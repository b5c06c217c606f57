/*
 * Drives a bounded first-in first-out queue whose messages pair a 32-bit value with a
 * pointer-sized payload, first on one thread and then between threads. The last argument of put
 * and get decides about waiting: 0 answers at once, a nonzero value lets put wait for room, and -1
 * lets get wait without limit. The threaded tests end their producers with zrthread__destroy
 * before the queue goes away.
 */
#include "runtime/zrmsgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrthread.h"

namespace {

struct QueueHolder {
    zrmsgqueue_s* q = nullptr;
    explicit QueueHolder(int capacity) { EXPECT_EQ(zrmsgqueue__new(&q, capacity), 0); }
    ~QueueHolder() { zrmsgqueue__destroy(q); }
};

}  // namespace

TEST(ZrMsgQueue, CapacityOneRefusesSecondPutUntilGet) {
    QueueHolder h(1);
    EXPECT_EQ(zrmsgqueue__put(h.q, 1, 10, 0), 0);
    EXPECT_EQ(zrmsgqueue__put(h.q, 2, 20, 0), ZR_EUNSPEC);
    uint32_t v = 0;
    uintptr_t d = 0;
    EXPECT_EQ(zrmsgqueue__get(h.q, &v, &d, 0), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(d, 10u);
    EXPECT_EQ(zrmsgqueue__put(h.q, 2, 20, 0), 0);
    EXPECT_EQ(zrmsgqueue__count(h.q), 1);
}

TEST(ZrMsgQueue, PointerPayloadSurvivesWhole) {
    QueueHolder h(4);
    int target = 0;
    auto p = reinterpret_cast<uintptr_t>(&target);
    // Uses the upper half of the payload too, so a cut to 32 bits anywhere on the way would show.
    uintptr_t high = static_cast<uintptr_t>(0xFEDCBA9876543210ull);
    ASSERT_EQ(zrmsgqueue__put(h.q, 7, p, 0), 0);
    ASSERT_EQ(zrmsgqueue__put(h.q, 8, high, 0), 0);
    uint32_t v;
    uintptr_t d;
    ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, 0), 0);
    EXPECT_EQ(reinterpret_cast<int*>(d), &target);
    ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, 0), 0);
    EXPECT_EQ(d, high);
}

TEST(ZrMsgQueue, OrderHoldsAcrossRingWrap) {
    QueueHolder h(3);
    uint32_t next = 0, expect = 0;
    // Each round fills the queue and takes two. Round 0 puts 0, 1, 2 and gets 0, 1; round 1 puts
    // 3, 4 and gets 2, 3, so the positions pass the end of a ring of three.
    for (int round = 0; round < 5; round++) {
        while (zrmsgqueue__put(h.q, next, next * 2, 0) == 0) next++;
        for (int i = 0; i < 2; i++) {
            uint32_t v;
            uintptr_t d;
            ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, 0), 0);
            EXPECT_EQ(v, expect);
            EXPECT_EQ(d, expect * 2);
            expect++;
        }
    }
}

TEST(ZrMsgQueue, GetOnEmptyQueueTimesOut) {
    QueueHolder h(2);
    uint32_t v = 99;
    uintptr_t d = 99;
    int64_t start = zrtime__getTicks();
    EXPECT_EQ(zrmsgqueue__get(h.q, &v, &d, 30), ZR_EAGAIN);
    // Five ticks of slack allow for timer and clock rounding.
    EXPECT_GE(zrtime__getTicks() - start, 25);
    // A get that times out must leave both outputs untouched.
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(d, 99u);
}

TEST(ZrMsgQueue, BlockedProducerResumesAfterGet) {
    QueueHolder h(1);
    ASSERT_EQ(zrmsgqueue__put(h.q, 1, 0, 0), 0);
    // Starts nonzero, so a final 0 proves that the producer's put returned success.
    std::atomic<int> rc{1};
    struct Ctx {
        zrmsgqueue_s* q;
        std::atomic<int>* rc;
    } ctx{h.q, &rc};
    zrthread_s* producer = nullptr;
    ASSERT_EQ(zrthread__new(
                  &producer,
                  [](void* a) -> void* {
                      auto* c = static_cast<Ctx*>(a);
                      *c->rc = zrmsgqueue__put(c->q, 2, 0, 1);
                      return nullptr;
                  },
                  &ctx, "producer"),
              0);
    uint32_t v;
    uintptr_t d;
    ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, -1), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, -1), 0);  // waits for the blocked producer's message
    EXPECT_EQ(v, 2u);
    // Has to come before reading rc, since the producer stores it only after its put returns.
    zrthread__destroy(producer);
    EXPECT_EQ(rc.load(), 0);
}

TEST(ZrMsgQueue, ManyProducersOneConsumerLoseNothing) {
    QueueHolder h(8);
    constexpr int kPerProducer = 2000, kProducers = 4;
    struct Ctx {
        zrmsgqueue_s* q;
        uint32_t base;
    };
    std::vector<Ctx> ctx(kProducers);
    std::vector<zrthread_s*> threads(kProducers);
    for (int i = 0; i < kProducers; i++) {
        // Producer i sends i * 2000 up to i * 2000 + 1999, so the values 0 to 7999 are distinct
        // and index seen directly.
        ctx[i] = Ctx{h.q, static_cast<uint32_t>(i * kPerProducer)};
        ASSERT_EQ(zrthread__new(
                      &threads[i],
                      [](void* a) -> void* {
                          auto* c = static_cast<Ctx*>(a);
                          for (uint32_t k = 0; k < kPerProducer; k++)
                              zrmsgqueue__put(c->q, c->base + k, 0, 1);
                          return nullptr;
                      },
                      &ctx[i], "prod"),
                  0);
    }
    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (int i = 0; i < kProducers * kPerProducer; i++) {
        uint32_t v;
        uintptr_t d;
        ASSERT_EQ(zrmsgqueue__get(h.q, &v, &d, -1), 0);
        seen[v]++;
    }
    for (auto* t : threads) zrthread__destroy(t);
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(ZrMsgQueue, BadArguments) {
    zrmsgqueue_s* q = nullptr;
    EXPECT_EQ(zrmsgqueue__new(&q, 0), ZR_EINVAL);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(zrmsgqueue__put(nullptr, 1, 0, 0), ZR_EINVAL);
    EXPECT_EQ(zrmsgqueue__destroy(nullptr), 0);
}
