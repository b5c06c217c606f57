// ktfault: the one table of RPC fault codes a peer sees, their texts, and the map by which an
//   RPC answer turns a runtime result into a fault.
// Threads: every function is pure and may be called from any thread.
// Ownership: texts are static and never freed.
// Errors: faults are positive numbers and travel only in RPC answers; inside the system results
//   stay runtime codes (runtime/zrerror.h) until the one place an answer is written.
// Why a second table beside the runtime's: the numbers and texts are fixed by the peers of the
//   RPC endpoints (the cloud service and every client of the file API), not by this system.
#pragma once

// The one table of RPC faults: name, number, text (answered by kterrcode__toString) and, where a
// component of this system answers it, when. Header comments elsewhere cite a fault as
// "806 (KTFAULT_NOT_AVAILABLE)".
#define KTFAULT_TABLE(X)                                                                           \
    X(KTFAULT_CLIENT, 400, "Unspecified client error")                                             \
    X(KTFAULT_SERVER, 500, "Unspecified server error")   /* any other failed call */               \
    X(KTFAULT_INVALID_ARGUMENT, 600, "Invalid argument") /* a missing or malformed argument */     \
    X(KTFAULT_OUT_OF_RANGE, 601, "Out of range")                                                   \
    X(KTFAULT_NOT_IMPLEMENTED, 602, "Not implemented") /* no such method or command */             \
    X(KTFAULT_NOT_AUTHORIZED, 606, "Not authorized")   /* a caller refused admission */            \
    X(KTFAULT_TIMEOUT, 607, "Timeout Occurred")        /* a call that ran into -11 */              \
    X(KTFAULT_TEMPORARY, 608, "A temporary failure occurred")                                      \
    X(KTFAULT_NO_USER, 800, "No such user")                                                        \
    X(KTFAULT_NO_DEVICE, 801, "No such device")                                                    \
    X(KTFAULT_NO_SERVICE, 802, "No such service") /* a service id that is not exported */          \
    X(KTFAULT_NO_ALBUM, 803, "No such album")                                                      \
    X(KTFAULT_NO_FILE, 804, "No such file")                                                        \
    X(KTFAULT_PERMISSION_DENIED, 805, "Permission denied")                                         \
    X(KTFAULT_NOT_AVAILABLE, 806, "Not available")     /* an object not made yet, a feature off */ \
    X(KTFAULT_STORAGE_OFFLINE, 807, "Storage offline") /* a service without its VFS */             \
    X(KTFAULT_FILE_EXISTS, 808, "File Exists")                                                     \
    X(KTFAULT_NAMED_FILE_MISSING, 809, "Named file does not exist")                                \
    X(KTFAULT_USER_EXISTS, 810, "User record already exists")                                      \
    X(KTFAULT_EMAIL_NOT_VALIDATED, 811, "User hasn't validate email")                              \
    X(KTFAULT_NAME_TOO_LONG, 812, "Name too long") /* the file API's answer to -28 */              \
    X(KTFAULT_NO_PASSWORD, 813, "Password not set")                                                \
    X(KTFAULT_DELETE_FAILED, 814, "Failed to delete")                                              \
    X(KTFAULT_NEEDS_SETUP, 816, "Service Needs Setup")                                             \
    X(KTFAULT_NO_SPACE, 817, "Insufficient Space or Too Big")                                      \
    X(KTFAULT_UNSUPPORTED, 818, "Request is not supported")                                        \
    X(KTFAULT_PROVISION_FAILED, 819, "Failed to provision requested feature")                      \
    X(KTFAULT_NOT_PROVISIONED, 820, "Necessary feature is not provisioned")                        \
    X(KTFAULT_COPY_EXISTS, 821, "Active Copy already exists")                                      \
    X(KTFAULT_INVALID_NAME, 822, "Invalid name")                                                   \
    X(KTFAULT_PRINTER_UNKNOWN, 823, "Printer Driver Unknown")                                      \
    X(KTFAULT_PRINT_NOT_AUTHORIZED, 824, "Not Authorized for Google Cloud Print")                  \
    X(KTFAULT_LIMIT_REACHED, 825, "Limit Reached")                                                 \
    X(KTFAULT_INVALID_TOKEN, 826, "Invalid Token")                                                 \
    X(KTFAULT_UPLOAD_PENDING, 890, "Upload is still pending")

#define KTFAULT_ENUM_ROW(name, code, text) name = code,
enum ktfault_e : int { KTFAULT_TABLE(KTFAULT_ENUM_ROW) };
#undef KTFAULT_ENUM_ROW

// The text of an RPC fault code (static): the table's text for a fault of the table; for any
// other code 0 and below the runtime text of the code ("No Error" for 0), 1 to 99 the runtime
// text of its negative, above 99 "UNSPECIFIED KTERRCODE!".
const char* kterrcode__toString(int code);

// The RPC answer's map from a handler's result to the fault it reports: 0 and positive faults
// stay as they are, -11 (ZR_ETIMEDOUT) becomes 607 (KTFAULT_TIMEOUT), every other runtime code
// 500 (KTFAULT_SERVER). The one place a runtime code becomes a fault of the RPC answer; a
// component that answers a finer fault for a code of its own maps it where it knows the cause.
int ktfault__fromResult(int result);
