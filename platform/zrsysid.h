// zrsysid: the machine's identity values that stand in for the Windows product and base-board
//   ids: the DMI product UUID, board vendor, name and serial number from /sys/class/dmi/id/, and
//   the installation id from /etc/machine-id (else /var/lib/dbus/machine-id).
// Threads: any thread; every call reads the files afresh and keeps nothing.
// Ownership: the caller owns the record.
// Errors: none: a value that is missing or unreadable (most DMI files are root-only, containers
//   have none) stays empty and its bit stays clear in the answer.
// Why no failure: the device id hangs on these values; a machine without them must still get
//   one, with the missing fields written "(null)" by the fingerprint.
#pragma once

#include <cstddef>

enum {
    ZRSYSID_PRODUCT_UUID = 0x01,
    ZRSYSID_PRODUCT_ID = 0x02,
    ZRSYSID_BOARD_MODEL = 0x04,  // no Linux source: never set
    ZRSYSID_BOARD_MANUFACTURER = 0x08,
    ZRSYSID_BOARD_NAME = 0x10,
    ZRSYSID_BOARD_SERIAL = 0x20,
    ZRSYSID_VALUE_SIZE = 128,
};

struct zrsysid_s {
    char productUuid[ZRSYSID_VALUE_SIZE];
    char productId[ZRSYSID_VALUE_SIZE];
    char boardModel[ZRSYSID_VALUE_SIZE];
    char boardManufacturer[ZRSYSID_VALUE_SIZE];
    char boardName[ZRSYSID_VALUE_SIZE];
    char boardSerial[ZRSYSID_VALUE_SIZE];
};

// Fills the record: each value trimmed of white space at both ends and cut to 127 bytes; bytes
// below 0x20 inside a value become '?', so that no value can add a field or a line. `root`
// (null or "" for the real system) is put before every path, for tests. Answers the ZRSYSID_*
// bits of the values read (empty files count as unread).
int zrsysid__read(zrsysid_s* out, const char* root);
