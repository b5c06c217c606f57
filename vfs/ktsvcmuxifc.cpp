// The process-wide slot of the running multiplexer.
#include "vfs/ktsvcmuxifc.h"

#include <mutex>

#include "runtime/zrerror.h"

namespace {
std::mutex g_lock;
IKTSVCMuxDirectory* g_directory = nullptr;  // guarded by g_lock; holds one reference
}  // namespace

int KTSVCMuxDirectory__setInstance(IKTSVCMuxDirectory* directory) {
    if (directory) directory->upref();
    IKTSVCMuxDirectory* old;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        old = g_directory;
        g_directory = directory;
    }
    // The last reference may tear the multiplexer down: never under the lock.
    if (old) old->dnref();
    return 0;
}

int KTSVCMuxDirectory__getInstance(IKTSVCMuxDirectory** out) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!out || !g_directory) return ZR_ENOENT;
    g_directory->upref();
    *out = g_directory;
    return 0;
}
