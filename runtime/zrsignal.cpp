// Signal handlers through sigaction.
#include "runtime/zrsignal.h"

#include <cerrno>
#include <csignal>

#include "runtime/zrerror.h"

namespace {

// Swaps process signal handlers and remembers what they replaced, one slot per signal number.
// Install fills a slot only when sigaction succeeded, and restore empties it again.
struct Kept {
    bool valid;
    struct sigaction action;
};
Kept g_kept[NSIG];

}  // namespace

int zrsignal__install(int signal, zrsignal_fn handler) {
    if (signal <= 0 || signal >= NSIG || handler == nullptr) return ZR_EINVAL;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (sigaction(signal, &action, &old) != 0) return zrerror__fromErrno(errno);
    // A second install keeps the disposition saved first; otherwise restore would put back our own
    // earlier handler.
    if (!g_kept[signal].valid) g_kept[signal] = {true, old};
    return 0;
}

int zrsignal__restore(int signal) {
    if (signal <= 0 || signal >= NSIG) return ZR_EINVAL;
    struct sigaction action {};
    if (g_kept[signal].valid) {
        action = g_kept[signal].action;
    } else {
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
    }
    g_kept[signal].valid = false;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : zrerror__fromErrno(errno);
}
