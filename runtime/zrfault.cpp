// The installed fault hook; the seam checks zrfault_armed before calling in here.
#include "runtime/zrfault.h"

#include <mutex>
#include <shared_mutex>

std::atomic<bool> zrfault_armed{false};

namespace {

// The hook and its context change together, so a call never sees one without the other.
std::shared_mutex& hookLock() {
    static std::shared_mutex lock;
    return lock;
}
zrfault_fn g_hook = nullptr;
void* g_context = nullptr;

}  // namespace

void zrfault__set(zrfault_fn hook, void* context) {
    std::unique_lock<std::shared_mutex> lock(hookLock());
    g_hook = hook;
    g_context = context;
    zrfault_armed.store(hook != nullptr, std::memory_order_relaxed);
}

int zrfault__ask(int op, int fd, size_t length) {
    std::shared_lock<std::shared_mutex> lock(hookLock());
    return g_hook ? g_hook(g_context, op, fd, length) : 0;
}
