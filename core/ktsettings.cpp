// Filling the object-model modules' settings structs from a property store.
#include "core/ktsettings.h"

#include <cstring>
#include <string>

#include "runtime/zrerror.h"

namespace {

// The property's text, or false when it is not set (or there is no store).
bool readText(KTProperties* store, const char* name, std::string* out) {
    if (!store) return false;
    // Asked with no buffer, the store answers the text's length; a negative answer counts as not
    // set.
    int length = store->getString(name, nullptr, 0);
    if (length < 0) return false;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    int got = store->getString(name, text.data(), static_cast<int>(text.size()));
    if (got < 0) return false;
    // Cuts at the first NUL, which drops the spare byte and any tail left if the value got shorter
    // between the two reads: 6 bytes holding "abc" become size 3.
    text.resize(strnlen(text.c_str(), text.size()));
    *out = std::move(text);
    return true;
}

}  // namespace

std::string KTSettings__text(KTProperties* store, const char* name) {
    std::string text;
    // The result can be ignored, since a failed read leaves text empty.
    readText(store, name, &text);
    return text;
}

int KTSettings__fillURL(KTProperties* store, KTURLSettings* out) {
    if (!out) return ZR_EINVAL;
    *out = KTURLSettings{};
    std::string marker;
    if (readText(store, "VIRTUAL_DRIVE_MARKER", &marker)) {
        // Strictly smaller, because the copy takes the terminator too.
        if (marker.size() < sizeof out->virtualDriveMarker) {
            memcpy(out->virtualDriveMarker, marker.c_str(), marker.size() + 1);
        } else {
            out->virtualDriveMarker[0] = '\0';  // a name that does not fit marks nothing
        }
    }
    return 0;
}

int KTSettings__fillTrustedSubnet(KTProperties* store, KTRPCSubnet* out) {
    if (!out) return ZR_EINVAL;
    *out = KTRPCSubnet{};
    std::string text;
    if (readText(store, "trusted_subnet", &text)) KTRPCSubnet__parse(text.c_str(), out);
    return 0;
}

int KTSettings__fillRPCServer(KTProperties* store, KTRPCServerSettings* out) {
    if (!out) return ZR_EINVAL;
    *out = KTRPCServerSettings{};
    std::string origins;
    if (readText(store, "rpc_allowed_origins", &origins)) {
        size_t start = 0;
        // "a, b" gives "a" from 0 to 1, then " b" from 2 to 4, trimmed to "b"; start is then 5,
        // past the size of 4, and the loop ends.
        while (start <= origins.size()) {
            size_t comma = origins.find(',', start);
            if (comma == std::string::npos) comma = origins.size();
            std::string one = origins.substr(start, comma - start);
            size_t first = one.find_first_not_of(" \t");
            size_t last = one.find_last_not_of(" \t");
            // An empty or blank piece, as after a trailing comma, adds no origin.
            if (first != std::string::npos)
                out->allowedOrigins.push_back(one.substr(first, last - first + 1));
            start = comma + 1;
        }
    }
    if (!store) return 0;
    int flag = 0;
    if (store->getInt("rpc_includelog_local", &flag) == 0) out->includeLogForLocal = flag != 0;
    int64_t bytes = 0;
    // Zero or a negative number leaves the default limit in place, as for the capture limit below.
    if (store->getInt64("rpc_max_body_bytes", &bytes) == 0 && bytes > 0) out->maxBodyBytes = bytes;
    int capture = 0;
    if (store->getInt("rpc_log_capture_max_bytes", &capture) == 0 && capture > 0) {
        out->logCaptureMaxBytes = capture;
    }
    return 0;
}
