// The TUN device: /dev/net/tun attached with TUNSETIFF, waits through poll with a stop eventfd.
#include "platform/zrtun.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// Moves whole packets between callers and a TUN interface, with waits that another thread can end.
// zrtun__open pairs the non-blocking device with an eventfd; zrtun__read and zrtun__write sleep in
// waitFor, which polls both descriptors. zrtun__stop makes the eventfd readable, and since no code
// here reads it back, the stop is permanent for that device. zrtun__close frees both descriptors
// and the record, so no other call may still be using them.
struct zrtun_s {
    int fd = -1;
    int stopFd = -1;
};

namespace {

const char kTag[] = "ZRTUN";
const char kDevice[] = "/dev/net/tun";

// Null counts as empty and is refused. Leaving out '%' matters too: the kernel would take "tun%d"
// as a pattern and pick a number itself.
bool validName(const char* name) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > ZRTUN_IFNAME_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Waits until the device is ready for `events` or the stop fires.
int waitFor(zrtun_s* tun, short events) {
    for (;;) {
        pollfd p[2] = {{tun->fd, events, 0}, {tun->stopFd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return zrerror__fromErrno(errno);
        // Tested before the device, so a stop wins even when packets are queued.
        if (p[1].revents) return ZR_ECANCELED;
        if (p[0].revents & (POLLERR | POLLNVAL)) return ZR_EIO;
        if (p[0].revents) return 0;
    }
}

}  // namespace

int zrtun__available() {
    return access(kDevice, F_OK) == 0 ? 0 : ZR_ENOENT;
}

int zrtun__isTunInterface(const char* ifname) {
    if (!validName(ifname)) return ZR_EINVAL;
    // The driver's own name, asked of this network namespace (sysfs may show another one).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return zrerror__fromErrno(errno);
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    // validName allows at most 15 bytes and the request is zeroed, so the 16-byte name field keeps
    // its terminator.
    memcpy(request.ifr_name, ifname, strlen(ifname));
    request.ifr_data = reinterpret_cast<char*>(&info);
    int rc = ioctl(fd, SIOCETHTOOL, &request);
    // The code is taken before close, which may overwrite errno.
    int code = rc == 0 ? 0 : zrerror__fromErrno(errno);
    close(fd);
    if (code != 0) return code;
    // The kernel's TUN driver reports "tun" for TAP interfaces as well, so both answer 1.
    return strncmp(info.driver, "tun", sizeof info.driver) == 0 ? 1 : 0;
}

int zrtun__open(zrtun_s** out, const char* ifname) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!validName(ifname)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Invalid TUN interface name\n");
        return ZR_EINVAL;
    }
    // O_NONBLOCK keeps read and write from sleeping in the kernel, where the stop eventfd could
    // not wake them; all waiting is left to poll.
    int fd = open(kDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int rc = errno == ENOENT || errno == ENODEV || errno == ENXIO ? ZR_ENOENT
                 : errno == EPERM || errno == EACCES                  ? ZR_EACCES
                                                                      : zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open %s: %s\n", kDevice, strerror(errno));
        return rc;
    }
    ifreq req{};
    // Without IFF_NO_PI each packet would carry a four-byte header in front of the IP data.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        int err = errno;
        close(fd);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to attach TUN interface '%s': %s\n", ifname,
                     strerror(err));
        return err == EPERM || err == EACCES ? ZR_EACCES : zrerror__fromErrno(err);
    }
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Either failure, of the eventfd or of the allocation, leaves tun null and shares the cleanup
    // below; closing fd also detaches the interface.
    auto* tun = stopFd >= 0 ? new (std::nothrow) zrtun_s : nullptr;
    if (!tun) {
        if (stopFd >= 0) close(stopFd);
        close(fd);
        return ZR_ENOMEM;
    }
    tun->fd = fd;
    tun->stopFd = stopFd;
    *out = tun;
    return 0;
}

int zrtun__read(zrtun_s* tun, void* buffer, size_t size) {
    if (!tun || !buffer) return ZR_EINVAL;
    for (;;) {
        // Waits before the first read, so after a stop no further packet is handed out. Readiness
        // may be gone by the time of the read; EAGAIN then leads back here.
        int rc = waitFor(tun, POLLIN);
        if (rc < 0) return rc;
        ssize_t n = read(tun->fd, buffer, size);
        if (n >= 0) return int(n);
        if (errno != EAGAIN && errno != EINTR) return zrerror__fromErrno(errno);
    }
}

int zrtun__write(zrtun_s* tun, const void* packet, size_t length) {
    if (!tun || !packet) return ZR_EINVAL;
    for (;;) {
        // Tries at once and waits only when the device has no room, so a write after zrtun__stop
        // can still succeed; the stop is noticed only in waitFor.
        ssize_t n = write(tun->fd, packet, length);
        if (n >= 0) return int(n);
        if (errno == EINVAL) return ZR_EINVAL;  // the kernel refused the packet itself
        if (errno != EAGAIN && errno != EINTR) return zrerror__fromErrno(errno);
        int rc = waitFor(tun, POLLOUT);
        if (rc < 0) return rc;
    }
}

int zrtun__stop(zrtun_s* tun) {
    if (!tun) return 0;
    uint64_t one = 1;
    ssize_t n = write(tun->stopFd, &one, sizeof one);
    (void)n;
    return 0;
}

int zrtun__close(zrtun_s* tun) {
    if (!tun) return 0;
    close(tun->fd);
    close(tun->stopFd);
    delete tun;
    return 0;
}
