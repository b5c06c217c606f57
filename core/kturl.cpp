// URL parsing, printing, comparison and the cloud service path builders.
#include "core/kturl.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/ktfile.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "KTURL";
// Stands in for any password in the parse log. Its length is fixed, so the log does not reveal how
// long the real one is.
const char kMask[] = "XXXXXXXXXXXX";
// clang-format off
const char kParsedFormat[] = "Parsed url '%s' -> scheme '%s' host '%s' port '%u' path '%s' user '%s' pw '%s'\n";
// clang-format on

int replace(char** slot, const char* text) {
    // The copy is made before the old text is freed. A failed allocation therefore keeps the
    // previous value, and a caller may pass the slot's own text, as in setHost(getHost()). Null
    // clears the slot and cannot fail, which is why clear() ignores the result.
    char* copy = nullptr;
    if (text) {
        copy = strdup(text);
        if (!copy) return ZR_ENOMEM;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

char* dupRange(const char* begin, const char* end) {
    return strndup(begin, static_cast<size_t>(end - begin));
}

bool isFile(const char* scheme) {
    return strcasecmp(scheme, "file") == 0;
}

// Escapes what must never reach a request line raw: blanks, controls, non-ASCII and the
// characters that end or confuse a request target. '%' stays: the text is already escaped.
void appendRequestSafe(std::string* out, const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // The unsigned pointer keeps bytes from 0x80 up out of the control range and makes the
        // nibble shifts valid table indexes. "a b%20" becomes "a%20b%20": the blank is escaped and
        // the existing escape is left alone.
        if (*p <= 0x20 || *p >= 0x7F || strchr("\"<>\\^`{|}#", *p)) {
            *out += '%';
            *out += kHex[*p >> 4];
            *out += kHex[*p & 15];
        } else {
            *out += static_cast<char>(*p);
        }
    }
}

// Decodes %XX escapes of a local path ('+' stays '+'); refuses malformed escapes and "%00".
bool decodeLocalPath(const char* text, std::string* out) {
    out->clear();
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            *out += *p;
            continue;
        }
        // p[2] is read only when p[1] is not the terminator, so a text ending in "%" is not read
        // past its end. "%2" at the end leaves hex[1] as '\0', which the digit test refuses.
        char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
        char* end = nullptr;
        if (!isxdigit(static_cast<unsigned char>(hex[0])) ||
            !isxdigit(static_cast<unsigned char>(hex[1]))) {
            return false;
        }
        long value = strtol(hex, &end, 16);
        // A zero byte would end the path early when parse() copies it through c_str(), so the file
        // named would differ from the one written.
        if (value == 0) return false;
        *out += static_cast<char>(value);
        // Skips the two digits; the loop's own step then passes the second one. "%41b" gives 'A'
        // and continues at 'b'.
        p += 2;
    }
    return true;
}

// Scheme, host and user information go into request and header lines as they are: no blank,
// control or DEL byte may be in them, and a scheme is a letter followed by letters, digits,
// "+", "-" or ".".
bool cleanText(const char* text) {
    // A null part passes, so parse() can check host, user and password without first asking which
    // are present. Bytes from 0x80 up pass too.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    return true;
}

bool validScheme(const char* scheme) {
    if (!isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (const char* p = scheme; *p; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("+-.", *p)) return false;
    }
    return true;
}

// Decides whether toString() writes the port. "http" with 8080 prints it and with 80 does not;
// "ftp" with 2121 also omits it, so that port does not survive printing and parsing again.
bool portPrinted(const char* scheme, unsigned short port) {
    if (port == 0) return false;
    if (isFile(scheme)) return true;
    if (strcasecmp(scheme, "http") == 0) return port != 80;
    if (strcasecmp(scheme, "https") == 0) return port != 443;
    return false;
}

int compareText(const char* a, const char* b) {
    // Pointer equality also covers two nulls, so the tests below only see one missing side. strcmp
    // may return any magnitude, hence the reduction to -1, 0 or 1.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    int c = strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Rewrites the last path element: `from` suffixes (each also with a trailing '/') to `to`.
int buildSibling(const char* text, KTURL** out, const char* const* from, const char* to) {
    int rc = KTURL__newFromString(out, text);
    if (rc < 0) return rc;
    const char* path = (*out)->getPath();
    if (!path) return 0;
    std::string p(path);
    // Works on a copy, so the trailing slash is dropped only when a suffix matches; otherwise the
    // URL keeps it.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    for (const char* const* f = from; *f; ++f) {
        size_t n = strlen(*f);
        // Each suffix includes its leading slash, so "/svc/myapi" does not match "/api". The
        // strict size test leaves a bare "/api" alone. With "/xconnect" to "/api",
        // "/svc/xconnect/" becomes "/svc/api", while "/svc/xconnect?x=1" stays because the query
        // is part of the path. The first match in the list wins, and the list must end with null.
        if (p.size() > n && p.compare(p.size() - n, n, *f) == 0) {
            p.replace(p.size() - n, n, to);
            return (*out)->setPath(p.c_str());
        }
    }
    return 0;
}

}  // namespace

KTURL::~KTURL() {
    clear();
}

void KTURL::clear() {
    scheme_[0] = '\0';
    replace(&host_, nullptr);
    replace(&path_, nullptr);
    replace(&user_, nullptr);
    replace(&password_, nullptr);
    port_ = 0;
}

int KTURL::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTURI:
        case KTTYPE_IID_IKTURL:
            // All three ids share one pointer because the interfaces form a single inheritance
            // chain. An unknown id leaves *out untouched.
            return KTObj__answer(static_cast<IKTURL*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

int KTURL::setScheme(const char* scheme) {
    // A longer scheme is cut to 31 characters here, whereas parse() refuses it. Null becomes an
    // empty scheme.
    snprintf(scheme_, sizeof scheme_, "%s", scheme ? scheme : "");
    return 0;
}
int KTURL::setHost(const char* host) {
    return replace(&host_, host);
}
int KTURL::setPath(const char* path) {
    return replace(&path_, path);
}
int KTURL::setPort(unsigned short port) {
    port_ = port;
    return 0;
}
int KTURL::setUser(const char* user) {
    return replace(&user_, user);
}
int KTURL::setPassword(const char* password) {
    return replace(&password_, password);
}

// Builds the whole text first, then measures or copies it. A null buf returns the length without
// looking at len, and toStringObject() relies on this.
int KTURL::toString(char* buf, int len) {
    std::string text = std::string(scheme_) + "://";
    // Parsed parts hold no unsafe byte; what a setter put there is escaped like a path.
    if (user_) {
        appendRequestSafe(&text, user_);
        if (password_) {
            text += ':';
            appendRequestSafe(&text, password_);
        }
        text += '@';
    }
    if (host_) {
        appendRequestSafe(&text, host_);
        if (portPrinted(scheme_, port_)) text += ":" + std::to_string(port_);
    }
    if (!path_) {
        text += '/';
    } else if (isFile(scheme_)) {
        // File paths are held decoded, so they need full path encoding, in which a literal '%'
        // counts as text. The first call, without a buffer, gives the length; the second fills a
        // string with one spare byte for the terminator, which resize then cuts off.
        int n = KTURL__encodePath(path_, nullptr, 0, 0);
        std::string encoded(static_cast<size_t>(n) + 1, '\0');
        KTURL__encodePath(path_, encoded.data(), encoded.size(), 0);
        encoded.resize(static_cast<size_t>(n));
        // A drive-letter path follows the third slash.
        if (!host_ && path_[0] != '/') text += '/';
        text += encoded;
    } else {
        appendRequestSafe(&text, path_);
    }
    if (!buf) return static_cast<int>(text.size());
    // len must count the terminator: a text of 10 characters needs 11 bytes.
    if (len <= static_cast<int>(text.size())) {
        if (len > 0) buf[0] = '\0';
        return ZR_ENOSPC;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

IKTStr* KTURL::toStringObject() {
    int n = toString(nullptr, 0);
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!text) return nullptr;
    toString(text, n + 1);
    KTStrHeap* str = KTStrHeap__adopt(text);
    // When no string object could be made, the buffer still belongs to this method and must be
    // freed here.
    if (!str) free(text);
    return str;
}

int KTURL::parse(const char* text) {
    // The old parts are freed before the text is read, so `text` must not point into this object's
    // own parts.
    clear();
    const char* sep = text ? strstr(text, "://") : nullptr;
    // The limit of 31 leaves room for the terminator in scheme_ and has to be tested before the
    // memcpy below. A text beginning with "://" has no scheme and is refused.
    if (!sep || sep == text || sep - text > 31) {
        zrlog__print(kTag, ZRLOG_ERROR, "Unable to parse url '%s'\n", text ? text : "(null)");
        return -1;
    }
    memcpy(scheme_, text, static_cast<size_t>(sep - text));
    scheme_[sep - text] = '\0';
    bool file = isFile(scheme_);
    const char* p = sep + 3;
    const char* pathStart = nullptr;
    int rc = 0;
    if (file && *p == '/') {
        // No host: a drive letter ("C:") begins the path, else the slash does.
        bool drive = ((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) && p[2] == ':';
        pathStart = drive ? p + 1 : p;
    } else {
        const char* slash = strchr(p, '/');
        const char* at = strchr(p, '@');
        if (at && (!slash || at < slash)) {
            const char* colon =
                static_cast<const char*>(memchr(p, ':', static_cast<size_t>(at - p)));
            if (colon) {
                user_ = dupRange(p, colon);
                // "bob:@h" gives user "bob" and a null password, so it prints again as "bob@h",
                // without the colon.
                if (colon + 1 < at) password_ = dupRange(colon + 1, at);
            } else {
                user_ = dupRange(p, at);
            }
            p = at + 1;
            slash = strchr(p, '/');
        }
        const char* hostEnd = slash ? slash : p + strlen(p);
        const char* portColon = nullptr;
        // Colons inside brackets belong to the IPv6 address, so the port is sought only directly
        // after the ']'. "[::1]:8080" gives host "[::1]", brackets kept, and port 8080; "[::1]x"
        // is refused.
        if (*p == '[') {
            const char* close =
                static_cast<const char*>(memchr(p, ']', static_cast<size_t>(hostEnd - p)));
            if (!close)
                rc = -1;
            else if (close + 1 < hostEnd && close[1] == ':')
                portColon = close + 1;
            else if (close + 1 != hostEnd)
                rc = -1;
        } else {
            portColon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(hostEnd - p)));
        }
        const char* nameEnd = portColon ? portColon : hostEnd;
        // An empty name leaves the host null instead of failing.
        if (rc == 0 && nameEnd > p) host_ = dupRange(p, nameEnd);
        if (rc == 0 && portColon) {
            unsigned long port = 0;
            const char* d = portColon + 1;
            // The bound on port stops the loop once the value exceeds 65535, so a long digit run
            // cannot overflow. "655360" stops at 65536 with a digit left over.
            for (; d < hostEnd && *d >= '0' && *d <= '9' && port <= 65535; ++d) {
                port = port * 10 + static_cast<unsigned>(*d - '0');
            }
            // Refuses leftover characters, a colon without digits, and an explicit 0, since 0
            // means no port in this class.
            if (d != hostEnd || d == portColon + 1 || port == 0 || port > 65535) rc = -1;
            port_ = static_cast<unsigned short>(port);
        }
        pathStart = slash;
    }
    // Runs after splitting because it judges the separate parts. The path is not checked here:
    // toString() escapes it when printing.
    if (rc == 0 && (!validScheme(scheme_) || !cleanText(host_) || !cleanText(user_) ||
                    !cleanText(password_))) {
        rc = -1;
    }
    if (rc == 0 && pathStart && *pathStart) {
        if (file) {
            std::string decoded;
            if (!decodeLocalPath(pathStart, &decoded)) {
                rc = -1;
            } else {
                path_ = strdup(decoded.c_str());
            }
        } else {
            path_ = strdup(pathStart);
        }
    }
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Unable to parse url '%s'\n", text);
        clear();
        return -1;
    }
    if (port_ == 0 && strcmp(scheme_, "http") == 0) port_ = 80;
    if (port_ == 0 && strcmp(scheme_, "https") == 0) port_ = 443;
    if (zrlog__wanted(18)) {
        // With a password present the whole input text is withheld too, since it contains the
        // password.
        zrlog__print(kTag, ZRLOG_VERBOSE3, kParsedFormat, password_ ? "(password masked)" : text,
                     scheme_, host_ ? host_ : "", port_, path_ ? path_ : "", user_ ? user_ : "",
                     password_ ? kMask : "");
    }
    return 0;
}

int KTURL__newFromString(KTURL** out, const char* text) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTURL();
    if (!*out) return ZR_ENOMEM;
    int rc = (*out)->parse(text);
    if (rc < 0) {
        (*out)->dnref();
        *out = nullptr;
    }
    return rc;
}

int KTURL__newCopy(KTURL** out, IKTURL* url) {
    if (!out || !url) return ZR_EINVAL;
    auto* copy = new (std::nothrow) KTURL();
    if (!copy) return ZR_ENOMEM;
    // Copies part by part instead of printing and parsing again, so values that printing would
    // drop or escape arrive unchanged. setScheme and setPort cannot fail, hence only the others
    // are checked.
    copy->setScheme(url->getScheme());
    copy->setPort(url->getPort());
    if (copy->setHost(url->getHost()) < 0 || copy->setPath(url->getPath()) < 0 ||
        copy->setUser(url->getUser()) < 0 || copy->setPassword(url->getPassword()) < 0) {
        copy->dnref();
        *out = nullptr;
        return ZR_ENOMEM;
    }
    *out = copy;
    return 0;
}

int KTURL__newFromPath(KTURL** out, const char* text) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!text) return ZR_EINVAL;
    if (strncasecmp(text, "file://", 7) == 0) return KTURL__newFromString(out, text);
    if (text[0] != '/' || strlen(text) > 1024) {
        zrlog__print(kTag, ZRLOG_WARNING, "Not an absolute local path: '%s'\n", text);
        return ZR_EINVAL;
    }
    auto* url = new (std::nothrow) KTURL();
    if (!url) return ZR_ENOMEM;
    url->setScheme("file");
    if (url->setPath(text) < 0) {
        url->dnref();
        return ZR_ENOMEM;
    }
    *out = url;
    return 0;
}

int KTURL__newAPIURL(const char* text, KTURL** out) {
    static const char* const from[] = {"/xconnect", nullptr};
    return buildSibling(text, out, from, "/api");
}

int KTURL__newFilesURL(const char* text, KTURL** out) {
    static const char* const from[] = {"/api", "/xconnect", nullptr};
    return buildSibling(text, out, from, "/files");
}

int KTURL__newXConnectURL(const char* text, KTURL** out) {
    static const char* const from[] = {"/api", nullptr};
    return buildSibling(text, out, from, "/xconnect");
}

int KTURL__compare(IKTURL* a, IKTURL* b) {
    if (a == b) return 0;
    // A null URL sorts before any other; two nulls were already equal above.
    if (!a || !b) return a ? 1 : -1;
    int c = compareText(a->getScheme(), b->getScheme());
    if (c == 0) c = compareText(a->getHost(), b->getHost());
    if (c == 0) c = compareText(a->getPath(), b->getPath());
    if (c == 0 && a->getPort() != b->getPort()) c = a->getPort() < b->getPort() ? -1 : 1;
    if (c == 0) c = compareText(a->getUser(), b->getUser());
    if (c == 0) c = compareText(a->getPassword(), b->getPassword());
    return c;
}

int KTURL__isOnVirtualDrive(IKTURL* url, const KTURLSettings& settings) {
    // A drive-letter path such as "C:/x" does not begin with a slash and answers 0.
    if (!url || !isFile(url->getScheme()) || !url->getPath() || url->getPath()[0] != '/') return 0;
    const char* marker = settings.virtualDriveMarker;
    // An empty marker would make the entry below the volume root itself, which exists, so every
    // volume would count as the cloud drive.
    if (!marker[0] || strchr(marker, '/')) return 0;
    char root[ZRPATH_MAX];
    if (KTFile__volumeRoot(url->getPath(), root, sizeof root) != 0) return 0;
    // The root "/" already ends in a slash, so none is added; "/mnt/q" needs one before the
    // marker.
    std::string entry = std::string(root) + (strcmp(root, "/") == 0 ? "" : "/") + marker;
    // Any failure to stat the entry, not just its absence, counts as not on the drive.
    return KTFile__stat(entry.c_str(), nullptr) == 0 ? 1 : 0;
}
