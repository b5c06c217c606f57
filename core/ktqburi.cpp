// qb URIs and the client class.
#include "core/ktqburi.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"

namespace {

// Encodes twice: the first call, without a buffer, gives the length, the second fills the text.
// The extra byte holds the terminator and is cut off again.
std::string escaped(const char* text, int flags) {
    int n = KTURL__encodePath(text, nullptr, 0, flags);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    KTURL__encodePath(text, out.data(), out.size(), flags);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

KTQBURI::~KTQBURI() {
    for (char* part : parts_) free(part);
    free(path_);
}

int KTQBURI::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTURI:
        case KTTYPE_IID_IKTQBURI:
            return KTObj__answer(static_cast<IKTQBURI*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

IKTStr* KTQBURI::toStringObject() {
    std::string text = "xxjqb://";
    if (parts_[0]) {
        text += parts_[0];
        for (int i = 1; i < 4 && parts_[i]; ++i) text += std::string(":") + parts_[i];
        if (path_) text += (path_[0] == '/' ? "" : ":") + std::string(path_);
    }
    char* copy = strdup(text.c_str());
    if (!copy) return nullptr;
    // On success the new object owns the copy, so it is freed here only when adoption fails.
    KTStrHeap* str = KTStrHeap__adopt(copy);
    if (!str) free(copy);
    return str;
}

IKTURL* KTQBURI::toHTTPURL(IKTURL* base) {
    if (!base || !parts_[0] || !parts_[1] || !parts_[2]) return nullptr;
    int n = base->toString(nullptr, 0);
    if (n < 0) return nullptr;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    if (base->toString(text.data(), n + 1) < 0) return nullptr;
    text.resize(static_cast<size_t>(n));
    // A base ending in "/api/v1" ends in "/files" after this, and parts d, s, f with path "/a"
    // make it "/files/d/s/f/a". Trailing slashes are dropped because each part brings its own "/"
    // in front.
    size_t api = text.find("/api");
    if (api != std::string::npos) text.replace(api, std::string::npos, "/files");
    while (!text.empty() && text.back() == '/') text.pop_back();
    for (int i = 0; i < 4 && parts_[i]; ++i) text += "/" + escaped(parts_[i], KTURL_COMPONENT);
    if (path_) text += (path_[0] == '/' ? "" : "/") + escaped(path_, 0);
    KTURL* url = nullptr;
    return KTURL__newFromString(&url, text.c_str()) == 0 ? url : nullptr;
}

int KTQBURI__newFromString(KTQBURI** out, const char* text) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    const char* p = nullptr;
    if (text && strncmp(text, "xxjqb://", 8) == 0) {
        p = text + 8;
    } else if (text && strncmp(text, "qb://", 5) == 0) {
        p = text + 5;
    } else {
        zrlog__print("QBURI", ZRLOG_WARNING, "Invalid URI: '%s'\n", text ? text : "(null)");
        return ZR_EINVAL;
    }
    auto* uri = new (std::nothrow) KTQBURI();
    if (!uri) return ZR_ENOMEM;
    int index = 0;
    const char* colon;
    while (index < 4 && (colon = strchr(p, ':')) != nullptr) {
        uri->parts_[index++] = strndup(p, static_cast<size_t>(colon - p));
        p = colon + 1;
    }
    if (index < 4) {
        const char* slash = strchr(p, '/');
        uri->parts_[index] = strndup(p, slash ? static_cast<size_t>(slash - p) : strlen(p));
        if (slash && slash[0]) uri->path_ = strdup(slash);
    } else if (*p) {
        uri->path_ = strdup(p);
    }
    *out = uri;
    return 0;
}

int KTQBURI__newForFile(KTQBURI** out, const char* deviceID, const char* serviceID,
                        const char* fileID) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTQBURI();
    if (!*out) return ZR_ENOMEM;
    const char* ids[3] = {deviceID, serviceID, fileID};
    // A null id leaves its slot null: toStringObject stops at the first such gap, and toHTTPURL
    // answers null.
    for (int i = 0; i < 3; ++i) {
        if (ids[i]) (*out)->parts_[i] = strdup(ids[i]);
    }
    return 0;
}

int KTQBURI__newForFileInService(KTQBURI** out, IKTQBURI* uri, const char* fileID) {
    if (!uri) {
        if (out) *out = nullptr;
        return ZR_EINVAL;
    }
    // The getters lend their text; newForFile copies it, so the new URI does not depend on the old
    // one's life.
    return KTQBURI__newForFile(out, uri->getDeviceID(), uri->getServiceID(), fileID);
}

int KTClientClass__fromUserAgent(const char* userAgent) {
    if (!userAgent) return KTCLIENTCLASS_BROWSER;
    if (strncmp(userAgent, "RIDODE", 6) == 0) {
        // Tested first, so an agent with both words is KTCLIENTCLASS_OWN. An agent that starts
        // with "RIDODE" never reaches the phone words below: "RIDODE iPhone" is
        // KTCLIENTCLASS_BROWSER.
        if (strstr(userAgent + 6, "QUILLBOX")) return KTCLIENTCLASS_OWN;
        if (strstr(userAgent + 6, "DIZEVEVO")) return KTCLIENTCLASS_DEVICE;
        return KTCLIENTCLASS_BROWSER;
    }
    for (const char* word : {"iPhone", "Android", "BlackBerry", "webOS"}) {
        if (strstr(userAgent, word)) return KTCLIENTCLASS_MOBILE;
    }
    return KTCLIENTCLASS_BROWSER;
}
