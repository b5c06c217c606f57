// Test helper: a client task queue made through its factory, held by the test.
// Threads: any. Ownership: the holder keeps the factory's reference; dropping it shuts the queue
//   down (joining its worker) and frees it.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "client/xjimport/xjclienttaskqueue.h"

namespace xjtest {

inline KTRef<XJClientTaskQueue> newQueue(unsigned flags, XJAutoImportMaker maker = {}) {
    XJClientTaskQueue* queue = nullptr;
    EXPECT_EQ(XJClientTaskQueue__new(&queue, flags, std::move(maker)), 0);
    return KTRef<XJClientTaskQueue>(queue);
}

}  // namespace xjtest
