// Helpers shared by the catalogue tests.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "runtime/zrthreadpool.h"

namespace qbtest {

// Waits until every job queued on the pool so far (a catalogue's data migration) has run: a pool
// of one thread runs them in order, so a marker queued last runs after them.
inline void drainPool(zrtp_s* pool) {
    std::promise<void> done;
    auto mark = [](void* arg) {
        static_cast<std::promise<void>*>(arg)->set_value();
        return 0;
    };
    ASSERT_EQ(zrtp__dowork(pool, mark, &done), 0);
    done.get_future().wait();
}

}  // namespace qbtest
