// zrtun: the Linux TUN device that stands in for the virtual network adapter: one layer-3
//   interface (IFF_TUN, no packet information) whose IPv4 packets are read and written whole.
// Threads: one thread may wait in zrtun__read while others call zrtun__write and zrtun__stop;
//   zrtun__close only after the reader has returned.
// Ownership: zrtun__open hands out a device the caller closes with zrtun__close (null: no-op).
// Errors: -3 (ZR_ENOENT) no /dev/net/tun; -17 (ZR_EACCES) the kernel refuses the interface
//   (no CAP_NET_ADMIN and no persistent device of this user); -6 (ZR_EINVAL) a bad interface
//   name; -18 (ZR_ECANCELED) a read or write ended by zrtun__stop; other errno codes mapped.
// Why a stop descriptor beside the device: a reader blocked on the device must end when the
//   tunnel closes, and closing a descriptor another thread polls is not a wake-up on Linux.
#pragma once

#include <cstddef>

struct zrtun_s;

enum { ZRTUN_IFNAME_MAX = 15 };

// 0 when /dev/net/tun exists (the kernel offers TUN devices), else -3 (ZR_ENOENT).
int zrtun__available();
// 1 when `ifname` names a TUN (or TAP) interface of this network namespace, 0 for another kind
// of interface; -6 (ZR_EINVAL) a bad name, a mapped errno for a missing interface.
int zrtun__isTunInterface(const char* ifname);
// Attaches to (creating when allowed) the TUN interface `ifname`: at most 15 characters of
// [A-Za-z0-9_.-]. *out is null after a failure.
int zrtun__open(zrtun_s** out, const char* ifname);
// Waits for one packet (or the stop) and copies it; the packet's length (cut to `size`).
int zrtun__read(zrtun_s* tun, void* buffer, size_t size);
// Writes one packet, waiting for room unless stopped; the bytes written.
int zrtun__write(zrtun_s* tun, const void* packet, size_t length);
// Ends every wait, now and later. 0.
int zrtun__stop(zrtun_s* tun);
int zrtun__close(zrtun_s* tun);
