// Multicast receiver and sender over the socket layer and an event manager.
#include "runtime/zrmcast.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// Turns a multicast group into calls to registered listeners. zrmcast__new opens, binds and joins
// a socket, then registers it with the event manager, which passes this record back to onReadable
// through the event's data pointer. onReadable reads one datagram per call and offers it to the
// listener table. Sending uses the same socket, so the options set at creation apply to it too.
// The event and the record are tied together: the event must be gone before the record is freed.
struct zrmcast_s {
    zrsocket_t socket;
    zrnetif_s netif;
    zrsockaddr_s group;
    int groupLength;
    zrem_s* manager;
    zrevent_s* event;
    struct {
        zrmcast_listener_fn callback;
        void* context;
    } listeners[ZRMCAST_MAX_LISTENERS];
    // Entries 0 to listenerCount - 1 are in use, without gaps and in the order they were added;
    // slots beyond that are never read.
    int listenerCount;
};

namespace {

const char kTag[] = "ZRMC";

const uint8_t* ipOf(const zrsockaddr_s* a) {
    return a->data + 2;
}
unsigned portOf(const zrsockaddr_s* a) {
    return (static_cast<unsigned>(a->data[0]) << 8) | a->data[1];
}

int onReadable(zrevent_s* event, int kind, uint32_t flags, int unused, void* pointer) {
    auto* receiver = static_cast<zrmcast_s*>(event->data);
    char buffer[ZRMCAST_MAX_DATAGRAM];
    zrsockaddr_s sender{};
    int senderLength = ZRSOCKADDR_LEN;
    int n = zrsocket_recvfrom(receiver->socket, buffer, sizeof(buffer), 0, &sender, &senderLength);
    // Only negative results end the call early: an empty datagram (n = 0) still goes to the
    // listeners, with size 0.
    if (n < 0) {
        if (n != ZR_ETIMEDOUT) zrlog__print(kTag, ZRLOG_WARNING, "recvfrom error: %d\n", n);
        return 0;
    }
    uint32_t from;
    memcpy(&from, ipOf(&sender), 4);
    zrlog__print(kTag, ZRLOG_DEBUG, "MULTICAST PACKET of size %d from -%lx-\n", n,
                 static_cast<unsigned long>(ntohl(from)));
    // A listener may remove itself: walk a copy.
    auto listeners = receiver->listeners;
    int count = receiver->listenerCount;
    for (int i = 0; i < count; ++i) {
        listeners[i].callback(receiver, buffer, n, &sender, senderLength, &receiver->group,
                              receiver->groupLength, listeners[i].context);
    }
    return 0;
}

// Failures of these options cost features (loop-back, interface, reach), not reception.
// clang-format off
#define FMT_MCAST_IF "Failed to call zrsocket_setsockopt(ZRSOCKET_IP_MULTICAST_IF): %d -- %s\n"
#define FMT_MCAST_LOOP "Failed to call zrsocket_setsockopt(ZRSOCKET_IP_MULTICAST_LOOP): %d -- %s\n"
#define FMT_MCAST_TTL "Failed to call zrsocket_setsockopt(ZRSOCKET_IP_MULTICAST_TTL): %d -- %s\n"
// clang-format on

}  // namespace

int zrmcast__new(zrmcast_s** out, zrem_s* manager, const zrnetif_s* netif,
                 const zrsockaddr_s* group, int groupLength) {
    if (out == nullptr || manager == nullptr) return ZR_EINVAL;
    *out = nullptr;
    const zrsockaddr_s* interfaceAddress = netif != nullptr ? &netif->address : nullptr;
    // A null netif arrives here as a null interfaceAddress, so this one test covers it before any
    // family is read.
    if (interfaceAddress == nullptr || group == nullptr ||
        interfaceAddress->family != ZRSOCKET_FAMILY_IPV4 || group->family != ZRSOCKET_FAMILY_IPV4 ||
        groupLength < 8) {
        zrlog__print("MCAST", ZRLOG_ERROR, "We only support IPv4 right now!\n");
        return ZR_EINVAL;
    }
    auto* receiver = new (std::nothrow) zrmcast_s{};
    if (receiver == nullptr) return ZR_ENOMEM;
    receiver->socket = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    if (receiver->socket == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create socket!\n");
        delete receiver;
        return ZR_EIO;
    }
    zrsocket_t s = receiver->socket;
    int one = 1;
    // Must come before the bind to have an effect there. A failure is only logged, because the
    // bind may still succeed if nobody else holds the port.
    int rc = zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, 4);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to call zrsocket_setsockopt(ZRSOCKET_SO_REUSEADDR): %d -- %d -- %s\n",
                     rc, rc, zrstrerror(rc));
    }
    // Only the groups this socket joined, not every group some socket of the host joined.
    int zero = 0;
    setsockopt(zrsocket_getHandle(s), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));

    zrsockaddr_s bindAddress{};
    bindAddress.family = ZRSOCKET_FAMILY_IPV4;
    // The port is copied as it stands, already in network order; the address bytes stay zero from
    // the initialiser.
    memcpy(bindAddress.data, group->data, 2);  // INADDR_ANY on the group's port
    rc = zrsocket_bind(s, &bindAddress, ZRSOCKADDR_LEN);
    const uint8_t* ip = ipOf(interfaceAddress);
    const uint8_t* g = ipOf(group);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "MCSOCK failed to bind (%u.%u.%u.%u:%u): %d\n", 0u, 0u,
                     0u, 0u, portOf(group), rc);
        zrsocket_close(s);
        delete receiver;
        return rc;
    }
    zrlog__print(kTag, ZRLOG_DEBUG, "MCSOCK bound on IP %u.%u.%u.%u:%u\n", 0u, 0u, 0u, 0u,
                 portOf(group));
    zrlog__print(kTag, ZRLOG_DEBUG, "MCSOCK IP_MULTICAST_IF on IP %u.%u.%u.%u\n", ip[0], ip[1],
                 ip[2], ip[3]);
    // Selects the interface for outgoing datagrams only; the one for reception is named in the
    // membership below.
    rc = zrsocket_setsockopt(s, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_IF, ip, 4);
    if (rc < 0) zrlog__print(kTag, ZRLOG_WARNING, FMT_MCAST_IF, rc, zrstrerror(rc));
    // Loop-back lets receivers on this host see what this socket sends; a TTL of 10 lets a
    // datagram pass at most nine routers.
    uint8_t loop = 1, ttl = 10;
    rc = zrsocket_setsockopt(s, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_LOOP, &loop, 1);
    if (rc < 0) zrlog__print(kTag, ZRLOG_WARNING, FMT_MCAST_LOOP, rc, zrstrerror(rc));
    rc = zrsocket_setsockopt(s, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_TTL, &ttl, 1);
    if (rc < 0) zrlog__print(kTag, ZRLOG_WARNING, FMT_MCAST_TTL, rc, zrstrerror(rc));

    receiver->netif = *netif;
    // Clipping bounds the copy when the caller passes a larger length; after a shorter one the
    // rest of the group stays zero.
    receiver->groupLength = groupLength < ZRSOCKADDR_LEN ? groupLength : ZRSOCKADDR_LEN;
    memcpy(&receiver->group, group, static_cast<size_t>(receiver->groupLength));
    receiver->manager = manager;

    zrlog__print(kTag, ZRLOG_DEBUG, "MCSOCK joining %u.%u.%u.%u on IP %u.%u.%u.%u\n", g[0], g[1],
                 g[2], g[3], ip[0], ip[1], ip[2], ip[3]);
    uint8_t membership[8];
    memcpy(membership, g, 4);
    memcpy(membership + 4, ip, 4);
    rc = zrsocket_setsockopt(s, ZRSOCKET_SOL_IP, ZRSOCKET_IP_ADD_MEMBERSHIP, membership, 8);
    // Unlike the options above, a failed join is fatal. The caller gets ZR_EFAULT; the underlying
    // code appears only in the log.
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "zrsocket_setsockopt ZRSOCKET_IP_ADD_MEMBERSHIP %u.%u.%u.%u: %d -- %s\n", g[0],
                     g[1], g[2], g[3], rc, zrstrerror(rc));
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to join group!\n");
        zrsocket_close(s);
        delete receiver;
        return ZR_EFAULT;
    }
    // Set before the event exists, so that a read finding no datagram cannot stall the manager's
    // thread.
    uint32_t nonBlocking = 1;
    zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &nonBlocking, 4);

    char name[32];
    snprintf(name, sizeof(name), "MC: %u.%u.%u.%u:%u", g[0], g[1], g[2], g[3], portOf(group));
    // Comes last because onReadable may run on the manager's thread from here on, and needs a
    // filled record.
    rc = zrem__newEvent(manager, &receiver->event, name, ZREVENT_TYPE_SOCKET, ZREVENT_READ, 0, s,
                        onReadable, receiver);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create event!\n");
        zrsocket_close(s);  // closing leaves the group
        delete receiver;
        return rc;
    }
    *out = receiver;
    return 0;
}

// Duplicates are not detected: a pair added twice is called twice per datagram and needs two
// removals.
int zrmcast__addListener(zrmcast_s* receiver, zrmcast_listener_fn callback, void* context) {
    if (receiver == nullptr || callback == nullptr) return ZR_EINVAL;
    if (receiver->listenerCount >= ZRMCAST_MAX_LISTENERS) return ZR_EBUSY;
    receiver->listeners[receiver->listenerCount].callback = callback;
    receiver->listeners[receiver->listenerCount].context = context;
    receiver->listenerCount++;
    return 0;
}

int zrmcast__removeListener(zrmcast_s* receiver, zrmcast_listener_fn callback, void* context) {
    if (receiver == nullptr) return ZR_EINVAL;
    for (int i = 0; i < receiver->listenerCount; ++i) {
        if (receiver->listeners[i].callback == callback &&
            receiver->listeners[i].context == context) {
            // Closes the gap and keeps the order: removing B from A, B, C, D leaves A, C, D and a
            // count of 3.
            for (int j = i + 1; j < receiver->listenerCount; ++j) {
                receiver->listeners[j - 1] = receiver->listeners[j];
            }
            receiver->listenerCount--;
            return 0;
        }
    }
    return ZR_ENOENT;
}

// The destination is always the caller's; the joined group is not filled in as a default.
int zrmcast__sendto(zrmcast_s* receiver, const void* data, size_t length, int flags,
                    const zrsockaddr_s* address, int addressLength) {
    if (receiver == nullptr) return ZR_EINVAL;
    return zrsocket_sendto(receiver->socket, data, length, flags, address, addressLength);
}

int zrmcast__destroy(zrmcast_s* receiver) {
    if (receiver == nullptr) return 0;
    if (receiver->event != nullptr) {
        // From another thread, wait until the owner let go: its callback reads the receiver.
        zrem__removeEvent(receiver->event, ZREVENT_REMOVE_CLOSE | ZREVENT_REMOVE_WAIT);
        // The removal above also closes the socket, which leaves the group, so this branch must
        // not close it again; what remains is to drop the receiver's own reference.
        zrevent__dnref(receiver->event);
    } else {
        const uint8_t* g = ipOf(&receiver->group);
        const uint8_t* ip = ipOf(&receiver->netif.address);
        zrlog__print(kTag, ZRLOG_DEBUG, "MCSOCK dropping %u.%u.%u.%u on IP %u.%u.%u.%u\n", g[0],
                     g[1], g[2], g[3], ip[0], ip[1], ip[2], ip[3]);
        uint8_t membership[8];
        memcpy(membership, g, 4);
        memcpy(membership + 4, ip, 4);
        int rc = zrsocket_setsockopt(receiver->socket, ZRSOCKET_SOL_IP, ZRSOCKET_IP_DROP_MEMBERSHIP,
                                     membership, 8);
        // Only logged, since the close that follows ends the membership anyway.
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "zrsocket_setsockopt ZRSOCKET_IP_DROP_MEMBERSHIP %u.%u.%u.%u: %d -- %s\n",
                         g[0], g[1], g[2], g[3], rc, zrstrerror(rc));
        }
        zrsocket_close(receiver->socket);
    }
    delete receiver;
    return 0;
}
