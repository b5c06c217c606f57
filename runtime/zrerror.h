// zrerror: the process-wide table of result codes, their texts, and the maps from OS error numbers.
// Threads: every function is pure and may be called from any thread.
// Ownership: texts are static and never freed.
// Errors: every operation of the system answers 0 (or a positive count) on success and one of
//   the negative codes below on failure; nothing else crosses a module boundary.
// Why the Windows maps survive on Linux: peers and stored logs speak in Win32 and Winsock
//   numbers, and the errno map sits beside them so that each layer translates exactly once.
#pragma once

#include <cstdint>

// The one table of result codes: name, number, text (answered by zrstrerror; empty for the codes
// that have none) and meaning. Header comments elsewhere cite a code as "-12 (ZR_ENOSPC)".
#define ZRERROR_TABLE(X)                                                                  \
    X(ZR_EUNSPEC, -1, "Unspecified Error") /* a failure with no better code */            \
    X(ZR_EAGAIN, -2, "Try Again")          /* a local pipe operation not yet completed */ \
    X(ZR_ENOENT, -3, "No Entry")           /* absent, or an interface an object lacks */  \
    X(ZR_ENOTIMPL, -4, "Not Implemented")                                                 \
    X(ZR_EBADSTATE, -5, "Bad State")     /* the object is not in a state for this call */ \
    X(ZR_EINVAL, -6, "Invalid Argument") /* malformed input */                            \
    X(ZR_ERANGE, -7, "Out Of Range")                                                      \
    X(ZR_EIO, -8, "I/O Error")                                                            \
    X(ZR_EBUSY, -9, "Key or Service Busy")                                                \
    X(ZR_ENOCONN, -10, "No Connection") /* not, or no longer, connected */                \
    X(ZR_ETIMEDOUT, -11, "Timed Out")   /* also a socket operation that would block */    \
    X(ZR_ENOSPC, -12, "No Space")       /* a full disk, buffer, queue or table */         \
    X(ZR_ETOOFEW, -13, "Too Few")                                                         \
    X(ZR_ETOOMANY, -14, "Too Many")                                                       \
    X(ZR_EFAULT, -15, "Fault")                                                            \
    X(ZR_EUNSUPP, -16, "Unsupported")                                                     \
    X(ZR_EACCES, -17, "Not Authorized")                                                   \
    X(ZR_ECANCELED, -18, "Operation Canceled")                                            \
    X(ZR_ENOMEM, -19, "Not enough memory")                                                \
    X(ZR_ENOFILE, -20, "No Such File")                                                    \
    X(ZR_EINTR, -21, "Interrupted")                                                       \
    X(ZR_EINPROGRESS, -22, "Inprogress")                                                  \
    X(ZR_EEXIST, -23, "Exists")                                                           \
    X(ZR_EOF, -24, "EOF")                  /* an orderly end of stream */                 \
    X(ZR_EHANDLED, -25, "Already Handled") /* also a lock another thread holds */         \
    X(ZR_EEXPIRED, -26, "Expired")                                                        \
    X(ZR_EROFS, -27, "Read-only")                                                         \
    X(ZR_ENAMETOOLONG, -28, "") /* a name too long for a path */                          \
    X(ZR_ENULLVALUE, -29, "")   /* a map value that must not be null */                   \
    X(ZR_EWRITE1, -30, "")      /* a stream write that cannot be continued */             \
    X(ZR_EWRITE2, -31, "")      /* a stream write that cannot be continued */             \
    X(ZR_ESKIPPED, -32, "Skipped")                                                        \
    X(ZR_ENOTEMPTY, -34, "Not Empty")                                                     \
    X(ZR_ECONNRESET, -35, "Connection Reset")                                             \
    X(ZR_ECONNABORTED, -36, "Connection Aborted")

#define ZRERROR_ENUM_ROW(name, code, text) name = code,
enum zrerror_e : int { ZR_OK = 0, ZRERROR_TABLE(ZRERROR_ENUM_ROW) };
#undef ZRERROR_ENUM_ROW

// The code's name ("ZR_ENOSPC"), "ZR_OK" for 0 and above, null for a code without a row.
const char* zrerror__name(int code);

// The constant text of a code: "No Error" for 0 and above, "Unknown Error" for a code without a
// row or without a text.
const char* zrstrerror(int code);

// Win32 error number (GetLastError) to a table code; unknown numbers give -1.
int zrerror__fromWin32(uint32_t error);

// Winsock error number (WSAGetLastError) to a table code; unknown numbers give -1.
int zrerror__fromWinsock(int error);

// errno to a table code; unknown numbers give -1 (ZR_EUNSPEC). The one place the runtime
// translates errno; the table of pairs lives in zrerror.cpp.
int zrerror__fromErrno(int error);
