// Message queue: a ring under one mutex with not-empty and not-full conditions.
#include "runtime/zrmsgqueue.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Passes messages between threads through a fixed ring: put writes at writeIndex, get reads at
// readIndex, and count tells a full ring from an empty one, since the two indexes are equal in
// both cases. Put waits on notFull and signals notEmpty; get does the reverse. Both change the
// ring only under the mutex, so one message goes to one getter.
const char kTag[] = "ZRMSGQ";

struct Entry {
    uint32_t value;
    uintptr_t data;
};

}  // namespace

struct zrmsgqueue_s {
    zrmutex_s* mutex;  // "zrmsgqueue.c:13"
    zrcond_s* notEmpty;
    zrcond_s* notFull;
    int capacity;
    // Atomic because zrmsgqueue__count reads it without the mutex.
    std::atomic<int> count;  // written under mutex
    int writeIndex;
    int readIndex;
    Entry* ring;
};

int zrmsgqueue__new(zrmsgqueue_s** out, int capacity) {
    if (out == nullptr || capacity < 1) {
        zrlog__print(kTag, ZRLOG_ERROR, "zrmsgqueue__new: bad capacity %d\n", capacity);
        if (out) *out = nullptr;
        return ZR_EINVAL;
    }
    *out = nullptr;
    auto* q = new (std::nothrow) zrmsgqueue_s{};
    if (q == nullptr) return ZR_EUNSPEC;
    q->ring = static_cast<Entry*>(calloc(static_cast<size_t>(capacity), sizeof(Entry)));
    // The record starts zeroed, so after a failure the pointers show which parts exist. notFull is
    // made last, so the clean-up needs no branch for it.
    if (q->ring == nullptr || zrmutex__new_named(&q->mutex, "zrmsgqueue.c:13") != 0 ||
        zrcond__new(&q->notEmpty) != 0 || zrcond__new(&q->notFull) != 0) {
        if (q->notEmpty) zrcond__destroy(q->notEmpty);
        if (q->mutex) zrmutex__destroy(q->mutex);
        free(q->ring);
        delete q;
        return ZR_EUNSPEC;
    }
    q->capacity = capacity;
    *out = q;
    return 0;
}

int zrmsgqueue__destroy(zrmsgqueue_s* queue) {
    if (queue == nullptr) return 0;
    zrcond__destroy(queue->notFull);
    zrcond__destroy(queue->notEmpty);
    zrmutex__destroy(queue->mutex);
    free(queue->ring);
    delete queue;
    return 0;
}

int zrmsgqueue__put(zrmsgqueue_s* queue, uint32_t value, uintptr_t data, int wait) {
    if (queue == nullptr) return ZR_EINVAL;
    ZRMutexLock lock(queue->mutex);
    // Checked again after each wake-up: another producer may have taken the free slot first.
    while (queue->count.load(std::memory_order_relaxed) == queue->capacity) {
        if (!wait) {
            return ZR_EUNSPEC;
        }
        int rc = zrcond__wait(queue->notFull, queue->mutex);
        if (rc != 0) {
            return rc;
        }
    }
    queue->ring[queue->writeIndex] = Entry{value, data};
    // With capacity 3 the index runs 0, 1, 2 and back to 0.
    if (++queue->writeIndex == queue->capacity) queue->writeIndex = 0;
    queue->count.fetch_add(1, std::memory_order_relaxed);
    zrcond__signal(queue->notEmpty);
    return 0;
}

int zrmsgqueue__get(zrmsgqueue_s* queue, uint32_t* value, uintptr_t* data, int ms) {
    if (queue == nullptr) return ZR_EINVAL;
    ZRMutexLock lock(queue->mutex);
    while (queue->count.load(std::memory_order_relaxed) == 0) {
        int rc = zrcond__timedwait(queue->notEmpty, queue->mutex, ms);
        if (rc != 0) {
            return rc;
        }
    }
    Entry& e = queue->ring[queue->readIndex];
    if (value) *value = e.value;
    if (data) *data = e.data;
    // The slot is cleared so that the ring keeps no copy of a pointer the getter now has.
    e = Entry{};
    if (++queue->readIndex == queue->capacity) queue->readIndex = 0;
    queue->count.fetch_sub(1, std::memory_order_relaxed);
    zrcond__signal(queue->notFull);
    return 0;
}

int zrmsgqueue__count(zrmsgqueue_s* queue) {
    return queue ? queue->count.load(std::memory_order_relaxed) : 0;
}
