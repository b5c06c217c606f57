// zrsocket: one socket API over two families: 2 = IPv4, 1 = local pipe (an AF_UNIX stream
//   socket named by a short pipe name), so that HTTP code runs unchanged over either.
// Threads: a socket is used by one thread at a time; the layer has no locks of its own. Host
//   name lookups may block; so does every call on a blocking socket.
// Ownership: zrsocket_socket and zrsocket_accept return a new socket the caller frees with
//   zrsocket_close; ZRSOCKET_INVALID means "no socket". Out-addresses are left untouched on
//   failure.
// Errors: 0 or a byte count, else a negative runtime code: -11 (ZR_ETIMEDOUT) a would-block IPv4
//   call or an expired wait, -2 (ZR_EAGAIN) a would-block pipe call, -4 (ZR_ENOTIMPL) an unknown
//   family, -3 (ZR_ENOENT) an option without a translation, -5 (ZR_EBADSTATE) a pipe in the wrong
//   state, -6 (ZR_EINVAL) a malformed address, -17 (ZR_EACCES) a refused pipe peer, -23 (ZR_EEXIST)
//   a pipe name some live server already holds, -35 (ZR_ECONNRESET) a reset or broken connection.
// Tests: connect, send, writev and recv consult the fault seam (runtime/zrfault.h).
// Why poll() only: select() corrupts memory for descriptors >= 1024 and caps the set size.
#pragma once

#include <cstddef>
#include <cstdint>

enum { ZRSOCKET_FAMILY_PIPE = 1, ZRSOCKET_FAMILY_IPV4 = 2 };
enum { ZRSOCKET_STREAM = 1, ZRSOCKET_DGRAM = 2 };

// Every address is this 64-byte record; 64 is the length passed and returned by every call.
// IPv4: data[0..1] port, data[2..5] address, both in network byte order, the rest zero.
// Local pipe: data holds the pipe name, NUL-terminated, at most 61 characters.
struct zrsockaddr_s {
    uint16_t family;
    uint8_t data[62];
};
enum { ZRSOCKADDR_LEN = 64, ZRSOCKET_PIPE_NAME_MAX = 61 };

struct zrsocket_s;
typedef zrsocket_s* zrsocket_t;
#define ZRSOCKET_INVALID (reinterpret_cast<zrsocket_t>(static_cast<intptr_t>(-1)))

// Poll entry and its event bits. Errors and hang-ups are reported whether asked for or not.
enum {
    ZRSOCKET_POLLIN = 0x01,
    ZRSOCKET_POLLPRI = 0x02,
    ZRSOCKET_POLLOUT = 0x04,
    ZRSOCKET_POLLERR = 0x08,
    ZRSOCKET_POLLHUP = 0x10,
    ZRSOCKET_POLLNVAL = 0x20,
};
struct zrsocket_pollfd_s {
    zrsocket_t socket;
    uint16_t events;
    uint16_t revents;
};

struct zrsocket_iovec_s {
    void* base;
    size_t length;
};

// Option levels and numbers as peers and callers speak them; translated to Linux inside.
enum {
    ZRSOCKET_SOL_SOCKET = 0xFFFF,
    ZRSOCKET_SOL_TCP = 6,
    ZRSOCKET_SOL_IP = 0,
    ZRSOCKET_SO_REUSEADDR = 4,
    ZRSOCKET_SO_SNDBUF = 4097,
    ZRSOCKET_SO_RCVBUF = 4098,
    ZRSOCKET_SO_NONBLOCK = 4099,   // a 32-bit 0 or 1; the only option pipes honour
    ZRSOCKET_SO_REUSEPORT = 4100,  // several listening sockets of one port (one per event loop)
    ZRSOCKET_TCP_NODELAY = 1,
    ZRSOCKET_TCP_CORK = 3,  // a 32-bit 0 or 1: 1 holds partial segments until set back to 0
    // On a listener, a 32-bit count of seconds: a connection is handed to accept only once its
    // first bytes came, or that long after its handshake when none came.
    ZRSOCKET_TCP_DEFER_ACCEPT = 9,
    ZRSOCKET_IP_MULTICAST_IF = 9,
    ZRSOCKET_IP_MULTICAST_TTL = 10,
    ZRSOCKET_IP_MULTICAST_LOOP = 11,
    ZRSOCKET_IP_ADD_MEMBERSHIP = 12,
    ZRSOCKET_IP_DROP_MEMBERSHIP = 13,
    ZRSOCKET_IP_PKTINFO = 19,
};

// Ignores SIGPIPE process-wide (unless the program installed its own handler). Socket
// creation calls it too. Always 0.
int zrsocket_init();

// type 1 stream, 2 datagram (pipes are always streams). A pipe socket holds no descriptor
// until it is bound or connected. ZRSOCKET_INVALID on failure (logged).
zrsocket_t zrsocket_socket(int family, int type, int protocol);
// Closes and frees; ZRSOCKET_INVALID or null is a harmless no-op answering 0.
int zrsocket_close(zrsocket_t socket);
// Always -4 (ZR_ENOTIMPL): half-closing is not part of this layer.
int zrsocket_shutdown(zrsocket_t socket, int how);
// The system's shutdown, for the TCP server's own use: ZRSOCKET_SHUT_WR ends this side's writes
// (a half-close under an answer), ZRSOCKET_SHUT_RDWR both directions (a listener stops taking
// connections at once). Pipes included. -6 (ZR_EINVAL) for an unusable socket or another `how`;
// the system's failure as a runtime code otherwise.
enum { ZRSOCKET_SHUT_WR = 1, ZRSOCKET_SHUT_RDWR = 2 };
int zrsocket_sysShutdown(zrsocket_t socket, int how);

// Pipe bind creates the server socket file (0600 in a 0700 folder) and starts listening: -23
// (ZR_EEXIST) when a live server holds the name (a stale file is replaced), -5 (ZR_EBADSTATE) when
// already bound or connected, -6 (ZR_EINVAL) for a bad or over-long name.
int zrsocket_bind(zrsocket_t socket, const zrsockaddr_s* address, int length);
// Pipes: no-op (bind already listens).
int zrsocket_listen(zrsocket_t socket, int backlog);
// The new socket, or ZRSOCKET_INVALID (would-block included, not logged; also, unlogged, for a
// listener ended by zrsocket_sysShutdown in both directions). On pipes a peer of another user
// (see zrsocket_setPipeAccess) is closed at once and never returned.
zrsocket_t zrsocket_accept(zrsocket_t socket, zrsockaddr_s* address, int* length);
// IPv4: a non-blocking connect in progress answers 0; pipes are connected on return.
int zrsocket_connect(zrsocket_t socket, const zrsockaddr_s* address, int length);
// Waits until a connect in progress is done: ms < 0 answers 0 at once, expiry -11 (ZR_ETIMEDOUT), a
// failed connect its mapped error. Pipes answer 0.
int zrsocket_connectWait(zrsocket_t socket, int ms);

// A send flag: the bytes may wait in the kernel for more (or for the close, whose FIN then
// leaves in the same segment). Only for bytes that are followed at once by more or by the close;
// ignored on pipes.
enum { ZRSOCKET_MSG_MORE = 0x8000 };

// Byte counts; 0 from a receive is the orderly end of the stream. Sends never raise SIGPIPE.
int zrsocket_send(zrsocket_t socket, const void* data, size_t length, int flags);
int zrsocket_recv(zrsocket_t socket, void* buffer, size_t size, int flags);
int zrsocket_sendto(zrsocket_t socket, const void* data, size_t length, int flags,
                    const zrsockaddr_s* address, int addressLength);
// The sender's address is stored when `address` is given (*length must be 64 or more).
int zrsocket_recvfrom(zrsocket_t socket, void* buffer, size_t size, int flags,
                      zrsockaddr_s* address, int* length);
// Gather write: the total sent (a short send stops there), or the error when nothing went out.
int zrsocket_writev(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count);
// The same with send flags (ZRSOCKET_MSG_MORE).
int zrsocket_writevFlags(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count, int flags);
int zrsocket_readv(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count);

// Pipes answer their stored (bound or connected) address.
int zrsocket_getsockname(zrsocket_t socket, zrsockaddr_s* address, int* length);
int zrsocket_getpeername(zrsocket_t socket, zrsockaddr_s* address, int* length);
// Pipes honour only ZRSOCKET_SO_NONBLOCK (length 4) and answer 0 for the rest without effect.
int zrsocket_getsockopt(zrsocket_t socket, int level, int option, void* value, int* length);
int zrsocket_setsockopt(zrsocket_t socket, int level, int option, const void* value, int length);

// Waits on a mixed set of IPv4 and pipe sockets (ms -1: no limit). Answers the number of entries
// with returned events, 0 on expiry, -21 (ZR_EINTR) when interrupted. An entry whose socket is
// ZRSOCKET_INVALID answers 1 at once with ZRSOCKET_POLLNVAL on that entry.
int zrsocket_poll(zrsocket_pollfd_s* entries, int count, int ms);

// Text to address: "" gives all zeros; an optional "scheme://" is skipped; "xxjl"+name is a pipe
// address (name cut to 61); a dotted quad with an optional ":port"; anything else is a host name,
// optionally with ":port", resolved to its first IPv4 address. -6 (ZR_EINVAL) for a dotted quad
// starting with '0', -16 (ZR_EUNSUPP) for an IPv6 form, -1 (ZR_EUNSPEC) when a name does not
// resolve.
int zrsocket_strntoaddr(const char* text, int length, zrsockaddr_s* address, int* addressLength);
int zrsocket_strtoaddr(const char* text, zrsockaddr_s* address, int* addressLength);
// Host names looked up by the two calls above since the process began (for the diagnostics
// pages).
int64_t zrsocket_getDnsQueryCount();
// "%u.%u.%u.%u:%u" (or without ":port" when it is 0) for IPv4, else -1. Answers the length;
// -7 (ZR_ERANGE) when the buffer is too small. `unused` is kept for callers of the two-family form.
int zrsocket_addrtostr(const zrsockaddr_s* address, int unused, char* buffer, size_t size);
// 0 when both are IPv4 addresses of equal length with the same host address (the port is not
// compared); non-zero otherwise, also when either is null (a missing address never matches).
int zrsocket_addrcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB);
// IPv4 equality tests, 0 when equal and -1 otherwise (also for other families or
// lengths below 64): the port alone; address and port; address and port with the lengths ignored.
int zrsocket_portcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB);
int zrsocket_addrportcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB);
int zrsocket_addrportcmpAnyLength(const zrsockaddr_s* a, const zrsockaddr_s* b);
// The descriptor of an IPv4 socket; 0 for any other.
int zrsocket_getHandle(zrsocket_t socket);
// The system descriptor of any socket, pipes included (for readiness backends that register
// descriptors); -1 for an unusable one.
int zrsocket_getDescriptor(zrsocket_t socket);
// 1 (default): vectors up to 4096 bytes in total are copied into one send, larger ones leave in
// one gathered send; 0: always one gathered send. `level` is the log level of the "WRITEV" lines
// (default 34).
int zrsocket_setWritevMode(int mode, int level);

// The uid that owns the peer's end of a loopback TCP connection, found in the kernel's socket
// table by the connection's exact four addresses (local: our end, peer: the other end, both IPv4
// of length 64): through the socket-diagnostics netlink family, else /proc/net/tcp and tcp6 (a
// peer on an IPv6 socket with a mapped address is found as well). 0 and *uid; -3 (ZR_ENOENT)
// when no live process holds that socket (gone, or closed and lingering: the kernel then names no
// owner); -6 (ZR_EINVAL) for other addresses; -8 (ZR_EIO) when neither source can be read.
// Never cached; blocks only while the kernel answers.
int zrsocket_peerUid(const zrsockaddr_s* local, int localLength, const zrsockaddr_s* peer,
                     int peerLength, unsigned* uid);
// 1 when uid is this process's effective uid or root, else 0.
int zrsocket_isOwnUser(unsigned uid);

// A connected pair of non-blocking pipe sockets, for waking a poll loop from other threads.
int zrsocket_socketpair(zrsocket_t pair[2]);

// The pipe of the machine's privileged helper, a system service: every process resolves it in
// ZRSOCKET_SYSTEM_PIPE_FOLDER (below the folder the environment variable ZRSOCKET_SYSTEM_ROOT_ENV
// names, when set to an absolute path, for staged installs and tests), never in a per-user folder.
#define ZRSOCKET_SYSTEM_PIPE "xxjkthelper"
#define ZRSOCKET_SYSTEM_PIPE_FOLDER "/run/quillbox"
#define ZRSOCKET_SYSTEM_ROOT_ENV "KTHELPER_ROOT"

// Where pipe servers live and who may connect. folder: null keeps the default
// ($XDG_RUNTIME_DIR/quillbox, else the per-user data folder; the system pipe as above); a folder
// given holds every pipe, the system pipe too. group: -1 admits only
// peers of our own uid; a gid also admits uid 0 and members of that group and, with a folder given,
// makes later sockets 0660 and that folder 0750, owned by the group. Set at start-up.
int zrsocket_setPipeAccess(const char* folder, int group);
// The socket file path of a pipe name (for diagnostics and tests); -6 (ZR_EINVAL) when it cannot be
// built.
int zrsocket_pipePath(const char* name, char* buffer, size_t size);
