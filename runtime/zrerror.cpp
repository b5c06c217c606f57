// Error texts and the three maps from OS error numbers.
#include "runtime/zrerror.h"

#include <cerrno>

const char* zrstrerror(int code) {
    switch (code) {
        case -1:
            return "Unspecified Error";
        case -2:
            return "Try Again";
        case -3:
            return "No Entry";
        case -4:
            return "Not Implemented";
        case -5:
            return "Bad State";
        case -6:
            return "Invalid Argument";
        case -7:
            return "Out Of Range";
        case -8:
            return "I/O Error";
        case -9:
            return "Key or Service Busy";
        case -10:
            return "No Connection";
        case -11:
            return "Timed Out";
        case -12:
            return "No Space";
        case -13:
            return "Too Few";
        case -14:
            return "Too Many";
        case -15:
            return "Fault";
        case -16:
            return "Unsupported";
        case -17:
            return "Not Authorized";
        case -18:
            return "Operation Canceled";
        case -19:
            return "Not enough memory";
        case -20:
            return "No Such File";
        case -21:
            return "Interrupted";
        case -22:
            return "Inprogress";
        case -23:
            return "Exists";
        case -24:
            return "EOF";
        case -25:
            return "Already Handled";
        case -26:
            return "Expired";
        case -27:
            return "Read-only";
        case -32:
            return "Skipped";
        case -34:
            return "Not Empty";
        case -35:
            return "Connection Reset";
        case -36:
            return "Connection Aborted";
        default:
            return code >= 0 ? "No Error" : "Unknown Error";
    }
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
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
            return ZR_ETIMEDOUT;
        case ECONNABORTED:
            return ZR_ECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return ZR_ECONNRESET;
        case ENOTCONN:
            return ZR_ENOCONN;
        case EINTR:
            return ZR_EINTR;
        case ENOENT:
        case ENOTDIR:
            return ZR_ENOENT;
        case EACCES:
        case EPERM:
            return ZR_EACCES;
        case ENOSPC:
            return ZR_ENOSPC;
        case EEXIST:
            return ZR_EEXIST;
        case ENOTEMPTY:
            return ZR_ENOTEMPTY;
        case ENOMEM:
            return ZR_ENOMEM;
        default:
            return ZR_EUNSPEC;
    }
}
