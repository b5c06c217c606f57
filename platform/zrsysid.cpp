// The identity files are small text files; each is read once with a bounded read.
#include "platform/zrsysid.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include "runtime/ktfile.h"
#include "runtime/zrlog.h"

namespace {

// Collects short identity texts from system files into one fixed-size record. zrsysid__read clears
// the record, then has readValue open, trim and clean one file per field, and turns each success
// into a bit of the answer. A failed file only leaves its field empty, so the remaining ones are
// still tried.
const char kTag[] = "SYSID";

// Reads the file's first bytes into out as a trimmed text. true when a non-empty value was read.
bool readValue(const std::string& root, const char* path, char (&out)[ZRSYSID_VALUE_SIZE]) {
    out[0] = '\0';
    std::string full = root + path;
    int fd = KTFile__open(full.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        zrlog__print(kTag, ZRLOG_DEBUG, "%s not readable: %d\n", full.c_str(), fd);
        return false;
    }
    // Twice the value size, so that leading blanks do not use up the room of the value itself.
    char buffer[ZRSYSID_VALUE_SIZE * 2];
    int n = KTFile__read(fd, buffer, sizeof buffer - 1);
    KTFile__close(fd);
    if (n <= 0) return false;
    size_t begin = 0, end = size_t(n);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (begin < end && blank(buffer[begin])) ++begin;
    while (end > begin && blank(buffer[end - 1])) --end;
    // For "  ab\n" five bytes are read, begin stops at 2 and end at 4, which leaves the length 2.
    size_t length = end - begin;
    if (length >= ZRSYSID_VALUE_SIZE) length = ZRSYSID_VALUE_SIZE - 1;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and turn into
        // '?', spoiling UTF-8 text.
        unsigned char c = static_cast<unsigned char>(buffer[begin + i]);
        out[i] = c < 0x20 ? '?' : char(c);
    }
    out[length] = '\0';
    return length > 0;
}

}  // namespace

int zrsysid__read(zrsysid_s* out, const char* root) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof *out);
    std::string base = root ? root : "";
    int found = 0;
    if (readValue(base, "/sys/class/dmi/id/product_uuid", out->productUuid))
        found |= ZRSYSID_PRODUCT_UUID;
    // The second file is tried only when the first gives no value; readValue empties the field
    // again before each try.
    if (readValue(base, "/etc/machine-id", out->productId) ||
        readValue(base, "/var/lib/dbus/machine-id", out->productId))
        found |= ZRSYSID_PRODUCT_ID;
    if (readValue(base, "/sys/class/dmi/id/board_vendor", out->boardManufacturer))
        found |= ZRSYSID_BOARD_MANUFACTURER;
    if (readValue(base, "/sys/class/dmi/id/board_name", out->boardName))
        found |= ZRSYSID_BOARD_NAME;
    if (readValue(base, "/sys/class/dmi/id/board_serial", out->boardSerial))
        found |= ZRSYSID_BOARD_SERIAL;
    return found;
}
