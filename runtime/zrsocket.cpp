// Sockets over BSD calls: IPv4 and local pipes (AF_UNIX streams in a private folder).
#include "runtime/zrsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "runtime/zrdatadir.h"
#include "runtime/zrerror.h"
#include "runtime/zrfault.h"
#include "runtime/zrlog.h"

// Wraps a descriptor in a heap record that callers hold as a zrsocket_t, so IPv4 sockets and local
// pipes share one set of calls. An IPv4 record has its descriptor from the start; a pipe made by
// zrsocket_socket gets one only at bind, which also listens, or at connect. Failures come back as
// negative codes mapped from errno, while calls that make a socket answer ZRSOCKET_INVALID. The
// pipe folder and group are shared under a mutex, and accept checks each pipe peer's user against
// them. The last part finds the user behind the other end of a local TCP connection.
struct zrsocket_s {
    uint16_t family;
    uint16_t state;
    // -1 for a pipe that is neither bound nor connected yet. The record owns the descriptor, and
    // zrsocket_close closes it.
    int fd;
    zrsockaddr_s address;  // pipes: the bound or connected address
    // A bound pipe's socket file as bind made it: only that file goes at the close.
    std::string boundPath;
    dev_t boundDev = 0;
    ino_t boundIno = 0;
};

namespace {
// Counts the calls to the system resolver, failed ones included. Relaxed order is enough because
// no other data is published through it.
std::atomic<int64_t> g_dnsQueries{0};
}  // namespace

namespace {

const char kTag[] = "ZRSOCK";

// Bits of the record's state. Bound and Connected are set for pipes only, where they stop a second
// bind or connect. Closed is set when a pipe read meets a reset, and later reads then answer 0 at
// once. NonBlocking mirrors the descriptor's own flag.
enum : uint16_t {
    kStateBound = 0x0001,
    kStateConnected = 0x0002,
    kStateClosed = 0x0020,
    kStateShutDown = 0x0040,  // shut down both ways by its owner: a listener then takes no more
    kStateNonBlocking = 0x0100,
};

// Mode 1 lets zrsocket_writevFlags copy small IPv4 writes into one buffer; with another value the
// vectors are handed to the system as they are. The level is the one its trace lines are logged
// at.
int g_writevMode = 1;
int g_writevLevel = ZRLOG_DEBUG3;

// Guards the folder and the group below. It is held only while they are read or set, not during
// file system or socket calls.
std::mutex g_pipeAccessMutex;
std::string g_pipeFolder;  // empty: the default folder
// -1 means that no group is let in: only the process's own user may connect to a pipe.
int g_pipeGroup = -1;

// Two values stand for no socket: null and ZRSOCKET_INVALID, which the creating calls answer on
// failure. Both must be ruled out before the record is read.
bool isUsable(zrsocket_t socket) {
    return socket != nullptr && socket != ZRSOCKET_INVALID;
}

// Called before anything can write to a socket: a peer that goes away must cost an EPIPE, not
// the process. A handler the program installed itself is left alone.
void ignoreSigpipe() {
    static std::once_flag once;
    // Run once per process, since the creating calls and zrsocket_init all come through here. A
    // SIGPIPE handler that the program installs after the first call is therefore not touched
    // again.
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

// A fault the seam asks for, as an errno (0 for none); a short transfer lowers *length.
int injected(int op, int fd, size_t* length) {
    // A negative answer is an errno to fake, so -EPIPE gives EPIPE. A positive one is a cap on the
    // transfer: 100 lowers a length of 500 to 100, while 800 leaves it at 500. The caller must use
    // *length after this call, not its earlier value.
    int answer = zrfault__check(op, fd, *length);
    if (answer < 0) return -answer;
    if (answer > 0 && static_cast<size_t>(answer) < *length) *length = static_cast<size_t>(answer);
    return 0;
}

// The same condition has two codes: a pipe answers ZR_EAGAIN, an IPv4 socket ZR_ETIMEDOUT. Code
// that handles both families has to treat either one as "try again later".
int wouldBlockCode(zrsocket_t socket) {
    return socket->family == ZRSOCKET_FAMILY_PIPE ? ZR_EAGAIN : ZR_ETIMEDOUT;
}

bool isWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Needs 8 bytes: 2 of family, 2 of port and 4 of address. Port and address are stored in network
// order in the record already, so they are copied without a swap. Pipe addresses are refused here,
// which is why callers branch on the family first.
int toSystem(const zrsockaddr_s* address, int length, sockaddr_in* out) {
    if (address == nullptr || length < 8) return ZR_EINVAL;
    if (address->family != ZRSOCKET_FAMILY_IPV4) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to convert sockaddr family %d!\n", address->family);
        return ZR_EUNSPEC;
    }
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    memcpy(&out->sin_port, address->data, 2);
    memcpy(&out->sin_addr.s_addr, address->data + 2, 4);
    return 0;
}

// The reverse of toSystem. The record is zeroed first, so the bytes after the address do not hold
// old stack contents.
void fromSystem(const sockaddr_in& in, zrsockaddr_s* out) {
    memset(out, 0, sizeof(*out));
    out->family = ZRSOCKET_FAMILY_IPV4;
    memcpy(out->data, &in.sin_port, 2);
    memcpy(out->data + 2, &in.sin_addr.s_addr, 4);
}

// A null address means that the caller does not want it, and that is a success. Otherwise *length
// must hold the room on entry and receives the size written; when it is missing or too small
// nothing is written.
int storeAddress(const zrsockaddr_s& from, zrsockaddr_s* address, int* length) {
    if (address == nullptr) return 0;
    if (length == nullptr || *length < ZRSOCKADDR_LEN) return ZR_EINVAL;
    *address = from;
    *length = ZRSOCKADDR_LEN;
    return 0;
}

// ---- local pipes -------------------------------------------------------------------------

std::string dataFolder() {
    char buffer[4096];
    // The empty answer travels up through pipeFolder to buildPipePath, which turns it into
    // ZR_ENOENT.
    if (zrsys__getDataDir(buffer, sizeof(buffer)) < 0) return std::string();
    std::string dir(buffer);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Chooses the folder by a fixed precedence: the one set with zrsocket_setPipeAccess, then the
// machine-wide folder for the system service's name, then the user's XDG_RUNTIME_DIR, then the
// data folder. Server and client both come through here, so they meet only if these inputs agree
// in both processes.
std::string pipeFolder(const char* name) {
    std::lock_guard<std::mutex> lock(g_pipeAccessMutex);
    if (!g_pipeFolder.empty()) return g_pipeFolder;
    // The system service's pipe is the machine's, one for every user: a per-user folder would
    // leave each client looking where the service never binds.
    if (strcmp(name, ZRSOCKET_SYSTEM_PIPE) == 0) {
        const char* root = getenv(ZRSOCKET_SYSTEM_ROOT_ENV);
        // The root is a prefix and counts only as an absolute path. Its trailing slashes are cut
        // before the folder is added, so "/tmp/t/" acts as "/tmp/t"; a missing or relative value
        // leaves the plain system folder.
        std::string base = root != nullptr && root[0] == '/' ? root : "";
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + ZRSOCKET_SYSTEM_PIPE_FOLDER;
    }
    // A relative value is ignored: it would depend on the current directory, and server and client
    // could end up in different places.
    const char* run = getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/') return std::string(run) + "/quillbox";
    return dataFolder();
}

// The name becomes the last part of a path, so it must be a single component: a slash, "." or ".."
// would lead out of the pipe folder.
bool validPipeName(const char* name) {
    // Looking one byte past the maximum tells a name of exactly the maximum length, which is
    // accepted, from a longer one, without reading on to its end.
    size_t n = strnlen(name, ZRSOCKET_PIPE_NAME_MAX + 1);
    if (n == 0 || n > ZRSOCKET_PIPE_NAME_MAX) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

// The one place where a pipe name turns into a socket path; bind, connect and zrsocket_pipePath
// all use it and so agree on the file. It touches nothing on disk. The folder is handed back only
// to a caller that has to create it.
int buildPipePath(const char* name, sockaddr_un* out, std::string* folder) {
    if (!validPipeName(name)) {
        zrlog__print(kTag, ZRLOG_ERROR, "NP: invalid pipe name\n");
        return ZR_EINVAL;
    }
    std::string dir = pipeFolder(name);
    if (dir.empty()) return ZR_ENOENT;
    std::string path = dir + "/" + name;
    // sun_path must also hold the terminating zero, so a path as long as the array is already too
    // long. On Linux the array has 108 bytes, which leaves 107 for the path.
    if (path.size() >= sizeof(out->sun_path)) {
        zrlog__print(kTag, ZRLOG_ERROR, "NP: pipe path too long (%zu bytes): %s\n", path.size(),
                     path.c_str());
        return ZR_EINVAL;
    }
    memset(out, 0, sizeof(*out));
    out->sun_family = AF_UNIX;
    memcpy(out->sun_path, path.c_str(), path.size() + 1);
    if (folder != nullptr) *folder = dir;
    return 0;
}

// Tries the last folder first and walks up only when a parent is missing. For "/a/b/c" with only
// "/a" there, the first mkdir gives ENOENT, the call for "/a/b" succeeds, and "c" is then made by
// the second try. Parents are made with 0700, whatever mode the last folder gets.
int mkdirs(const std::string& path, mode_t mode) {
    // EEXIST is also what mkdir says when a plain file has that name; preparePipeFolder checks
    // afterwards that it really is a folder.
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return -1;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return -1;
    if (mkdirs(path.substr(0, slash), 0700) != 0) return -1;
    return (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) ? 0 : -1;
}

// The folder must be ours, a real folder, and closed to others: it is what keeps strangers
// away from the socket files between bind and chmod.
int preparePipeFolder(const std::string& dir, int group) {
    // With a group, its members may enter and list the folder but not create or remove files in
    // it. Without one, only the owner gets in.
    mode_t mode = group >= 0 ? 0750 : 0700;
    if (mkdirs(dir, mode) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "NP: cannot create pipe folder %s: %d\n", dir.c_str(),
                     code);
        return code;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link placed at this path fails the folder test
    // instead of leading the server elsewhere.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        zrlog__print(kTag, ZRLOG_ERROR, "NP: pipe folder %s is not a folder of ours\n",
                     dir.c_str());
        return ZR_EACCES;
    }
    // The group is changed before the mode is widened, so an existing 0700 folder does not open to
    // its former group in between. A uid of -1 leaves the owner as it is.
    if (group >= 0 && st.st_gid != static_cast<gid_t>(group) &&
        chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
        return zrerror__fromErrno(errno);
    }
    // Needed even after a fresh mkdir: the umask may have taken bits away, and a folder that
    // already existed can have any mode.
    if ((st.st_mode & 07777) != mode && chmod(dir.c_str(), mode) != 0) {
        return zrerror__fromErrno(errno);
    }
    return 0;
}

// Decides from the credentials the kernel recorded for the peer, so the client sends nothing about
// itself. The own user is admitted at once; others only when a group is set, and then root, a
// process whose effective group matches, or a user who is a member. A failed lookup on the way
// refuses the peer.
bool peerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == geteuid()) return true;
    int group;
    {
        std::lock_guard<std::mutex> lock(g_pipeAccessMutex);
        group = g_pipeGroup;
    }
    if (group < 0) return false;
    if (cred.uid == 0 || cred.gid == static_cast<gid_t>(group)) return true;
    passwd pw{};
    passwd* found = nullptr;
    char buffer[2048];
    // The peer credentials carry one group only, so supplementary membership has to come from the
    // user database. An unknown uid, or an entry too large for the buffer, counts as not allowed.
    if (getpwuid_r(cred.uid, &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return false;
    gid_t groups[256];
    int n = 256;
    // getgrouplist answers -1 when the user has more groups than the array holds. Such a peer is
    // refused rather than judged by a partial list.
    if (getgrouplist(found->pw_name, found->pw_gid, groups, &n) < 0) return false;
    for (int i = 0; i < n; ++i) {
        if (groups[i] == static_cast<gid_t>(group)) return true;
    }
    return false;
}

const char* pipeName(const zrsockaddr_s* address) {
    return reinterpret_cast<const char*>(address->data);
}

// Does the whole server start: prepares the folder, clears away a dead server's file, then binds,
// sets access and listens. The record takes the descriptor only after all of that succeeded, so
// after a failure it is still unbound and bind can be tried again.
int pipeBind(zrsocket_t socket, const zrsockaddr_s* address, int length) {
    if (socket->fd >= 0 || (socket->state & (kStateBound | kStateConnected))) return ZR_EBADSTATE;
    // The shortest valid address is 2 bytes of family and one character of name, hence 3.
    if (address == nullptr || length < 3 || address->family != ZRSOCKET_FAMILY_PIPE) {
        return ZR_EINVAL;
    }
    // The name goes into a zeroed record, read up to ZRSOCKET_PIPE_NAME_MAX at most, so bytes
    // behind the caller's name do not become part of the stored address.
    zrsockaddr_s copy{};
    copy.family = ZRSOCKET_FAMILY_PIPE;
    memcpy(copy.data, address->data, strnlen(pipeName(address), ZRSOCKET_PIPE_NAME_MAX));
    sockaddr_un sun;
    std::string dir;
    int rc = buildPipePath(pipeName(&copy), &sun, &dir);
    if (rc < 0) return rc;
    // A group is let into a folder named for it, never into the user's own default folders.
    int group;
    {
        std::lock_guard<std::mutex> lock(g_pipeAccessMutex);
        group = g_pipeFolder.empty() ? -1 : g_pipeGroup;
    }
    rc = preparePipeFolder(dir, group);
    if (rc < 0) return rc;

    // One server per name: a live server keeps its name; a file left by a dead one is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return zrerror__fromErrno(errno);
    int probeRc = ::connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    // Saved at once, because the close that follows may overwrite errno.
    int probeErr = errno;
    close(probe);
    if (probeRc == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create pipe server: %d!\n", ZR_EEXIST);
        return ZR_EEXIST;
    }
    // ECONNREFUSED means that the file exists but nobody listens on it. It is removed only if it
    // is a socket, so a plain file or a link of that name survives. After other errors, such as
    // ENOENT when there is no file, bind decides and reports a name that is still taken.
    if (probeErr == ECONNREFUSED) {
        struct stat st {};
        if (lstat(sun.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sun.sun_path);
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return zrerror__fromErrno(errno);
    // The order matters: the file's mode and group are set before listen, and until listen the
    // kernel refuses connections. No client can therefore get in while the file still has the
    // access bits that bind gave it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 ||
        chmod(sun.sun_path, group >= 0 ? 0660 : 0600) != 0 ||
        (group >= 0 && chown(sun.sun_path, static_cast<uid_t>(-1), group) != 0) ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Mapped before the close, which could change errno.
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create pipe server: %d!\n", code);
        close(fd);
        return code;
    }
    // A pipe has no descriptor while its mode is being chosen, so setNonBlocking only left a note
    // in the state; it is applied to the new descriptor here.
    if (socket->state & kStateNonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket->fd = fd;
    socket->address = copy;
    socket->state |= kStateBound;
    struct stat bound {};
    // Device and inode identify this very file. If lstat fails, boundPath stays empty and the
    // close removes nothing.
    if (lstat(sun.sun_path, &bound) == 0) {
        socket->boundPath = sun.sun_path;
        socket->boundDev = bound.st_dev;
        socket->boundIno = bound.st_ino;
    }
    return 0;
}

// Unlike bind it creates no folder, so a missing server simply shows as connect's error. The
// record is changed only after success, and a failed attempt can be repeated on the same socket,
// for example while a server is still starting.
int pipeConnect(zrsocket_t socket, const zrsockaddr_s* address, int length) {
    if (socket->fd >= 0 || (socket->state & (kStateBound | kStateConnected))) return ZR_EBADSTATE;
    if (address == nullptr || length < 3 || address->family != ZRSOCKET_FAMILY_PIPE) {
        return ZR_EINVAL;
    }
    zrsockaddr_s copy{};
    copy.family = ZRSOCKET_FAMILY_PIPE;
    memcpy(copy.data, address->data, strnlen(pipeName(address), ZRSOCKET_PIPE_NAME_MAX));
    sockaddr_un sun;
    int rc = buildPipePath(pipeName(&copy), &sun, nullptr);
    if (rc < 0) return rc;
    zrlog__print(kTag, ZRLOG_DEBUG, "NP: Connecting Socket %p\n", static_cast<void*>(socket));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return zrerror__fromErrno(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create pipe client: %d\n", code);
        close(fd);
        return code;
    }
    // Non-blocking mode is applied only after the connection stands, so connect itself runs on a
    // blocking descriptor and its result is final when this function answers.
    if (socket->state & kStateNonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket->fd = fd;
    socket->address = copy;
    socket->state |= kStateConnected;
    zrlog__print(kTag, ZRLOG_DEBUG, "NP: Connect complete %p\n", static_cast<void*>(socket));
    return 0;
}

// On success the record takes over the descriptor. On ZRSOCKET_INVALID the descriptor is still the
// caller's, who must close it. The state starts at 0, which means blocking and unconnected, so
// callers add the bits that the descriptor already has.
zrsocket_t newRecord(uint16_t family, int fd) {
    auto* socket = new (std::nothrow) zrsocket_s{};
    if (socket == nullptr) return ZRSOCKET_INVALID;
    socket->family = family;
    socket->fd = fd;
    return socket;
}

int setNonBlocking(zrsocket_t socket, bool on) {
    // The state mirrors the descriptor's flag (every change goes through here or is made at
    // creation), so an unchanged mode costs no system call.
    if (socket->fd >= 0 && on == ((socket->state & kStateNonBlocking) != 0)) return 0;
    if (on) {
        socket->state |= kStateNonBlocking;
    } else {
        socket->state &= ~kStateNonBlocking;
    }
    // An unbound pipe stops here: the bit is remembered, and pipeBind or pipeConnect applies it to
    // the descriptor they make.
    if (socket->fd < 0) return 0;
    int flags = fcntl(socket->fd, F_GETFL);
    if (flags < 0 ||
        fcntl(socket->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to ioctlsocket(FIONBIO, 0x%x): %lu %d!\n",
                     on ? 1 : 0, static_cast<unsigned long>(errno), code);
        return code;
    }
    return 0;
}

// Option pairs to Linux; 0 when translated, -3 for a pair without one, -16 for known pairs
// this system does not support.
int translateOption(int level, int option, int* linuxLevel, int* linuxOption) {
    struct Row {
        int level, option, linuxLevel, linuxOption;
    };
    static const Row kRows[] = {
        {ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
        {ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEPORT, SOL_SOCKET, SO_REUSEPORT},
        {ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
        {ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
        {ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
        {ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_CORK, IPPROTO_TCP, TCP_CORK},
        {ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_DEFER_ACCEPT, IPPROTO_TCP, TCP_DEFER_ACCEPT},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP},
        {ZRSOCKET_SOL_IP, ZRSOCKET_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO},
    };
    // The outputs are written only for a pair found in the table, so callers must not read them
    // after a negative answer.
    for (const Row& row : kRows) {
        if (row.level == level && row.option == option) {
            *linuxLevel = row.linuxLevel;
            *linuxOption = row.linuxOption;
            return 0;
        }
    }
    if (level == ZRSOCKET_SOL_IP && (option == 24 || option == 25)) return ZR_EUNSUPP;
    return ZR_ENOENT;
}

// Integer options may come as one byte; Linux wants an int for all but the multicast
// TTL and loop bytes.
bool wantsInt(int linuxLevel, int linuxOption) {
    return linuxLevel == SOL_SOCKET || linuxLevel == IPPROTO_TCP ||
           (linuxLevel == IPPROTO_IP && linuxOption == IP_PKTINFO);
}

// Accepts digits only and at least one of them; *out is written only on success. The limit is
// tested after each digit, so the value cannot overflow: with the limit 65535 it is at most 65535
// before the next multiplication, which gives 655359 at most.
bool parseDecimal(const char* p, const char* end, uint32_t limit, uint32_t* out) {
    if (p == end) return false;
    uint32_t value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > limit) return false;
    }
    *out = value;
    return true;
}

// A dotted quad with an optional ":port"; false when the text does not have that shape.
bool parseDotted(const char* p, const char* end, uint32_t* host, uint32_t* port) {
    uint32_t parts[4];
    for (int i = 0; i < 4; ++i) {
        const char* q = p;
        while (q < end && *q >= '0' && *q <= '9') ++q;
        // At most three digits per part and a value up to 255. An empty part, as in "1..2.3",
        // fails in parseDecimal.
        if (q - p > 3 || !parseDecimal(p, q, 255, &parts[i])) return false;
        p = q;
        if (i < 3) {
            if (p == end || *p != '.') return false;
            ++p;
        }
    }
    *port = 0;
    if (p != end) {
        if (*p != ':' || !parseDecimal(p + 1, end, 65535, port)) return false;
    }
    *host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return true;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex groups with at least two colons ("fe80::1", "[::1]:80"): no host name looks like that.
bool looksLikeIpv6(const char* p, const char* end) {
    int colons = 0;
    for (const char* q = p; q < end; ++q) {
        if (*q == ':') {
            ++colons;
        } else if (!isHex(*q) && *q != '.' && *q != '[' && *q != ']') {
            return false;
        }
    }
    // One colon is just a host with a port: "abc:80" passes the character test but has to reach
    // the resolver.
    return colons >= 2;
}

void makeIpv4(uint32_t hostOrder, uint32_t port, zrsockaddr_s* out) {
    memset(out, 0, sizeof(*out));
    out->family = ZRSOCKET_FAMILY_IPV4;
    uint16_t p = htons(static_cast<uint16_t>(port));
    uint32_t a = htonl(hostOrder);
    memcpy(out->data, &p, 2);
    memcpy(out->data + 2, &a, 4);
}

// Resolves "host" or "host:port" to one IPv4 address. The call blocks for as long as the system
// resolver takes, so it does not belong on a thread that must keep responding.
int resolveHost(const char* p, const char* end, zrsockaddr_s* out) {
    const char* colon = nullptr;
    for (const char* q = p; q < end; ++q) {
        if (*q == ':') colon = q;
    }
    uint32_t port = 0;
    const char* hostEnd = end;
    if (colon != nullptr) {
        hostEnd = colon;
        // A port that is not a number from 0 to 65535 does not fail the call. The text after the
        // colon is dropped and the port is 0.
        if (!parseDecimal(colon + 1, end, 65535, &port)) port = 0;
    }
    std::string host(p, static_cast<size_t>(hostEnd - p));
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid. Naming one
    // socket type keeps the resolver from listing the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    g_dnsQueries.fetch_add(1, std::memory_order_relaxed);
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        // getaddrinfo has its own error numbers; errno means something only for EAI_SYSTEM. The
        // other failures all become ZR_EUNSPEC.
        int code = (rc == EAI_SYSTEM) ? zrerror__fromErrno(errno) : ZR_EUNSPEC;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to gethostbyname: %lu %d!\n",
                     static_cast<unsigned long>(rc < 0 ? -rc : rc), code);
        if (result != nullptr) freeaddrinfo(result);
        return code;
    }
    // Only the first address is used, in the order the resolver chose.
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    makeIpv4(ntohl(in->sin_addr.s_addr), port, out);
    freeaddrinfo(result);
    return 0;
}

// The shared precondition of the port comparisons: both records are there, long enough and IPv4,
// so the 6 bytes of port and address may be read.
bool ipv4Pair(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB) {
    return a != nullptr && b != nullptr && lengthA >= ZRSOCKADDR_LEN && lengthB >= ZRSOCKADDR_LEN &&
           a->family == ZRSOCKET_FAMILY_IPV4 && b->family == ZRSOCKET_FAMILY_IPV4;
}

}  // namespace

// Calling it is optional for SIGPIPE: zrsocket_socket and zrsocket_socketpair do the same step
// themselves.
int zrsocket_init() {
    ignoreSigpipe();
    return 0;
}

// For a pipe only the record is made, and type and protocol are ignored; the descriptor comes at
// bind or connect. For IPv4 a type other than ZRSOCKET_DGRAM gives a stream socket. The descriptor
// is close-on-exec, so programs the process starts do not inherit it.
zrsocket_t zrsocket_socket(int family, int type, int protocol) {
    ignoreSigpipe();
    if (family == ZRSOCKET_FAMILY_PIPE) {
        zrsocket_t socket = newRecord(ZRSOCKET_FAMILY_PIPE, -1);
        zrlog__print(kTag, ZRLOG_DEBUG, "NP: New Socket -> %p\n", static_cast<void*>(socket));
        return socket;
    }
    if (family != ZRSOCKET_FAMILY_IPV4) return ZRSOCKET_INVALID;
    int linuxType = type == ZRSOCKET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(AF_INET, linuxType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create socket: %lu %d!\n",
                     static_cast<unsigned long>(errno), zrerror__fromErrno(errno));
        return ZRSOCKET_INVALID;
    }
    zrsocket_t socket = newRecord(ZRSOCKET_FAMILY_IPV4, fd);
    // Without a record nothing owns the descriptor, so it would leak if it were not closed here.
    if (socket == ZRSOCKET_INVALID) close(fd);
    return socket;
}

// Frees the record as well as the descriptor, so the handle must not be used by any thread
// afterwards. Null and ZRSOCKET_INVALID are accepted and do nothing.
int zrsocket_close(zrsocket_t socket) {
    if (!isUsable(socket)) return 0;
    if (socket->family == ZRSOCKET_FAMILY_PIPE) {
        zrlog__print(kTag, ZRLOG_DEBUG, "NP: Closing Socket -> %p\n", static_cast<void*>(socket));
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "CLOSING SOCKET %p\n", static_cast<void*>(socket));
    }
    if (socket->fd >= 0) close(socket->fd);
    // A server's name leaves with it, so no dead socket file is left for clients to find; a
    // file that a later server put in its place stays.
    struct stat st {};
    if (!socket->boundPath.empty() && lstat(socket->boundPath.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_dev == socket->boundDev && st.st_ino == socket->boundIno)
        unlink(socket->boundPath.c_str());
    delete socket;
    return 0;
}

int zrsocket_shutdown(zrsocket_t socket, int how) {
    return ZR_ENOTIMPL;
}

int zrsocket_sysShutdown(zrsocket_t socket, int how) {
    int fd = zrsocket_getDescriptor(socket);
    // Only the write side or both sides can be shut down; other values are refused. A pipe that
    // has no descriptor yet is an invalid argument here too.
    if (fd < 0 || (how != ZRSOCKET_SHUT_WR && how != ZRSOCKET_SHUT_RDWR)) return ZR_EINVAL;
    // Marked first: a loop thread that sees the listener readable the moment it is shut down
    // must already know it has ended.
    if (how == ZRSOCKET_SHUT_RDWR) socket->state |= kStateShutDown;
    if (::shutdown(fd, how == ZRSOCKET_SHUT_WR ? SHUT_WR : SHUT_RDWR) != 0) {
        int code = zrerror__fromErrno(errno);
        // The system refused, so the mark is taken back; left in place it would make
        // zrsocket_accept turn away a listener that still works.
        if (how == ZRSOCKET_SHUT_RDWR) socket->state &= ~kStateShutDown;
        return code;
    }
    return 0;
}

// For an IPv4 socket this only binds, and zrsocket_listen must follow on a server. For a pipe,
// pipeBind has the server listening already when it answers.
int zrsocket_bind(zrsocket_t socket, const zrsockaddr_s* address, int length) {
    if (!isUsable(socket)) return ZR_EINVAL;
    if (socket->family == ZRSOCKET_FAMILY_PIPE) return pipeBind(socket, address, length);
    sockaddr_in sin;
    int rc = toSystem(address, length, &sin);
    if (rc < 0) return rc;
    if (::bind(socket->fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to bind: %lu %d!\n",
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    return 0;
}

int zrsocket_listen(zrsocket_t socket, int backlog) {
    if (!isUsable(socket)) return ZR_EINVAL;
    // pipeBind already called listen with the system's maximum, so the backlog given here has no
    // effect on a pipe.
    if (socket->family == ZRSOCKET_FAMILY_PIPE) return 0;
    if (::listen(socket->fd, backlog) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to listen: %lu %d!\n",
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    return 0;
}

// Answers ZRSOCKET_INVALID both when nothing is waiting and on an error; real errors are told
// apart only in the log. The peer's address is optional. If it is wanted but the length is missing
// or too small, the accepted connection is closed again.
zrsocket_t zrsocket_accept(zrsocket_t socket, zrsockaddr_s* address, int* length) {
    if (!isUsable(socket) || socket->fd < 0) return ZRSOCKET_INVALID;
    // A listener its owner shut down stays readable until its event is gone; it has ended, and
    // asking the system would only hear "not listening" again.
    if (socket->state & kStateShutDown) return ZRSOCKET_INVALID;
    if (socket->family == ZRSOCKET_FAMILY_PIPE) {
        zrlog__print(kTag, ZRLOG_DEBUG, "NP: Accepting Socket %p\n", static_cast<void*>(socket));
        for (;;) {
            int fd = accept4(socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (!isWouldBlock(errno)) {
                    zrlog__print(kTag, ZRLOG_ERROR, "NP: ACCEPT: Failed Completion %p %d\n",
                                 static_cast<void*>(socket), zrerror__fromErrno(errno));
                }
                return ZRSOCKET_INVALID;
            }
            if (!peerAllowed(fd)) {
                ucred cred{};
                socklen_t len = sizeof(cred);
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                zrlog__print(kTag, ZRLOG_WARNING, "NP: refused pipe peer uid %u pid %d on %s\n",
                             static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid),
                             pipeName(&socket->address));
                close(fd);
                // A refused peer must not end a blocking accept, so that one waits for the next
                // client. A non-blocking listener answers at once; if more clients are queued, it
                // stays readable and the caller is told again.
                if (socket->state & kStateNonBlocking) return ZRSOCKET_INVALID;
                continue;
            }
            zrsocket_t accepted = newRecord(ZRSOCKET_FAMILY_PIPE, fd);
            if (accepted == ZRSOCKET_INVALID) {
                close(fd);
                return ZRSOCKET_INVALID;
            }
            // An accepted pipe starts in blocking mode whatever the listener's mode is: accept4
            // was called without SOCK_NONBLOCK, and the state says the same. An accepted IPv4
            // socket takes over the listener's mode.
            accepted->state = kStateConnected;
            // A pipe client has no name of its own, so the connection carries the listener's
            // address, and that is also what the caller gets as the peer.
            accepted->address = socket->address;
            if (storeAddress(socket->address, address, length) < 0) {
                zrsocket_close(accepted);
                return ZRSOCKET_INVALID;
            }
            zrlog__print(kTag, ZRLOG_DEBUG, "NP: Accepted New Socket %p\n",
                         static_cast<void*>(accepted));
            return accepted;
        }
    }
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    int fd;
    do {
        // A non-blocking listener hands out non-blocking sockets in the same system call.
        fd = accept4(socket->fd, reinterpret_cast<sockaddr*>(&sin), &len,
                     SOCK_CLOEXEC | ((socket->state & kStateNonBlocking) ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // The state is read again because another thread may have shut the listener down while
        // this one waited in accept4. That is a wanted end and is not logged as an error.
        if (!isWouldBlock(errno) && !(socket->state & kStateShutDown)) {
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to accept: %lu %d!\n",
                         static_cast<unsigned long>(errno), zrerror__fromErrno(errno));
        }
        return ZRSOCKET_INVALID;
    }
    zrsocket_t accepted = newRecord(ZRSOCKET_FAMILY_IPV4, fd);
    if (accepted == ZRSOCKET_INVALID) {
        close(fd);
        return ZRSOCKET_INVALID;
    }
    // The descriptor was made with SOCK_NONBLOCK, and the state has to agree: setNonBlocking
    // trusts the bit and would otherwise skip a change that is needed.
    if (socket->state & kStateNonBlocking) accepted->state |= kStateNonBlocking;
    zrsockaddr_s peer;
    fromSystem(sin, &peer);
    if (storeAddress(peer, address, length) < 0) {
        zrsocket_close(accepted);
        return ZRSOCKET_INVALID;
    }
    return accepted;
}

// 0 does not prove that the connection stands. On a non-blocking IPv4 socket it may still be under
// way, and zrsocket_connectWait gives the outcome. A pipe is connected when this answers 0.
int zrsocket_connect(zrsocket_t socket, const zrsockaddr_s* address, int length) {
    if (!isUsable(socket)) return ZR_EINVAL;
    if (socket->family == ZRSOCKET_FAMILY_PIPE) return pipeConnect(socket, address, length);
    sockaddr_in sin;
    int rc = toSystem(address, length, &sin);
    if (rc < 0) return rc;
    int fault = zrfault__check(ZRFAULT_SOCKET_CONNECT, socket->fd, 0);
    // The faked error is put into errno so that it takes the same path as a real one, including
    // the test for a connection in progress.
    if (fault < 0) errno = -fault;
    if (fault < 0 || ::connect(socket->fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        if (errno == EINPROGRESS || errno == EAGAIN) return 0;
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to connect: %lu %d!\n",
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    return 0;
}

// Finishes a non-blocking connect by waiting until the socket is writable. It answers 0 at once
// for a pipe, whose connect was already complete, and for a negative time, in which case nothing
// has been checked.
int zrsocket_connectWait(zrsocket_t socket, int ms) {
    if (!isUsable(socket)) return ZR_EINVAL;
    if (socket->family == ZRSOCKET_FAMILY_PIPE || ms < 0) return 0;
    pollfd pfd{socket->fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return zrerror__fromErrno(errno);
    if (rc == 0) return ZR_ETIMEDOUT;
    // A socket becomes writable when its connect fails as well as when it succeeds. SO_ERROR tells
    // the two apart: 0 for a connection, or for example ECONNREFUSED when the other side turned it
    // down.
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
        int code = zrerror__fromErrno(error);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to connect: %lu %d!\n",
                     static_cast<unsigned long>(error), code);
        return code;
    }
    return 0;
}

static_assert(int(ZRSOCKET_MSG_MORE) == int(MSG_MORE), "the flag is handed to the system as it is");

// The caller's flags the system may see; MSG_MORE means nothing to a pipe.
static int sendFlags(zrsocket_t socket, int flags) {
    // Flags outside this set are dropped without an error. MSG_NOSIGNAL is always added, so
    // writing to a vanished peer gives EPIPE even if the process has its own SIGPIPE arrangement.
    int keep = MSG_OOB | MSG_DONTROUTE;
    if (socket->family != ZRSOCKET_FAMILY_PIPE) keep |= MSG_MORE;
    return (flags & keep) | MSG_NOSIGNAL;
}

// May send less than asked, and the caller goes on from the count answered. A full send buffer on
// a non-blocking socket gives the code from wouldBlockCode and is not logged, since it is part of
// normal work.
int zrsocket_send(zrsocket_t socket, const void* data, size_t length, int flags) {
    if (length > INT_MAX) length = INT_MAX;  // counts are answered as int
    if (!isUsable(socket) || socket->fd < 0) return ZR_EINVAL;
    ssize_t n;
    // May also shorten the length, so the send below can be a partial one. A faked error goes
    // through errno and the same mapping as a real one.
    if (int fault = injected(ZRFAULT_SOCKET_SEND, socket->fd, &length)) {
        errno = fault;
        n = -1;
    } else {
        do {
            n = ::send(socket->fd, data, length, sendFlags(socket, flags));
        } while (n < 0 && errno == EINTR);
    }
    if (n >= 0) return static_cast<int>(n);
    if (isWouldBlock(errno)) return wouldBlockCode(socket);
    int code = zrerror__fromErrno(errno);
    if (socket->family == ZRSOCKET_FAMILY_PIPE) {
        zrlog__print(kTag, ZRLOG_ERROR, "SEND: failed to write to named pipe: %d\n", code);
    } else {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to send(%u,%u,0x%x): %lu %d\n",
                     static_cast<unsigned>(socket->fd), static_cast<unsigned>(length), flags,
                     static_cast<unsigned long>(errno), code);
    }
    return code;
}

// 0 for a non-empty buffer means that the stream has ended. "Nothing there yet" on a non-blocking
// socket is a negative code, so the two cannot be confused.
int zrsocket_recv(zrsocket_t socket, void* buffer, size_t size, int flags) {
    if (size > INT_MAX) size = INT_MAX;  // counts are answered as int
    if (!isUsable(socket) || socket->fd < 0) return ZR_EINVAL;
    if (socket->state & kStateClosed) return 0;
    ssize_t n;
    if (int fault = injected(ZRFAULT_SOCKET_RECV, socket->fd, &size)) {
        errno = fault;
        n = -1;
    } else {
        do {
            // Only the out-of-band and peek flags reach the system; the others are masked off. A
            // signal restarts the call.
            n = ::recv(socket->fd, buffer, size, flags & (MSG_OOB | MSG_PEEK));
        } while (n < 0 && errno == EINTR);
    }
    if (n >= 0) return static_cast<int>(n);
    if (isWouldBlock(errno)) return wouldBlockCode(socket);
    if (socket->family == ZRSOCKET_FAMILY_PIPE && errno == ECONNRESET) {
        // A pipe whose writer vanished is an orderly end, from now on.
        socket->state |= kStateClosed;
        zrlog__print(kTag, ZRLOG_DEBUG, "NP: Read On Closed Pipe, Always Returning 0! %p #1\n",
                     static_cast<void*>(socket));
        return 0;
    }
    int code = zrerror__fromErrno(errno);
    zrlog__print(kTag, ZRLOG_WARNING, "Failed to recv(%u,%u,0x%x): %lu %d\n",
                 static_cast<unsigned>(socket->fd), static_cast<unsigned>(size), flags,
                 static_cast<unsigned long>(errno), code);
    return code;
}

int zrsocket_sendto(zrsocket_t socket, const void* data, size_t length, int flags,
                    const zrsockaddr_s* address, int addressLength) {
    if (!isUsable(socket) || socket->fd < 0) return ZR_EINVAL;
    // Without a target the socket's own connection decides, and a pipe has no other peer than
    // that; both cases are a plain send.
    if (socket->family == ZRSOCKET_FAMILY_PIPE || address == nullptr) {
        return zrsocket_send(socket, data, length, flags);
    }
    sockaddr_in sin;
    int rc = toSystem(address, addressLength, &sin);
    if (rc < 0) return rc;
    ssize_t n;
    do {
        n = ::sendto(socket->fd, data, length, (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    // Pipes went to zrsocket_send above, so only the IPv4 code for "would block" is possible here.
    if (isWouldBlock(errno)) return ZR_ETIMEDOUT;
    int code = zrerror__fromErrno(errno);
    zrlog__print(kTag, ZRLOG_ERROR, "Failed to sendto: %lu %d!\n",
                 static_cast<unsigned long>(errno), code);
    return code;
}

int zrsocket_recvfrom(zrsocket_t socket, void* buffer, size_t size, int flags,
                      zrsockaddr_s* address, int* length) {
    if (!isUsable(socket) || socket->fd < 0) return ZR_EINVAL;
    if (socket->family == ZRSOCKET_FAMILY_PIPE) {
        int n = zrsocket_recv(socket, buffer, size, flags);
        if (n >= 0 && storeAddress(socket->address, address, length) < 0) return ZR_EINVAL;
        return n;
    }
    // Tested before the read: a datagram leaves the system's queue when it is received and would
    // be lost if the address could not be stored afterwards.
    if (address != nullptr && (length == nullptr || *length < ZRSOCKADDR_LEN)) return ZR_EINVAL;
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    ssize_t n;
    do {
        n = ::recvfrom(socket->fd, buffer, size, flags & (MSG_OOB | MSG_PEEK),
                       reinterpret_cast<sockaddr*>(&sin), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (isWouldBlock(errno)) return ZR_ETIMEDOUT;
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to recv(%u,%u,0x%x): %lu %d\n",
                     static_cast<unsigned>(socket->fd), static_cast<unsigned>(size), flags,
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    if (address != nullptr) {
        zrsockaddr_s from;
        fromSystem(sin, &from);
        // The answer needs no test, as the room was checked before the read.
        storeAddress(from, address, length);
    }
    return static_cast<int>(n);
}

int zrsocket_writev(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count) {
    return zrsocket_writevFlags(socket, vectors, count, 0);
}

// Sends several pieces as one write, in one of two ways: small IPv4 writes are copied together and
// go through zrsocket_send, the rest goes to sendmsg as it is. The answer is the number of bytes
// over all vectors, so after a short write the caller must work out which vector to go on from.
int zrsocket_writevFlags(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count, int flags) {
    if (!isUsable(socket) || socket->fd < 0 || count < 0 || (count > 0 && vectors == nullptr)) {
        return ZR_EINVAL;
    }
    const char kWritev[] = "WRITEV";
    int level = g_writevLevel;
    zrlog__print(kWritev, level, "Entering zrsocket_write with %d vectors (mode %d):\n", count,
                 g_writevMode);
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += vectors[i].length;
    if (int fault = zrfault__check(ZRFAULT_SOCKET_SEND, socket->fd, total); fault < 0) {
        return zrerror__fromErrno(-fault);
    }

    // Large answers leave in one gathered send too: a send per piece costs a system call and a
    // segment each.
    if (socket->family == ZRSOCKET_FAMILY_PIPE || g_writevMode != 1 || total > 4096) {
        if (socket->family != ZRSOCKET_FAMILY_PIPE) {
            zrlog__print(kWritev, level, "Calling WSASend with %d vectors:\n", count);
        }
        // Pipes write every vector completely, so one message never arrives interleaved.
        int sent = 0;
        int index = 0;
        size_t offset = 0;
        while (index < count) {
            // Steps over a finished vector and also over an empty one, whose length 0 equals the
            // fresh offset. The system is thus not called with nothing to send, and a write of
            // only empty vectors answers 0.
            if (offset == vectors[index].length) {
                ++index;
                offset = 0;
                continue;
            }
            iovec iov[64];
            int n = 0;
            // At most 64 vectors go into one system call. A pipe comes round the loop for the
            // rest, while an IPv4 socket answers a short count and leaves the rest to the caller.
            for (int i = index; i < count && n < 64; ++i, ++n) {
                // Only the first vector can be partly sent already; the ones after it start at
                // their beginning.
                size_t skip = (i == index) ? offset : 0;
                iov[n].iov_base = static_cast<char*>(vectors[i].base) + skip;
                iov[n].iov_len = vectors[i].length - skip;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(n);
            ssize_t done = ::sendmsg(socket->fd, &msg, sendFlags(socket, flags));
            if (done < 0) {
                if (errno == EINTR) continue;
                // Bytes that already left must be reported, or the caller would send them again.
                // The error itself is not lost: if it lasts, the next call meets it with nothing
                // sent.
                if (sent > 0) break;
                if (isWouldBlock(errno)) return wouldBlockCode(socket);
                int code = zrerror__fromErrno(errno);
                zrlog__print(kWritev, ZRLOG_ERROR, "WSASend failed: %lu %d!\n",
                             static_cast<unsigned long>(errno), code);
                return code;
            }
            sent += static_cast<int>(done);
            size_t left = static_cast<size_t>(done);
            // Moves index and offset past what was sent. With vectors of 10, 20 and 30 bytes and
            // 25 bytes sent, the first is used up, 15 remain, and the next round starts at byte 15
            // of the second.
            while (index < count && left >= vectors[index].length - offset) {
                left -= vectors[index].length - offset;
                ++index;
                offset = 0;
            }
            offset += left;
            if (socket->family != ZRSOCKET_FAMILY_PIPE) break;  // one gathered send
        }
        zrlog__print(kWritev, level, "Leaving zrsocket_write with %d bytes\n", sent);
        return sent;
    }

    // Small pieces go out as one segment rather than one packet each.
    zrlog__print(kWritev, level, "Collating into single buffer to call send on...\n");
    char buffer[4096];
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        // An empty vector may have a null base, which memcpy must not be given even for 0 bytes.
        // The sum was at most 4096 when this path was chosen, so the copies fit.
        if (vectors[i].length > 0) memcpy(buffer + at, vectors[i].base, vectors[i].length);
        at += vectors[i].length;
    }
    int rc = zrsocket_send(socket, buffer, at, flags);
    zrlog__print(kWritev, level, "Leaving zrsocket_write with %d bytes\n", rc);
    return rc;
}

// Fills the vectors in order with one receive. A short count is normal, and 0 means the end of the
// stream. Like zrsocket_recv it honours and sets the closed mark of a pipe, so the two can be
// mixed on one socket.
int zrsocket_readv(zrsocket_t socket, const zrsocket_iovec_s* vectors, int count) {
    if (!isUsable(socket) || socket->fd < 0 || count < 0 || (count > 0 && vectors == nullptr)) {
        return ZR_EINVAL;
    }
    if (socket->state & kStateClosed) return 0;
    iovec iov[64];
    // Vectors after the 64th are left untouched, and the caller sees a shorter count.
    int n = count < 64 ? count : 64;
    for (int i = 0; i < n; ++i) {
        iov[i].iov_base = vectors[i].base;
        iov[i].iov_len = vectors[i].length;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t done;
    do {
        done = ::recvmsg(socket->fd, &msg, 0);
    } while (done < 0 && errno == EINTR);
    if (done >= 0) return static_cast<int>(done);
    if (isWouldBlock(errno)) return wouldBlockCode(socket);
    // A reset is treated as the end of the stream, as in zrsocket_recv, and the mark makes later
    // reads answer 0 without a system call.
    if (socket->family == ZRSOCKET_FAMILY_PIPE && errno == ECONNRESET) {
        socket->state |= kStateClosed;
        return 0;
    }
    int code = zrerror__fromErrno(errno);
    zrlog__print(kTag, ZRLOG_WARNING, "WSARecv failed: %lu %d!\n",
                 static_cast<unsigned long>(errno), code);
    return code;
}

namespace {

// The local or remote end of an IPv4 socket; a pipe answers the address it was opened with.
int socketName(zrsocket_t socket, zrsockaddr_s* address, int* length,
               int (*call)(int, sockaddr*, socklen_t*), const char* what) {
    if (!isUsable(socket) || address == nullptr || length == nullptr) return ZR_EINVAL;
    if (socket->family == ZRSOCKET_FAMILY_PIPE)
        return storeAddress(socket->address, address, length);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    if (call(socket->fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to %s: %lu %d!\n", what,
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    zrsockaddr_s out;
    fromSystem(sin, &out);
    return storeAddress(out, address, length);
}

}  // namespace

int zrsocket_getsockname(zrsocket_t socket, zrsockaddr_s* address, int* length) {
    return socketName(socket, address, length, ::getsockname, "getsockname");
}

int zrsocket_getpeername(zrsocket_t socket, zrsockaddr_s* address, int* length) {
    return socketName(socket, address, length, ::getpeername, "getpeername");
}

int zrsocket_getsockopt(zrsocket_t socket, int level, int option, void* value, int* length) {
    if (!isUsable(socket) || value == nullptr || length == nullptr) return ZR_EINVAL;
    if (level == ZRSOCKET_SOL_SOCKET && option == ZRSOCKET_SO_NONBLOCK) {
        if (*length < 4) return ZR_EINVAL;
        // Answered from the state and not from the system, so it also works for a pipe that has no
        // descriptor yet.
        uint32_t on = (socket->state & kStateNonBlocking) ? 1 : 0;
        if (socket->family == ZRSOCKET_FAMILY_PIPE) {
            zrlog__print(kTag, ZRLOG_DEBUG, on ? "NP: Get NONBLOCK %p\n" : "NP: Get BLOCK %p\n",
                         static_cast<void*>(socket));
        }
        memcpy(value, &on, 4);
        *length = 4;
        return 0;
    }
    // Other options do not apply to a pipe: the call succeeds but leaves value and length as they
    // were, so a caller should set a default first.
    if (socket->family == ZRSOCKET_FAMILY_PIPE) return 0;
    int linuxLevel, linuxOption;
    int rc = translateOption(level, option, &linuxLevel, &linuxOption);
    if (rc < 0) return rc;
    // *length is the room on entry and the size that the system wrote on return.
    socklen_t len = static_cast<socklen_t>(*length);
    if (getsockopt(socket->fd, linuxLevel, linuxOption, value, &len) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to getsockopt(0x%x, 0x%x): %lu %d!\n",
                     static_cast<unsigned>(level), static_cast<unsigned>(option),
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    *length = static_cast<int>(len);
    return 0;
}

int zrsocket_setsockopt(zrsocket_t socket, int level, int option, const void* value, int length) {
    if (!isUsable(socket) || value == nullptr || length <= 0) return ZR_EINVAL;
    if (level == ZRSOCKET_SOL_SOCKET && option == ZRSOCKET_SO_NONBLOCK) {
        if (length != 4) return ZR_EINVAL;
        uint32_t on;
        memcpy(&on, value, 4);
        if (socket->family == ZRSOCKET_FAMILY_PIPE) {
            zrlog__print(kTag, ZRLOG_DEBUG, on ? "NP: Set NONBLOCK %p\n" : "NP: Set BLOCK %p\n",
                         static_cast<void*>(socket));
        }
        return setNonBlocking(socket, on != 0);
    }
    // Options such as TCP_NODELAY mean nothing to a pipe. Answering 0 lets code that sets them run
    // unchanged on both families.
    if (socket->family == ZRSOCKET_FAMILY_PIPE) return 0;
    int linuxLevel, linuxOption;
    int rc = translateOption(level, option, &linuxLevel, &linuxOption);
    if (rc < 0) return rc;
    int widened;
    const void* data = value;
    socklen_t len = static_cast<socklen_t>(length);
    // Linux refuses an int option that is shorter than an int, so a single byte is widened first:
    // the byte 1 becomes the int 1. The multicast TTL and loop options are passed at the length
    // given.
    if (wantsInt(linuxLevel, linuxOption) && length < 4) {
        widened = *static_cast<const uint8_t*>(value);
        data = &widened;
        len = sizeof(widened);
    }
    if (setsockopt(socket->fd, linuxLevel, linuxOption, data, len) != 0) {
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to setsockopt(0x%x, 0x%x): %lu %d!\n",
                     static_cast<unsigned>(level), static_cast<unsigned>(option),
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    return 0;
}

// Translates the entries to the system's poll and back. It answers the number of entries with
// events, 0 when the time ran out, or a negative code. A negative time waits without limit.
int zrsocket_poll(zrsocket_pollfd_s* entries, int count, int ms) {
    if (count < 0 || (count > 0 && entries == nullptr)) return ZR_EINVAL;
    // All entries are checked before the system is asked. The first one without a socket ends the
    // call with the answer 1, and only that entry's revents has been written.
    for (int i = 0; i < count; ++i) {
        if (entries[i].socket == ZRSOCKET_INVALID || entries[i].socket == nullptr) {
            zrlog__print(kTag, ZRLOG_WARNING, "POLL: Invalid socket! %p\n",
                         static_cast<void*>(entries[i].socket));
            entries[i].revents = ZRSOCKET_POLLNVAL;
            return 1;
        }
    }
    pollfd small[64];
    std::unique_ptr<pollfd[]> large;
    pollfd* fds = small;
    // Up to 64 entries need no allocation. A longer list goes to the heap and is freed when the
    // function returns.
    if (count > 64) {
        large.reset(new (std::nothrow) pollfd[static_cast<size_t>(count)]);
        if (!large) return ZR_ENOMEM;
        fds = large.get();
    }
    for (int i = 0; i < count; ++i) {
        uint16_t want = entries[i].events;
        short events = 0;
        // A wish for hang-ups also asks for readability, since the end of a stream makes a socket
        // readable. An entry that asked only for ZRSOCKET_POLLHUP can therefore come back with
        // ZRSOCKET_POLLIN. POLLRDHUP adds the case where the peer closed just its sending side.
        if (want & (ZRSOCKET_POLLIN | ZRSOCKET_POLLHUP)) events |= POLLIN;
        if (want & ZRSOCKET_POLLHUP) events |= POLLRDHUP;
        if (want & ZRSOCKET_POLLPRI) events |= POLLPRI;
        if (want & ZRSOCKET_POLLOUT) events |= POLLOUT;
        fds[i].fd = entries[i].socket->fd;  // -1 for an unbound pipe: never ready
        fds[i].events = events;
        fds[i].revents = 0;
        entries[i].revents = 0;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(count), ms < 0 ? -1 : ms);
    if (rc < 0) {
        // Handed to the caller instead of being retried as in the transfer calls, so a loop gets
        // the chance to look at what the signal handler left for it.
        if (errno == EINTR) return ZR_EINTR;
        int code = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_ERROR, "select failed: %lu %d!\n",
                     static_cast<unsigned long>(errno), code);
        return code;
    }
    if (rc == 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "POLL:   -- timed out\n");
        return 0;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        short got = fds[i].revents;
        uint16_t out = 0;
        if (got & POLLIN) out |= ZRSOCKET_POLLIN;
        if (got & POLLPRI) out |= ZRSOCKET_POLLPRI;
        if (got & POLLOUT) out |= ZRSOCKET_POLLOUT;
        // Error, hang-up and invalid-descriptor events are reported by the system even when they
        // were not asked for, so an entry can be ready without any event it wanted.
        if (got & POLLERR) out |= ZRSOCKET_POLLERR;
        if (got & (POLLHUP | POLLRDHUP)) out |= ZRSOCKET_POLLHUP;
        if (got & POLLNVAL) out |= ZRSOCKET_POLLNVAL;
        entries[i].revents = out;
        if (out != 0) ++ready;
    }
    return ready;
}

// Tries the cheap readings of the text first and asks the resolver last: empty text, then a pipe
// name, a dotted IPv4 address, a refusal of IPv6 forms, and at the end a host name. Only the last
// step can block. The output is written only on success.
int zrsocket_strntoaddr(const char* text, int length, zrsockaddr_s* address, int* addressLength) {
    if (address == nullptr || addressLength == nullptr || *addressLength < ZRSOCKADDR_LEN) {
        return ZR_EINVAL;
    }
    if (text == nullptr) text = "";
    // A negative length means the text up to its zero. With a length the text need not end in a
    // zero, but a zero inside it still ends it early.
    size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    const char* p = text;
    const char* end = text + n;
    zrsockaddr_s out{};
    if (p == end) {
        *address = out;
        *addressLength = ZRSOCKADDR_LEN;
        return 0;
    }
    for (const char* q = p; q + 3 <= end; ++q) {
        if (q[0] == ':' && q[1] == '/' && q[2] == '/') {
            p = q + 3;
            break;
        }
    }
    if (end - p >= 4 && memcmp(p, "xxjl", 4) == 0) {
        out.family = ZRSOCKET_FAMILY_PIPE;
        size_t nameLength = static_cast<size_t>(end - p - 4);
        // A name that is too long is cut here, not refused. The other name rules are applied later
        // by buildPipePath, so an address made here can still fail at bind or connect.
        if (nameLength > ZRSOCKET_PIPE_NAME_MAX) nameLength = ZRSOCKET_PIPE_NAME_MAX;
        memcpy(out.data, p + 4, nameLength);
        *address = out;
        *addressLength = ZRSOCKADDR_LEN;
        return 0;
    }
    if (*p >= '0' && *p <= '9') {
        uint32_t host, port;
        // Text that starts with a digit but is no dotted address, such as "1st-host:80", falls
        // through to the checks below and on to the resolver.
        if (parseDotted(p, end, &host, &port)) {
            if (*p == '0') return ZR_EINVAL;  // the all-zero address has no dotted form here
            makeIpv4(host, port, &out);
            *address = out;
            *addressLength = ZRSOCKADDR_LEN;
            return 0;
        }
    }
    if (looksLikeIpv6(p, end)) {
        zrlog__print(kTag, ZRLOG_WARNING, "IPv6 addresses are not supported\n");
        return ZR_EUNSUPP;
    }
    int rc = resolveHost(p, end, &out);
    if (rc < 0) return rc;
    *address = out;
    *addressLength = ZRSOCKADDR_LEN;
    return 0;
}

int64_t zrsocket_getDnsQueryCount() {
    return g_dnsQueries.load(std::memory_order_relaxed);
}

int zrsocket_strtoaddr(const char* text, zrsockaddr_s* address, int* addressLength) {
    return zrsocket_strntoaddr(text, -1, address, addressLength);
}

// Answers the length of the text without the terminating zero. Only IPv4 addresses have a text
// form here; a pipe address gives ZR_EUNSPEC.
int zrsocket_addrtostr(const zrsockaddr_s* address, int unused, char* buffer, size_t size) {
    if (address == nullptr || buffer == nullptr || address->family != ZRSOCKET_FAMILY_IPV4) {
        return ZR_EUNSPEC;
    }
    const uint8_t* a = address->data + 2;
    // The port is stored high byte first, so it is put together by hand on any machine: 1F 90
    // gives 31 * 256 + 144 = 8080. Port 0 is left out of the text, and zrsocket_strtoaddr reads a
    // missing port as 0 again.
    unsigned port = (static_cast<unsigned>(address->data[0]) << 8) | address->data[1];
    int n = port != 0 ? snprintf(buffer, size, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port)
                      : snprintf(buffer, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    // snprintf answers the length it would have needed, so a value that reaches the size means the
    // text was cut.
    if (n < 0 || static_cast<size_t>(n) >= size) return ZR_ERANGE;
    return n;
}

// Orders IPv4 addresses and ignores the port. Different families give the difference of their
// numbers. Two addresses of the same other family give -1, so two pipe addresses do not compare as
// equal even when their names match.
int zrsocket_addrcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB) {
    if (a == nullptr || b == nullptr) return -1;
    if (a->family != b->family || a->family != ZRSOCKET_FAMILY_IPV4) {
        int diff = static_cast<int>(a->family) - static_cast<int>(b->family);
        return diff != 0 ? diff : -1;
    }
    if (lengthA != lengthB) return lengthA - lengthB;
    uint32_t x, y;
    memcpy(&x, a->data + 2, 4);
    memcpy(&y, b->data + 2, 4);
    x = ntohl(x);
    y = ntohl(y);
    return x == y ? 0 : (x < y ? -1 : 1);
}

// An equality test only: 0 for the same port, -1 for different ports or an unsuitable address. It
// gives no order and must not be used to sort.
int zrsocket_portcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB) {
    if (!ipv4Pair(a, lengthA, b, lengthB)) return -1;
    return memcmp(a->data, b->data, 2) == 0 ? 0 : -1;
}

int zrsocket_addrportcmp(const zrsockaddr_s* a, int lengthA, const zrsockaddr_s* b, int lengthB) {
    if (!ipv4Pair(a, lengthA, b, lengthB) || lengthA != lengthB) return -1;
    // Six bytes cover the 2 of the port and the 4 of the address. Both sides are in network order,
    // so no conversion is needed for equality.
    return memcmp(a->data, b->data, 6) == 0 ? 0 : -1;
}

int zrsocket_addrportcmpAnyLength(const zrsockaddr_s* a, const zrsockaddr_s* b) {
    // Passing the full length for both sides satisfies the length test, so the caller must be sure
    // that the two records are complete.
    if (!ipv4Pair(a, ZRSOCKADDR_LEN, b, ZRSOCKADDR_LEN)) return -1;
    return memcmp(a->data, b->data, 6) == 0 ? 0 : -1;
}

// Answers 0 for a pipe and for no socket, where zrsocket_getDescriptor answers the pipe's
// descriptor or -1. As 0 is also a valid descriptor number, use the other call when the value goes
// to the system.
int zrsocket_getHandle(zrsocket_t socket) {
    if (!isUsable(socket) || socket->family != ZRSOCKET_FAMILY_IPV4) return 0;
    return socket->fd;
}

int zrsocket_getDescriptor(zrsocket_t socket) {
    if (!isUsable(socket)) return -1;
    return socket->fd;
}

// Call it before other threads write: both values are plain variables that zrsocket_writevFlags
// reads without a lock.
int zrsocket_setWritevMode(int mode, int level) {
    g_writevMode = mode;
    g_writevLevel = level;
    return 0;
}

// Makes two connected pipe ends without a name or a file, both non-blocking from the start. The
// caller owns both and closes each one. On failure the array is left as it was.
int zrsocket_socketpair(zrsocket_t pair[2]) {
    if (pair == nullptr) return ZR_EINVAL;
    ignoreSigpipe();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return zrerror__fromErrno(errno);
    }
    zrsocket_t a = newRecord(ZRSOCKET_FAMILY_PIPE, fds[0]);
    zrsocket_t b = newRecord(ZRSOCKET_FAMILY_PIPE, fds[1]);
    if (a == ZRSOCKET_INVALID || b == ZRSOCKET_INVALID) {
        // Deleted directly and not through zrsocket_close, which would close the descriptor as
        // well; both descriptors are closed below whether or not their record was made.
        if (a != ZRSOCKET_INVALID) delete a;
        if (b != ZRSOCKET_INVALID) delete b;
        close(fds[0]);
        close(fds[1]);
        return ZR_ENOMEM;
    }
    // Must match the SOCK_NONBLOCK given above, because setNonBlocking relies on the state to know
    // the descriptor's mode.
    a->state = b->state = kStateConnected | kStateNonBlocking;
    pair[0] = a;
    pair[1] = b;
    return 0;
}

// Sets where later binds and connects look for pipes. A null folder goes back to the default ones,
// for which pipeBind ignores the group. The group is read anew for each accepted peer, so a change
// also reaches servers that are already listening; their socket files keep the access they were
// given.
int zrsocket_setPipeAccess(const char* folder, int group) {
    if (folder != nullptr && folder[0] != '/') return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(g_pipeAccessMutex);
    g_pipeFolder = folder != nullptr ? folder : "";
    while (g_pipeFolder.size() > 1 && g_pipeFolder.back() == '/') g_pipeFolder.pop_back();
    g_pipeGroup = group;
    return 0;
}

// Answers the path that a bind or connect would use at this moment, whether or not a server is
// there. The result is the length without the terminating zero, and the buffer needs one byte more
// than that.
int zrsocket_pipePath(const char* name, char* buffer, size_t size) {
    if (name == nullptr || buffer == nullptr) return ZR_EINVAL;
    sockaddr_un sun;
    int rc = buildPipePath(name, &sun, nullptr);
    if (rc < 0) return rc;
    size_t n = strlen(sun.sun_path);
    if (n >= size) return ZR_ERANGE;
    memcpy(buffer, sun.sun_path, n + 1);
    return static_cast<int>(n);
}

namespace {

// One end of a TCP connection as the kernel's tables spell it: the address's four bytes and the
// port, both in network order.
struct TcpEnd {
    uint32_t address;
    uint16_t port;
};

// The bytes are copied as they stand, so both fields stay in network order.
TcpEnd endOf(const zrsockaddr_s& a) {
    TcpEnd end;
    memcpy(&end.port, a.data, 2);
    memcpy(&end.address, a.data + 2, 4);
    return end;
}

// Whether a table address is the IPv4 address itself (an IPv4 socket) or its mapped IPv6 form.
bool sameAddress(int family, const uint32_t words[4], uint32_t address) {
    if (family == AF_INET) return words[0] == address;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) &&
           words[3] == address;
}

// The kernel's number for a listening TCP socket. The /proc tables print it in hexadecimal, as 0A,
// which is why the state is parsed with base 16 there.
enum { kTcpListen = 10 };

// Asks the socket-diagnostics family for the socket whose own end is `peer` and whose other end
// is `local`. 0 and the uid; -3 not there or held by no process; another code when the family
// cannot answer (then the /proc tables are read).
// The socket-diagnostics socket of this thread, kept open between questions: a server asks once
// per accepted connection, and making and closing a netlink socket each time cost more than the
// question. Closed when a question goes wrong, so that no late answer is read for the next one.
struct DiagSocket {
    int fd = -1;
    // Raised for each question and sent along with it. An answer with another number belongs to an
    // earlier question and is skipped.
    uint32_t seq = 0;
    ~DiagSocket() { drop(); }
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};
// One per thread, so no lock is needed around a question and its answer. The destructor closes the
// descriptor when the thread ends.
thread_local DiagSocket t_diag;

int diagPeerUid(int family, const TcpEnd& local, const TcpEnd& peer, unsigned* uid) {
    if (int fault = zrfault__check(ZRFAULT_SOCKET_DIAG, -1, 0); fault < 0)
        return zrerror__fromErrno(-fault);
    // Opened at the first question of a thread, and again after drop() closed it because of an
    // earlier failure.
    if (t_diag.fd < 0)
        t_diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const int fd = t_diag.fd;
    if (fd < 0) return zrerror__fromErrno(errno);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++t_diag.seq;
    message.request.sdiag_family = uint8_t(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All states are asked for; a listener is sorted out after the answer has come.
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    // Source and destination are seen from the peer's side: its own port is the source, ours the
    // destination. Swapped, the lookup would find our own socket and report our own user.
    id.idiag_sport = peer.port;
    id.idiag_dport = local.port;
    if (family == AF_INET) {
        id.idiag_src[0] = peer.address;
        id.idiag_dst[0] = local.address;
    } else {
        // An IPv6 socket that talks IPv4 holds the address as ::ffff:a.b.c.d: two zero words,
        // which the zeroed message already has, then 0xFFFF, then the IPv4 word.
        id.idiag_src[2] = id.idiag_dst[2] = htonl(0xFFFF);
        id.idiag_src[3] = peer.address;
        id.idiag_dst[3] = local.address;
    }
    // No cookie means that the socket is found by its addresses and ports alone.
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stands if no usable message turns up, so an empty or foreign answer is a failure and not a
    // "not found".
    int rc = ZR_EIO;
    alignas(nlmsghdr) char answer[8192];
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        rc = zrerror__fromErrno(errno);
    } else {
        // The kernel answers an exact lookup while the request is sent: nothing to wait for.
        ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0) rc = zrerror__fromErrno(errno);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // ENOENT is an ordinary answer, namely that no such connection exists, and it
                // keeps the socket open. The other errors mean that the question could not be
                // answered, and the caller then goes to /proc.
                rc = error->error == -ENOENT ? ZR_ENOENT : zrerror__fromErrno(-error->error);
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Only the very connection asked for, held open by a process: a closed socket
            // lingering in the table reports no owner (inode 0) and uid 0.
            const bool match =
                found->id.idiag_sport == peer.port && found->id.idiag_dport == local.port &&
                sameAddress(found->idiag_family, found->id.idiag_src, peer.address) &&
                sameAddress(found->idiag_family, found->id.idiag_dst, local.address) &&
                found->idiag_state != kTcpListen;
            if (!match || found->idiag_inode == 0) {
                rc = ZR_ENOENT;
                break;
            }
            *uid = found->idiag_uid;
            rc = 0;
            break;
        }
    }
    // One answer to one question: anything else leaves the socket in doubt.
    if (rc != 0 && rc != ZR_ENOENT) t_diag.drop();
    return rc;
}

// The same question to /proc/net/tcp or tcp6, whose rows print each address word and port as
// hexadecimal numbers of the host's order.
int procPeerUid(const char* table, bool mapped, const TcpEnd& local, const TcpEnd& peer,
                unsigned* uid) {
    std::ifstream in(table);
    if (!in) return ZR_EIO;
    auto spell = [mapped](const TcpEnd& end) {
        char text[48];
        if (mapped) {
            snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", htonl(0xFFFF), end.address,
                     ntohs(end.port));
        } else {
            snprintf(text, sizeof text, "%08X:%04X", end.address, ntohs(end.port));
        }
        return std::string(text);
    };
    // The row wanted is the peer's, so the peer stands in the first address column and our end in
    // the second.
    const std::string own = spell(peer), other = spell(local);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        char slot[16], from[64], to[64], state[8], queues[40], timer[40], retransmits[16];
        unsigned owner = 0;
        int timeout = 0;
        unsigned long inode = 0;
        // The widths keep each field inside its array. A row that does not give all ten values is
        // passed over.
        if (sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %u %d %lu", slot, from, to,
                   state, queues, timer, retransmits, &owner, &timeout, &inode) != 10)
            continue;
        if (own != from || other != to) continue;
        // The row was found but is a listener, or no process holds it any more, so its uid would
        // not name an owner.
        if (inode == 0 || strtoul(state, nullptr, 16) == kTcpListen) return ZR_ENOENT;
        *uid = owner;
        return 0;
    }
    return ZR_ENOENT;
}

}  // namespace

// Works only when both ends are on this machine, since the peer's socket is looked up in the local
// kernel. The diagnostics query is asked first; the /proc tables, which have to be read row by
// row, are used only when it cannot answer. *uid is written only on 0.
int zrsocket_peerUid(const zrsockaddr_s* local, int localLength, const zrsockaddr_s* peer,
                     int peerLength, unsigned* uid) {
    if (!local || !peer || !uid || localLength < ZRSOCKADDR_LEN || peerLength < ZRSOCKADDR_LEN ||
        local->family != ZRSOCKET_FAMILY_IPV4 || peer->family != ZRSOCKET_FAMILY_IPV4)
        return ZR_EINVAL;
    const TcpEnd ours = endOf(*local), theirs = endOf(*peer);
    int rc = diagPeerUid(AF_INET, ours, theirs, uid);
    // A program may have made the connection through an IPv6 socket. It is then listed under that
    // family with a mapped address, so "not found" counts only after both have been asked.
    if (rc == ZR_ENOENT) rc = diagPeerUid(AF_INET6, ours, theirs, uid);
    if (rc == 0 || rc == ZR_ENOENT) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Socket table query refused (%d): reading /proc\n", rc);
    rc = procPeerUid("/proc/net/tcp", false, ours, theirs, uid);
    if (rc == 0) return 0;
    const int mapped = procPeerUid("/proc/net/tcp6", true, ours, theirs, uid);
    if (mapped == 0) return 0;
    // One readable table without the row is enough for "not found". ZR_EIO is left for the case
    // where neither table could be read.
    return rc == ZR_ENOENT || mapped == ZR_ENOENT ? ZR_ENOENT : ZR_EIO;
}

int zrsocket_isOwnUser(unsigned uid) {
    // Root counts as the own user as well, as it can act for any user anyway. The effective uid is
    // compared, the same one that peerAllowed uses for pipes.
    return uid == 0 || uid == unsigned(geteuid()) ? 1 : 0;
}
