// zrnetwatch: the rtnetlink subscription.
#include "platform/zrnetwatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/zrerror.h"

// Subscribes to the kernel's routing messages and reduces them to a count of changes. Open binds a
// non-blocking netlink socket to the wanted groups, the owner polls its descriptor, and drain then
// empties it, so a later poll wakes only for newer messages.
struct zrnetwatch_s {
    int fd = -1;
};

int zrnetwatch__open(zrnetwatch_s** out) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return zrerror__fromErrno(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        return zrerror__fromErrno(error);
    }
    *out = new zrnetwatch_s{fd};
    return 0;
}

int zrnetwatch__getFd(zrnetwatch_s* watch) {
    return watch ? watch->fd : -1;
}

int zrnetwatch__drain(zrnetwatch_s* watch) {
    if (watch == nullptr) return ZR_EINVAL;
    alignas(nlmsghdr) char buffer[16 * 1024];
    int changes = 0;
    for (;;) {
        const ssize_t got = recv(watch->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            // A signal interrupted the call before anything was read, so it is simply repeated.
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return changes;
            if (errno == ENOBUFS) {  // the kernel dropped messages: something did change
                ++changes;
                continue;
            }
            return zrerror__fromErrno(errno);
        }
        if (got == 0) return changes;
        int left = static_cast<int>(got);
        // One datagram can carry several messages. NLMSG_NEXT steps over each with its padding and
        // lowers left until NLMSG_OK fails, so two address messages in one read add 2.
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type != NLMSG_NOOP && msg->nlmsg_type != NLMSG_DONE &&
                msg->nlmsg_type != NLMSG_ERROR)
                ++changes;
        }
    }
}

void zrnetwatch__close(zrnetwatch_s* watch) {
    if (watch == nullptr) return;
    if (watch->fd >= 0) close(watch->fd);
    delete watch;
}
