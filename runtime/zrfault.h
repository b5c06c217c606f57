// zrfault: the test seam in the runtime's file and socket calls, so that tests can meet the
//   failures the real system will not produce on demand: a short write, a full disk, an I/O
//   error in the middle of a stream, a refused connect.
// Threads: the hook is installed and removed atomically; it runs on the thread making the call
//   and must be thread-safe when the code under test uses several threads.
// Ownership: the hook's context belongs to whoever installed it and must outlive the
//   installation (remove it with zrfault__set(nullptr, nullptr) before freeing the context).
// Errors: the seam itself never fails; a hook's answer becomes the call's failure (see below).
// Why a process-wide hook and not a wrapped environment object: the file and socket calls are
//   plain functions used everywhere; when nothing is installed the seam costs one relaxed load.
#pragma once

#include <atomic>
#include <cstddef>

enum zrfault_op_e {
    ZRFAULT_FILE_OPEN = 1,   // KTFile__open, KTFile__openBeneath, KTFile__openTemp
    ZRFAULT_FILE_READ,       // KTFile__read, KTFile__pread
    ZRFAULT_FILE_WRITE,      // KTFile__write
    ZRFAULT_FILE_SYNC,       // KTFile__sync
    ZRFAULT_FILE_RENAME,     // KTFile__rename
    ZRFAULT_SOCKET_CONNECT,  // zrsocket_connect
    ZRFAULT_SOCKET_SEND,     // zrsocket_send, zrsocket_writev
    ZRFAULT_SOCKET_RECV,     // zrsocket_recv, zrsocket_readv
    ZRFAULT_SOCKET_DIAG,     // zrsocket_peerUid's netlink query (a failure: the /proc tables)
};

// The hook is asked before the call. It answers 0 to let the call run unchanged; a positive n to
// let a read or write move at most n bytes (a short transfer; ignored by the other operations); or
// a negative errno value (-ENOSPC, -EIO, -ECONNREFUSED, ...) to fail the call as if the system had
// answered that errno, which the runtime then maps as usual. `fd` is the descriptor concerned (-1
// for opens and renames), `length` the bytes asked for.
typedef int (*zrfault_fn)(void* context, int op, int fd, size_t length);

// Installs the process-wide hook (null removes it). Test use only.
void zrfault__set(zrfault_fn hook, void* context);

// Asks the installed hook about one call: 0 when none is installed.
int zrfault__ask(int op, int fd, size_t length);

// The seam's switch, read by the inline test below: one relaxed load when nothing is installed.
extern std::atomic<bool> zrfault_armed;

inline int zrfault__check(int op, int fd, size_t length) {
    if (!zrfault_armed.load(std::memory_order_relaxed)) return 0;
    return zrfault__ask(op, fd, length);
}
