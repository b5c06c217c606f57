// zrwaitset: poll over descriptors and an eventfd.
#include "platform/zrwaitset.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "runtime/zrerror.h"

// Lets one thread sleep on a list of descriptors while other threads can cut the sleep short. Each
// zrwaitset__wait polls the caller's descriptors together with the set's eventfd, which
// zrwaitset__wake makes readable. The eventfd counter is the only state kept between calls, so a
// wake sent before the wait starts is not lost. Destroying the set closes the eventfd, so no
// thread may still wait on it or wake it.
struct zrwaitset_s {
    int wakeFd = -1;
};

int zrwaitset__new(zrwaitset_s** out) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return zrerror__fromErrno(errno);
    *out = new zrwaitset_s{fd};
    return 0;
}

void zrwaitset__destroy(zrwaitset_s* set) {
    if (set == nullptr) return;
    close(set->wakeFd);
    delete set;
}

void zrwaitset__wake(zrwaitset_s* set) {
    if (set == nullptr) return;
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable: the wake holds.
    ssize_t written = write(set->wakeFd, &one, sizeof one);
    (void)written;
}

int zrwaitset__wait(zrwaitset_s* set, const int* fds, int count, bool* readable, int ms) {
    // A count of 0 may come with null arrays; the call then waits for a wake or the time limit
    // alone.
    if (set == nullptr || count < 0 || (count > 0 && (fds == nullptr || readable == nullptr)))
        return ZR_EINVAL;
    // Slot 0 is the eventfd, so fds[i] sits at entries[i + 1]: three descriptors make four
    // entries.
    std::vector<pollfd> entries(static_cast<size_t>(count) + 1);
    entries[0] = {set->wakeFd, POLLIN, 0};
    for (int i = 0; i < count; ++i) {
        entries[i + 1] = {fds[i], POLLIN, 0};  // negative descriptors are ignored by poll
        readable[i] = false;
    }
    int rc;
    do {
        rc = poll(entries.data(), entries.size(), ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return zrerror__fromErrno(errno);
    if (entries[0].revents != 0) {
        // One read resets the counter to 0, so several wakes sent before it end a single wait.
        uint64_t value;
        ssize_t got = read(set->wakeFd, &value, sizeof value);
        (void)got;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        // Hang-ups and errors count as readable too, so that the owner's next read meets them.
        // Descriptors are checked even after a wake, so both can be served by one call.
        if (fds[i] >= 0 && entries[i + 1].revents != 0) {
            readable[i] = true;
            ++ready;
        }
    }
    return ready;
}
