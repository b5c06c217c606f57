// Linux forms of the Windows-facing services: getifaddrs and /proc/net/route for interfaces,
// statx for birth times, utimensat for times, opendir/readdir for the walk.
#include "runtime/zrwin32.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kNetTag[] = "ZRNETIF";
const char kFtwTag[] = "FTW";
const char kOctetStream[] = "application/octet-stream";

// ---- network interfaces -----------------------------------------------------------------------

void setInet(zrsockaddr_s* out, const sockaddr* in) {
    memset(out, 0, sizeof *out);
    if (in == nullptr || in->sa_family != AF_INET) return;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(in);
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    uint16_t family = 2;
    memcpy(bytes, &family, 2);
    memcpy(bytes + 4, &sin->sin_addr.s_addr, 4);  // port stays 0
}

std::string aliasOf(const char* ifname) {
    std::string path = std::string("/sys/class/net/") + ifname + "/ifalias";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return {};
    char line[64] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) return {};
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

const char* routeTypeText(int type) {
    switch (type) {
        case 1:
            return "other\n";
        case 2:
            return "invalid route\n";
        case 3:
            return "local route where next hop is final destination\n";
        case 4:
            return "remote route where next hop is not final destination\n";
        default:
            return "UNKNOWN Type value\n";
    }
}

std::string ipText(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

struct Candidate {
    zrnetif_s rec;
    unsigned ifIndex;
    int group;  // 0 default route, 1 other, 2 loopback
    int order;  // position in the system's list
};

// ---- MIME table -------------------------------------------------------------------------------

struct MimeRow {
    const char* type;
    const char* ext;
};

const MimeRow kMime[] = {
    {"audio/mpeg", "mp3"},
    {"audio/mpg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/x-ms-wma", "wma"},
    {"audio/x-wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/mp4a-latm", "aac"},
    {"audio/aac", "aac"},
    {"audio/x-matroska", "mka"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpg"},
    {"image/jpg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"video/mpeg", "mpg"},
    {"video/mpeg", "mpeg"},
    {"video/mpeg", "vob"},
    {"video/mpeg", "mts"},
    {"video/mpeg", "m2t"},
    {"video/mpeg", "m2ts"},
    {"video/MP2T", "ts"},
    {"video/x-ms-wmv", "wmv"},
    {"video/quicktime", "mov"},
    {"video/mp4", "mp4"},
    {"video/mp4", "m4v"},
    {"video/avi", "avi"},
    {"video/mp4", "3gp"},
    {"video/x-matroska", "mkv"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"text/xml", "xml"},
    {"text/css", "css"},
    {"image/x-icon", "ico"},
    {"text/javascript", "js"},
    {"application/pdf", "pdf"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"image/x-pentax-pef", "pef"},
    {"image/x-nikon-nef", "nef"},
    {"image/x-canon-cr2", "cr2"},
    {"image/x-fuji-raf", "raf"},
};

// ---- status -----------------------------------------------------------------------------------

int statPath(const char* path, zrfile_stat_s* out, bool ms, bool followLinks) {
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    if (strlen(path) >= ZRPATH_MAX) return ZR_EINVAL;
    struct statx sx;
    int atFlags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(AT_FDCWD, path, atFlags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return zrerror__fromErrno(errno);
    if (out == nullptr) return 0;
    auto toTime = [ms](const statx_timestamp& t) -> int64_t {
        return ms ? t.tv_sec * 1000 + t.tv_nsec / 1000000 : t.tv_sec;
    };
    out->mode = sx.stx_mode;
    out->size = static_cast<int64_t>(sx.stx_size);
    out->mtime = toTime(sx.stx_mtime);
    out->ctime = (sx.stx_mask & STATX_BTIME) ? toTime(sx.stx_btime) : out->mtime;
    out->flags = 0;
    return 0;
}

// ---- walk -------------------------------------------------------------------------------------

int percentValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path part of "scheme://host/path", percent-decoded; plain paths unchanged.
std::string walkRoot(const char* path) {
    const char* scheme = strstr(path, "://");
    if (scheme == nullptr) return path;
    const char* slash = strchr(scheme + 3, '/');
    if (slash == nullptr) return "/";
    std::string out;
    for (const char* p = slash; *p && *p != '?' && *p != '#'; p++) {
        int hi, lo;
        if (*p == '%' && (hi = percentValue(p[1])) >= 0 && (lo = percentValue(p[2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            p += 2;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

int call(zrftw_s* st, const char* path, const zrfile_stat_s* info, int type, bool pre) {
    if (pre) st->flags |= ZRFTW_PRE;
    int answer = st->fn(path, info, type, st, st->context);
    if (pre) st->flags &= ~ZRFTW_PRE;
    return answer;
}

// Reads the folder's names ("." and ".." left out) and closes it before any recursion, so a
// deep tree holds no descriptors. -1 when it cannot be listed.
int listFolder(const char* path, std::vector<std::string>* names) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    errno = 0;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    int failed = errno != 0;
    closedir(dir);
    return failed ? -1 : 0;
}

int visit(zrftw_s* st, size_t len);

bool depthAllows(zrftw_s* st) {
    if (st->depthLimit < 0 || st->level < st->depthLimit) return true;
    zrlog__print(kFtwTag, ZRLOG_VERBOSE,
                 "%2d +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (%s)!\n", st->level,
                 st->path);
    return false;
}

// Visits every entry of the folder at st->path[0..len); answers 1 when the walk stops.
int visitEntries(zrftw_s* st, size_t len, const std::vector<std::string>& names) {
    st->level++;
    int answer = 0;
    for (const std::string& name : names) {
        if (len + 1 + name.size() >= ZRPATH_MAX) {
            // A cut path would name another file: report the entry as unreadable and go on.
            std::string full = std::string(st->path, len) + "/" + name;
            zrlog__print(kFtwTag, ZRLOG_WARNING, "%2d +++ PATH TOO LONG: %.200s...\n", st->level,
                         full.c_str());
            zrfile_stat_s none{};
            int saved = st->base;
            st->base = static_cast<int>(len + 1);
            answer = call(st, full.c_str(), &none, ZRFTW_NS, false);
            st->base = saved;
        } else {
            st->path[len] = '/';
            memcpy(st->path + len + 1, name.c_str(), name.size() + 1);
            st->base = static_cast<int>(len + 1);
            answer = visit(st, len + 1 + name.size());
            st->path[len] = '\0';
        }
        if (answer == ZRFTW_SKIP_SIBLINGS) {
            answer = 0;
            break;
        }
        if (answer == ZRFTW_STOP) break;
        answer = 0;
    }
    st->level--;
    return answer;
}

int visit(zrftw_s* st, size_t len) {
    zrfile_stat_s info{};
    int rc = statPath(st->path, &info, false, false);
    if (rc != 0) {
        zrlog__print(kFtwTag, ZRLOG_WARNING, "%2d +++ RSTAT FAIL: %s\n", st->level, st->path);
        return call(st, st->path, &info, ZRFTW_NS, false);
    }
    if (S_ISLNK(info.mode)) {
        struct stat target;
        int type = stat(st->path, &target) == 0 ? ZRFTW_SL : ZRFTW_SLN;
        return call(st, st->path, &info, type, false);
    }
    if (!S_ISDIR(info.mode)) return call(st, st->path, &info, ZRFTW_F, false);

    std::vector<std::string> names;
    int type = listFolder(st->path, &names) == 0 ? ZRFTW_D : ZRFTW_DNR;
    int base = st->base;
    if ((st->options & ZRFTW_DEPTH) && type == ZRFTW_D) {
        if (st->options & ZRFTW_PRE) {
            int answer = call(st, st->path, &info, type, true);
            if (answer == ZRFTW_STOP || answer == ZRFTW_SKIP_SIBLINGS) return answer;
            if (answer == ZRFTW_SKIP_SUBTREE) return 0;
        }
        if (depthAllows(st) && visitEntries(st, len, names) == ZRFTW_STOP) return ZRFTW_STOP;
        st->path[len] = '\0';
        st->base = base;
        if (statPath(st->path, &info, false, false) != 0) return 0;
        return call(st, st->path, &info, S_ISDIR(info.mode) ? ZRFTW_D : ZRFTW_F, false);
    }
    int answer = call(st, st->path, &info, type, false);
    if (answer != ZRFTW_CONTINUE || type != ZRFTW_D)
        return answer == ZRFTW_SKIP_SUBTREE ? 0 : answer;
    if (depthAllows(st) && visitEntries(st, len, names) == ZRFTW_STOP) return ZRFTW_STOP;
    st->path[len] = '\0';
    st->base = base;
    return 0;
}

}  // namespace

// ---- network interfaces -----------------------------------------------------------------------

int zrnetif__getDefaultRouteIfIndexes(uint32_t* indexes, int capacity) {
    FILE* f = fopen("/proc/net/route", "re");
    if (f == nullptr) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "\tGetIpForwardTable failed.\n");
        return ZR_EUNSPEC;
    }
    char line[512];
    int row = 0, count = 0;
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char ifname[IFNAMSIZ + 1] = {};
        unsigned dest, gateway, flags, refs, use, metric, mask;
        if (sscanf(line, "%16s %x %x %x %u %u %u %x", ifname, &dest, &gateway, &flags, &refs, &use,
                   &metric, &mask) != 8)
            continue;
        unsigned ifIndex = if_nametoindex(ifname);
        int type = (flags & RTF_GATEWAY) ? 4 : 3;
        if (zrlog__wanted(ZRLOG_DEBUG)) {
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\n\tRoute[%d] Dest IP: %s\n", row,
                         ipText(dest).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Subnet Mask: %s\n", row,
                         ipText(mask).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Next Hop: %s\n", row,
                         ipText(gateway).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] If Index: %ld\n", row,
                         static_cast<long>(ifIndex));
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Type: %ld - %s", row,
                         static_cast<long>(type), routeTypeText(type));
            // /proc/net/route carries no protocol; every row is reported as "other".
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Proto: %ld - %s", row, 1L, "other\n");
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Age: %ld\n", row, 0L);
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Metric1: %ld\n", row,
                         static_cast<long>(metric));
        }
        if (dest == 0 && mask == 0 && ifIndex != 0 && count < capacity && indexes != nullptr)
            indexes[count++] = ifIndex;
        row++;
    }
    fclose(f);
    return count;
}

int zrnetif__getInterfaces(zrnetif_s* records, int capacity) {
    zrlog__print(kNetTag, ZRLOG_DEBUG, "Getting network interfaces...\n");
    uint32_t defaults[16];
    int nDefaults = zrnetif__getDefaultRouteIfIndexes(defaults, 16);
    if (nDefaults <= 0) {
        nDefaults = 0;
        zrlog__print(kNetTag, ZRLOG_WARNING, "Failed to get default route interface!\n");
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "Failed to get network interfaces\n");
        return 0;
    }
    std::vector<Candidate> found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
        Candidate c{};
        c.ifIndex = if_nametoindex(a->ifa_name);
        std::string alias = aliasOf(a->ifa_name);
        snprintf(c.rec.name, sizeof c.rec.name, "%s", alias.empty() ? a->ifa_name : alias.c_str());
        setInet(&c.rec.address, a->ifa_addr);
        setInet(&c.rec.netmask, a->ifa_netmask);
        if (a->ifa_flags & IFF_BROADCAST) setInet(&c.rec.broadcast, a->ifa_broadaddr);
        if (strncasecmp(a->ifa_name, "xxjtap", 6) == 0) c.rec.flags |= ZRNETIF_TUNNEL;
        unsigned short hatype = 0;
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET &&
                strcmp(p->ifa_name, a->ifa_name) == 0) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
                if (ll->sll_halen == 6) memcpy(c.rec.hwaddr, ll->sll_addr, 6);
                hatype = ll->sll_hatype;
            }
        }
        c.group = 1;
        if (a->ifa_flags & IFF_LOOPBACK) {
            c.rec.flags |= ZRNETIF_LOOPBACK;
            c.group = 2;
        } else if (std::find(defaults, defaults + nDefaults, c.ifIndex) != defaults + nDefaults) {
            c.group = 0;
        }
        const uint8_t* ip = reinterpret_cast<const uint8_t*>(&c.rec.address) + 4;
        const uint8_t* hw = c.rec.hwaddr;
        zrlog__print(kNetTag, ZRLOG_VERBOSE4,
                     "   [0x%08x] %02x IPV4: %u.%u.%u.%u %02x:%02x:%02x:%02x:%02x:%02x [%s]\n",
                     c.ifIndex, hatype, ip[0], ip[1], ip[2], ip[3], hw[0], hw[1], hw[2], hw[3],
                     hw[4], hw[5], c.rec.name);
        c.order = static_cast<int>(found.size());
        found.push_back(c);
    }
    freeifaddrs(list);
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.group < b.group; });
    int n = static_cast<int>(found.size());
    for (int i = 0; i < n; i++) {
        if (i >= capacity || records == nullptr) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- No room for address\n");
            continue;
        }
        zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Returning address\n");
        if (found[i].group == 0 && found[i].order != i) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Moving default interface up to #%d\n", i);
        } else if (found[i].group == 0) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Leaving default interface at #%d\n", i);
        }
        records[i] = found[i].rec;
    }
    return n;
}

void zrnetif__dumpInterfaces(int level) {
    if (!zrlog__wanted(level)) return;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "Failed to get network interfaces\n");
        return;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        auto ipOf = [](const sockaddr* s) {
            return s ? ipText(reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr)
                     : std::string("-");
        };
        std::string flags;
        const struct {
            unsigned bit;
            const char* name;
        } names[] = {{IFF_UP, "IFF_UP"},
                     {IFF_BROADCAST, "IFF_BROADCAST"},
                     {IFF_LOOPBACK, "IFF_LOOPBACK"},
                     {IFF_POINTOPOINT, "IFF_POINTTOPOINT"},
                     {IFF_MULTICAST, "IFF_MULTICAST"}};
        for (const auto& n : names) {
            if ((a->ifa_flags & n.bit) == 0) continue;
            if (!flags.empty()) flags += "|";
            flags += n.name;
        }
        zrlog__print(kNetTag, level, "%s: %s bcast %s mask %s %s\n", a->ifa_name,
                     ipOf(a->ifa_addr).c_str(),
                     ipOf((a->ifa_flags & IFF_BROADCAST) ? a->ifa_broadaddr : nullptr).c_str(),
                     ipOf(a->ifa_netmask).c_str(), flags.c_str());
    }
    freeifaddrs(list);
}

// ---- MIME types -------------------------------------------------------------------------------

const char* zrmime__typeForPath(const char* path) {
    if (path == nullptr) return kOctetStream;
    const char* dot = strrchr(path, '.');
    return dot ? zrmime__typeForExtension(dot + 1) : kOctetStream;
}

const char* zrmime__typeForExtension(const char* extension) {
    if (extension == nullptr) return kOctetStream;
    for (const MimeRow& row : kMime)
        if (strcasecmp(row.ext, extension) == 0) return row.type;
    return kOctetStream;
}

const char* zrmime__extensionForType(const char* type) {
    if (type == nullptr) return nullptr;
    for (const MimeRow& row : kMime)
        if (strcasecmp(row.type, type) == 0) return row.ext;
    return nullptr;
}

// ---- status and times -------------------------------------------------------------------------

int zrfile__stat(const char* path, zrfile_stat_s* out) {
    return statPath(path, out, false, true);
}

int zrfile__statMs(const char* path, zrfile_stat_s* out) {
    return statPath(path, out, true, true);
}

int zrfile__utimes(const char* path, const struct timeval* times) {
    if (path == nullptr || strlen(path) >= ZRPATH_MAX) return ZR_EINVAL;
    timespec ts[2];
    if (times) {
        for (int i = 0; i < 2; i++) {
            ts[i].tv_sec = times[i].tv_sec;
            ts[i].tv_nsec = times[i].tv_usec * 1000;
        }
    }
    if (utimensat(AT_FDCWD, path, times ? ts : nullptr, 0) != 0) return zrerror__fromErrno(errno);
    return 0;
}

int zrfile__setCreationTime(const char* path, const struct timeval* time) {
    (void)time;
    int rc = statPath(path, nullptr, false, true);
    if (rc == 0)
        zrlog__print("ZRFILE", ZRLOG_VERBOSE4, "Creation time of '%s' left unchanged\n", path);
    return rc;
}

int zrfile__realpath(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    std::string full;
    if (path[0] != '/') {
        char cwd[ZRPATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return ZR_EINVAL;
        full = cwd;
        full += '/';
    }
    full += path;
    // Lexical canonical form: the path need not exist, and links are not resolved.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string piece = full.substr(i, j - i);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out.push_back('/');
        out += p;
    }
    if (out.empty()) out.push_back('/');
    if (out.size() >= ZRPATH_MAX || out.size() >= size) return ZR_EINVAL;
    memcpy(buffer, out.c_str(), out.size() + 1);
    return 0;
}

namespace {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;
}  // namespace

int64_t zrtime__fileTimeToUnix(uint64_t fileTime, int ms) {
    int64_t since1970 = static_cast<int64_t>(fileTime - kEpochDelta);
    return since1970 / (ms ? 10000 : 10000000);
}

uint64_t zrtime__unixToFileTime(int64_t time, int ms) {
    return static_cast<uint64_t>(time * (ms ? 10000 : 10000000)) + kEpochDelta;
}

// ---- tree walk --------------------------------------------------------------------------------

int zrftw(const char* path, zrftw_fn fn, int depthLimit, int flags, void* context) {
    if (path == nullptr || *path == '\0' || fn == nullptr) return ZR_EINVAL;
    auto* st = new zrftw_s{};  // 4 KiB: kept off the caller's stack
    std::string root = walkRoot(path);
    int rc = zrfile__realpath(root.c_str(), st->path, sizeof st->path);
    if (rc != 0) {
        zrlog__print(kFtwTag, ZRLOG_WARNING, "Cannot walk '%.200s': path too long\n", path);
        delete st;
        return rc;
    }
    size_t len = strlen(st->path);
    const char* slash = strrchr(st->path, '/');
    st->base = slash ? static_cast<int>(slash - st->path + 1) : 0;
    st->flags = flags & ~ZRFTW_PRE;
    st->options = flags;
    st->depthLimit = depthLimit;
    st->fn = fn;
    st->context = context;
    int answer = visit(st, len);
    delete st;
    return answer == ZRFTW_STOP ? 1 : 0;
}

// ---- paths and names --------------------------------------------------------------------------

int zrstr__split(char* text, char** pieces, int capacity, const char* separators) {
    if (text == nullptr || pieces == nullptr || separators == nullptr) return 0;
    char sep = '\0';
    auto isSep = [&](char c) {
        if (c == '\0') return false;
        if (sep == '\0' && strchr(separators, c)) sep = c;
        return sep != '\0' && c == sep;
    };
    int n = 0;
    char* p = text;
    while (*p && n < capacity) {
        if (isSep(*p)) {
            *p++ = '\0';
            continue;
        }
        pieces[n++] = p;
        while (*p && !isSep(*p)) p++;
    }
    if (isSep(*p)) *p = '\0';
    return n;
}

int zrpath__split(char* path, char** pieces, int capacity) {
    return zrstr__split(path, pieces, capacity, "\\/");
}

int zrutf8__sequenceLength(unsigned char lead) {
    if (lead < 0x80 || lead >= 0xFE) return 1;
    if (lead < 0xC0) return -1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

int zrpath__sanitizeName(const char* source, char* destination, size_t size) {
    if (source == nullptr || destination == nullptr || size == 0) return ZR_EINVAL;
    size_t out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    while (*s) {
        int n = zrutf8__sequenceLength(*s);
        if (n < 0) {
            zrlog__print("UTF8", ZRLOG_WARNING,
                         "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0x%x!", *s);
            n = 1;
        }
        size_t have = 1;
        while (have < static_cast<size_t>(n) && s[have]) have++;
        if (out + have >= size) break;  // keep room for the NUL; never split a sequence
        if (have == 1 && strchr("\"*/:<>?\\|", *s)) {
            destination[out++] = '_';
        } else {
            memcpy(destination + out, s, have);
            out += have;
        }
        s += have;
    }
    destination[out] = '\0';
    return static_cast<int>(out);
}

int zrpath__addSlash(char* text, size_t size) {
    if (text == nullptr) return ZR_ENOSPC;
    size_t len = strnlen(text, size);
    if (len == 0 || len >= size) return ZR_ENOSPC;
    if (text[len - 1] == '/') return 0;
    if (len + 2 > size) return ZR_ENOSPC;
    text[len] = '/';
    text[len + 1] = '\0';
    return 0;
}

int zrstr__splitNumberSuffix(const char* text, char* prefix, size_t size, int* number) {
    if (text == nullptr || prefix == nullptr || number == nullptr) return ZR_EINVAL;
    const char* underscore = strrchr(text, '_');
    if (underscore == nullptr) return ZR_EINVAL;
    const char* digits = underscore + 1;
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9)
        return ZR_EINVAL;
    size_t len = static_cast<size_t>(underscore - text);
    if (len + 1 > size) return ZR_ENOSPC;
    memcpy(prefix, text, len);
    prefix[len] = '\0';
    *number = static_cast<int>(zrstrtol(digits, nullptr, 10));
    return 0;
}
