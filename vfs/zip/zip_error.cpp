// The library's error table and the calls that read an archive's error.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vfs/zip/zipint.h"

namespace {

// One message and the kind of system code that goes with it: an errno value, a zlib code or none.
struct ErrorRow {
    const char* text;
    int sysType;
};

// Indexed directly by the ZIP_ER codes, so the order of the rows must follow their numbering and a
// new row belongs at the end.
const ErrorRow kErrors[] = {
    {"No error", ZIP_ET_NONE},
    {"Multi-disk zip archives not supported", ZIP_ET_NONE},
    {"Renaming temporary file failed", ZIP_ET_SYS},
    {"Closing zip archive failed", ZIP_ET_SYS},
    {"Seek error", ZIP_ET_SYS},
    {"Read error", ZIP_ET_SYS},
    {"Write error", ZIP_ET_SYS},
    {"CRC error", ZIP_ET_NONE},
    {"Containing zip archive was closed", ZIP_ET_NONE},
    {"No such file", ZIP_ET_NONE},
    {"File already exists", ZIP_ET_NONE},
    {"Can't open file", ZIP_ET_SYS},
    {"Failure to create temporary file", ZIP_ET_SYS},
    {"Zlib error", ZIP_ET_ZLIB},
    {"Malloc failure", ZIP_ET_NONE},
    {"Entry has been changed", ZIP_ET_NONE},
    {"Compression method not supported", ZIP_ET_NONE},
    {"Premature EOF", ZIP_ET_NONE},
    {"Invalid argument", ZIP_ET_NONE},
    {"Not a zip archive", ZIP_ET_NONE},
    {"Internal error", ZIP_ET_NONE},
    {"Zip archive inconsistent", ZIP_ET_NONE},
    {"Can't remove file", ZIP_ET_SYS},
    {"Entry has been deleted", ZIP_ET_NONE},
    {"Encryption method not supported", ZIP_ET_NONE},
    {"Read-only archive", ZIP_ET_NONE},
    {"No password provided", ZIP_ET_NONE},
    {"Wrong password provided", ZIP_ET_NONE},
};
constexpr int kErrorCount = int(sizeof kErrors / sizeof kErrors[0]);

// The system error's text for a code, or null when the code has none.
const char* systemText(int zipErr, int sysErr) {
    // The same number means different things to errno and zlib, so the row's type picks which
    // library explains it.
    switch (zip_error_get_sys_type(zipErr)) {
        case ZIP_ET_SYS:
            return strerror(sysErr);
        case ZIP_ET_ZLIB:
            return zError(sysErr);
        default:
            return nullptr;
    }
}

}  // namespace

// A null error is allowed, which lets callers pass on an optional one unchecked.
void zipError__set(zip_error_s* error, int zipErr, int sysErr) {
    if (!error) return;
    error->zipErr = zipErr;
    error->sysErr = sysErr;
}

extern "C" {

int zip_error_get_sys_type(int zipError) {
    if (zipError < 0 || zipError >= kErrorCount) return ZIP_ET_NONE;
    return kErrors[zipError].sysType;
}

// Returns what snprintf does: the length of the whole message, even when the buffer cut it short.
// ZIP_ER_OPEN with ENOENT reads "Can't open file: " followed by the system's text.
int zip_error_to_str(char* buffer, uint64_t length, int zipError, int systemError) {
    if (zipError < 0 || zipError >= kErrorCount)
        return snprintf(buffer, size_t(length), "Unknown error %d", zipError);
    const char* sys = systemText(zipError, systemError);
    return snprintf(buffer, size_t(length), "%s%s%s", kErrors[zipError].text, sys ? ": " : "",
                    sys ? sys : "");
}

// Either output may be null. A null archive reports ZIP_ER_INVAL with system code 0.
void zip_error_get(zip_t* archive, int* zipError, int* systemError) {
    if (zipError) *zipError = archive ? archive->error.zipErr : ZIP_ER_INVAL;
    if (systemError) *systemError = archive ? archive->error.sysErr : 0;
}

// The text is kept in the archive's own error, so the pointer lasts until the next call replaces
// it or the archive goes away.
const char* zip_strerror(zip_t* archive) {
    if (!archive) return "Invalid argument";
    zip_error_s& e = archive->error;
    char buf[256];
    zip_error_to_str(buf, sizeof buf, e.zipErr, e.sysErr);
    // Storing the text may need memory. An exception must not cross the C interface, so the fixed
    // message is returned instead.
    try {
        e.text = buf;
    } catch (...) {
        return kErrors[ZIP_ER_MEMORY].text;
    }
    return e.text.c_str();
}

}  // extern "C"
