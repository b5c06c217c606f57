// zrerror: the process-wide table of result codes, their texts, and the maps from OS error numbers.
// Threads: every function is pure and may be called from any thread.
// Ownership: texts are static and never freed.
// Errors: every operation of the system answers 0 (or a positive count) on success and one of
//   the negative codes below on failure; nothing else crosses a module boundary.
// Why the Windows maps survive on Linux: peers and stored logs speak in Win32 and Winsock
//   numbers, and the errno map sits beside them so that each layer translates exactly once.
#pragma once

#include <cstdint>

enum zrerror_e : int {
    ZR_OK = 0,
    ZR_EUNSPEC = -1,       // "Unspecified Error"
    ZR_EAGAIN = -2,        // "Try Again": a local pipe operation that has not completed yet
    ZR_ENOENT = -3,        // "No Entry": absent, or an interface an object lacks
    ZR_ENOTIMPL = -4,      // "Not Implemented"
    ZR_EBADSTATE = -5,     // "Bad State"
    ZR_EINVAL = -6,        // "Invalid Argument": malformed input
    ZR_ERANGE = -7,        // "Out Of Range"
    ZR_EIO = -8,           // "I/O Error"
    ZR_EBUSY = -9,         // "Key or Service Busy"
    ZR_ENOCONN = -10,      // "No Connection": not, or no longer, connected
    ZR_ETIMEDOUT = -11,    // "Timed Out"; also a socket operation that would block
    ZR_ENOSPC = -12,       // "No Space": a full buffer, queue or table
    ZR_ETOOFEW = -13,      // "Too Few"
    ZR_ETOOMANY = -14,     // "Too Many"
    ZR_EFAULT = -15,       // "Fault"
    ZR_EUNSUPP = -16,      // "Unsupported"
    ZR_EACCES = -17,       // "Not Authorized"
    ZR_ECANCELED = -18,    // "Operation Canceled"
    ZR_ENOMEM = -19,       // "Not enough memory"
    ZR_ENOFILE = -20,      // "No Such File"
    ZR_EINTR = -21,        // "Interrupted"
    ZR_EINPROGRESS = -22,  // "Inprogress"
    ZR_EEXIST = -23,       // "Exists"
    ZR_EOF = -24,          // "EOF": an orderly end of stream
    ZR_EHANDLED = -25,     // "Already Handled"; also a lock another thread holds
    ZR_EEXPIRED = -26,     // "Expired"
    ZR_EROFS = -27,        // "Read-only"
    ZR_ENULLVALUE = -29,   // (no text) a map value that must not be null
    ZR_EWRITE1 = -30,      // (no text) a stream write that cannot be continued
    ZR_EWRITE2 = -31,      // (no text) a stream write that cannot be continued
    ZR_ESKIPPED = -32,     // "Skipped"
    ZR_ENOTEMPTY = -34,    // "Not Empty"
    ZR_ECONNRESET = -35,   // "Connection Reset"
    ZR_ECONNABORTED = -36  // "Connection Aborted"
};

// The constant text of a code: "No Error" for 0 and above, "Unknown Error" for a code without a
// row.
const char* zrstrerror(int code);

// Win32 error number (GetLastError) to a table code; unknown numbers give -1.
int zrerror__fromWin32(uint32_t error);

// Winsock error number (WSAGetLastError) to a table code; unknown numbers give -1.
int zrerror__fromWinsock(int error);

// errno to a table code; unknown numbers give -1. The one place the runtime translates errno.
int zrerror__fromErrno(int error);
