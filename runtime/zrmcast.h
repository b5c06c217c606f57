// zrmcast: an IPv4 multicast receiver that joins a group on one interface, watches its socket
//   with an event manager and hands each datagram to up to five listeners; it also sends
//   through the chosen interface.
// Threads: listeners run on the event manager's owner thread. Add and remove listeners on that
//   thread, or before the receiver is shared: the listener table has no lock.
// Ownership: zrmcast__new returns a receiver the caller frees with zrmcast__destroy (on the
//   owner thread, or once the loop no longer runs). Datagram buffers passed to listeners live
//   only during the call.
// Errors: -6 (ZR_EINVAL) an interface or group that is not IPv4, -8 (ZR_EIO) no socket, -15
//   (ZR_EFAULT) the group cannot be joined, the bind or event error otherwise; -9 (ZR_EBUSY) a
//   sixth listener, -3 (ZR_ENOENT) an unknown listener.
// Why the socket is bound to INADDR_ANY: Linux hands multicast datagrams only to sockets bound
//   to the wildcard (or group) address; the membership alone picks the interface.
#pragma once

#include <cstddef>

#include "runtime/zrevent.h"
#include "runtime/zrnetif.h"
#include "runtime/zrsocket.h"

struct zrmcast_s;

// (receiver, data, size, sender, sender length, group, group length, context)
typedef void (*zrmcast_listener_fn)(zrmcast_s* receiver, const void* data, int size,
                                    const zrsockaddr_s* sender, int senderLength,
                                    const zrsockaddr_s* group, int groupLength, void* context);

enum { ZRMCAST_MAX_LISTENERS = 5, ZRMCAST_MAX_DATAGRAM = 4096 };

// Opens, joins and starts watching on the interface's IPv4 address (the record is copied);
// `group` holds the group and its port. On failure nothing is left open and *out is null.
int zrmcast__new(zrmcast_s** out, zrem_s* manager, const zrnetif_s* netif,
                 const zrsockaddr_s* group, int groupLength);
int zrmcast__addListener(zrmcast_s* receiver, zrmcast_listener_fn callback, void* context);
// Removes the first pair matching both.
int zrmcast__removeListener(zrmcast_s* receiver, zrmcast_listener_fn callback, void* context);
// Sends from the receiver's socket (so through its interface); a byte count or an error.
int zrmcast__sendto(zrmcast_s* receiver, const void* data, size_t length, int flags,
                    const zrsockaddr_s* address, int addressLength);
// Leaves the group, closes the socket and frees the receiver. Null is a no-op.
int zrmcast__destroy(zrmcast_s* receiver);
