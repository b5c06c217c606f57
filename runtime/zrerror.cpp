// Error texts and the three maps from OS error numbers.
#include "runtime/zrerror.h"

#include <cerrno>

namespace {

// Turns result codes into names and texts, and OS error numbers into result codes. kRows is
// generated from ZRERROR_TABLE, so a row added there reaches both zrstrerror and zrerror__name
// through find(). The three OS maps are written out separately and answer ZR_EUNSPEC for a number
// they lack. The tables are constant, so calls need neither a lock nor an order.
struct Row {
    int code;
    const char* name;
    const char* text;
};

// Stringizes the name, so the ZR_EIO row becomes {-8, "ZR_EIO", "I/O Error"}.
#define ZRERROR_ROW(name, code, text) {code, #name, text},
constexpr Row kRows[] = {ZRERROR_TABLE(ZRERROR_ROW)};
#undef ZRERROR_ROW

const Row* find(int code) {
    // Searched by value, not indexed, because the codes have a gap: -33 has no row and gives null.
    for (const Row& row : kRows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// errno to table code; the first matching pair wins.
struct ErrnoPair {
    int error;
    int code;
};
// EAGAIN and EWOULDBLOCK are the same number on Linux; a scanned table accepts the duplicate,
// where a switch would not compile.
constexpr ErrnoPair kErrnoMap[] = {
    {EAGAIN, ZR_ETIMEDOUT},      {EWOULDBLOCK, ZR_ETIMEDOUT},
    {ETIMEDOUT, ZR_ETIMEDOUT},   {ECONNABORTED, ZR_ECONNABORTED},
    {ECONNRESET, ZR_ECONNRESET}, {EPIPE, ZR_ECONNRESET},
    {ENOTCONN, ZR_ENOCONN},      {EINTR, ZR_EINTR},
    {ENOENT, ZR_ENOENT},         {ENOTDIR, ZR_ENOENT},
    {EACCES, ZR_EACCES},         {EPERM, ZR_EACCES},
    {ELOOP, ZR_EACCES},          {ENOSPC, ZR_ENOSPC},
    {EDQUOT, ZR_ENOSPC},         {EEXIST, ZR_EEXIST},
    {ENOTEMPTY, ZR_ENOTEMPTY},   {ENOMEM, ZR_ENOMEM},
    {ENAMETOOLONG, ZR_EINVAL},   {EIO, ZR_EIO},
    {EROFS, ZR_EROFS},
};

}  // namespace

const char* zrstrerror(int code) {
    if (code >= 0) return "No Error";
    const Row* row = find(code);
    return row && *row->text ? row->text : "Unknown Error";
}

const char* zrerror__name(int code) {
    if (code >= 0) return "ZR_OK";
    const Row* row = find(code);
    // A row with an empty text still has its name: -28 answers "ZR_ENAMETOOLONG" here but "Unknown
    // Error" from zrstrerror.
    return row ? row->name : nullptr;
}

int zrerror__fromWin32(uint32_t error) {
    switch (error) {
        case 2:   // ERROR_FILE_NOT_FOUND
        case 3:   // ERROR_PATH_NOT_FOUND
        case 15:  // ERROR_INVALID_DRIVE
            return ZR_ENOENT;
        case 5:
            return ZR_EACCES;  // ERROR_ACCESS_DENIED
        case 109:
            return ZR_ENOCONN;  // ERROR_BROKEN_PIPE
        case 232:
            return ZR_ECONNRESET;  // ERROR_NO_DATA
        case 996:
            return ZR_EAGAIN;  // ERROR_IO_INCOMPLETE
        default:
            return ZR_EUNSPEC;
    }
}

int zrerror__fromWinsock(int error) {
    switch (error) {
        case 10035:  // WSAEWOULDBLOCK
        // Would-block and timed-out share one code, as EAGAIN and ETIMEDOUT do in kErrnoMap.
        case 10060:  // WSAETIMEDOUT
            return ZR_ETIMEDOUT;
        case 10053:
            return ZR_ECONNABORTED;
        case 10054:
            return ZR_ECONNRESET;
        case 10057:
            return ZR_ENOCONN;
        default:
            return ZR_EUNSPEC;
    }
}

int zrerror__fromErrno(int error) {
    for (const ErrnoPair& pair : kErrnoMap) {
        if (pair.error == error) return pair.code;
    }
    // Zero has no pair either and ends here as -1, so call this only after a failure.
    return ZR_EUNSPEC;
}
