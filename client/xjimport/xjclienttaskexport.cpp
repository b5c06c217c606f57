// The export task: count, then walk every device folder and download its files below the
// destination.
#include "client/xjimport/xjclienttaskexport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjftw.h"
#include "client/xjimport/xjsvccache.h"
#include "core/kthttpconnpoolifc.h"
#include "core/ktproperties_posix.h"
#include "core/ktrpcgeneric.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "EXPORT";
const char kDownloadTag[] = "IMPORT";
constexpr int kChunk = 65536;

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// A decimal text from the peer; 0 when absent or malformed.
int64_t number(const char* text) {
    // Null and "" are answered before strtoll sees them. errno is cleared first because strtoll
    // sets it on overflow but never resets it. The whole text must be consumed: "1024" gives 1024,
    // while "12ab" and an out-of-range number give 0. A leading minus is accepted, which is why
    // callers test for > 0.
    if (!text || !*text) return 0;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' ? int64_t(v) : 0;
}

// May answer null when the record has neither key. safeName refuses that null, and the log lines
// wrap it in orEmpty.
const char* nameOf(IKTMap* record) {
    const char* name = record->getString("name");
    return name ? name : record->getString("filename");
}

// One URL path component; the token of an older service's path passes through it, so it is
// not traced.
std::string component(const char* text) {
    return KTURL__encode(text, KTURL_COMPONENT | KTURL_ESCAPE_DOT | KTURL_NO_TRACE);
}

bool canceled(const XJExportRequest* request) {
    return request->task && request->task->isCancelRequested();
}

// Whether the service's firmware is older than 3.2, so that a numeric host gets the token in
// the path instead of a cookie.
bool olderThan32(const char* deviceId, const char* serviceId) {
    KTRef<IKTStr> version(XJSVCCache__getServiceVersion(deviceId, serviceId));
    // An unknown version counts as not older, so fetch stays with the cookie.
    if (!version || !version->getString()) return false;
    unsigned v[4] = {0, 0, 0, 0};
    if (KTVersion__parse(version->getString(), v) != 0) {
        zrlog__print(kDownloadTag, ZRLOG_WARNING, "Invalid version string '%s'\n",
                     version->getString());
        v[0] = v[1] = v[2] = v[3] = 0;
    }
    zrlog__print(kDownloadTag, ZRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n",
                 version->getString(), v[0], v[1], v[2], v[3]);
    // The minor number matters only under major 3: 3.1 is older, 3.2 is not, and 4.0 is not
    // although its minor number is below 2.
    return v[0] < 3 || (v[0] == 3 && v[1] < 2);
}

// Copies the response body into fd. 0, -18 (ZR_ECANCELED), or the read's or write's code;
// *received counts the bytes written.
int copyBody(const XJExportRequest* request, ZRHTTPRequest_s* r, int fd, int64_t* received) {
    std::vector<char> buffer(kChunk);
    for (;;) {
        // Asked before each chunk, so a cancel takes effect after at most one more read and write
        // of up to 64 KiB.
        if (canceled(request)) return ZR_ECANCELED;
        const int n = ZRHTTPRequest__receiveResponseBody(r, buffer.data(), buffer.size());
        // The end of the body is no proof that the file is complete; fetch compares *received with
        // the size the device stated.
        if (n == 0) return 0;
        if (n < 0) return n;
        const int written = KTFile__write(fd, buffer.data(), size_t(n));
        if (written < 0) return written;
        // A write that takes fewer bytes than it was given is treated as a full disk.
        if (written != n) return ZR_ENOSPC;
        *received += n;
        // Stores the running total, not the step, so getTaskProgress can read it from another
        // thread without adding anything up.
        if (request->bytesDone) request->bytesDone->store(*received);
    }
}

// GETs the file into the open descriptor. 0 or the failure's code.
int fetch(const XJExportRequest* request, IKTQBURI* uri, int fd, int64_t size) {
    // The request's URL is only borrowed, so it is retained here, while the cache's answer comes
    // with a reference that the KTRef takes over. Either way `api` holds one reference until the
    // function returns, and the connection is given back with the same URL it was asked for.
    KTRef<IKTURL> api;
    if (request->apiUrl)
        api = KTRef<IKTURL>::retain(request->apiUrl);
    else
        api = KTRef<IKTURL>(XJSVCCache__getAPIURL(request->deviceId, request->serviceId));
    if (!api) return ZR_ENOENT;
    in_addr numeric{};
    // Both conditions are needed: old firmware and a host written as a dotted IPv4 address.
    // inet_pton answers 1 only for such an address, so a host name, an IPv6 text or an empty host
    // keeps the cookie.
    const bool noCookie = olderThan32(request->deviceId, request->serviceId) &&
                          inet_pton(AF_INET, orEmpty(api->getHost()), &numeric) == 1;
    if (noCookie)
        zrlog__print(kDownloadTag, ZRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n",
                     api->getHost());
    std::string path = orEmpty(api->getPath());
    // The file server's path sits beside the API's: everything from the first "/api" is cut, then
    // trailing slashes. "/x/api/v2" becomes "/x" and then "/x/files/"; "/api" alone becomes
    // "/files/". A path without "/api" is kept whole apart from its trailing slashes.
    const size_t at = path.find("/api");
    if (at != std::string::npos) path.resize(at);
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/files/";
    const std::string token = component(request->valtoken);
    // With the token in the path the order is token, device, service, file; otherwise it starts at
    // the device and the token goes into the Cookie header below. Each part is encoded on its own,
    // so the separators are the ones added here.
    if (noCookie) path += token + "/";
    path += component(request->deviceId) + "/" + component(request->serviceId) + "/" +
            component(uri->getFileID());
    // The mask gets the token in its encoded form, because that is how it stands in `path`. With a
    // cookie the path holds no token and null is passed.
    zrlog__print(kDownloadTag, ZRLOG_INFO, "Getting Stream from %s://%s:%u%s\n", api->getScheme(),
                 orEmpty(api->getHost()), unsigned(api->getPort()),
                 KTVFSRPC__maskURL(path.c_str(), noCookie ? token.c_str() : nullptr).c_str());

    ZRHTTPConnection_s* connection = nullptr;
    int rc = KTHTTPConnPool__getConnection(api.get(), &connection);
    // The only early return once a connection has been asked for: nothing has been handed out yet.
    // From here on failures travel in rc to the end, where the request is destroyed before its
    // connection goes back to the pool.
    if (rc != 0) return rc;
    ZRHTTPRequest_s* r = nullptr;
    rc = ZRHTTPConnection__newRequest(connection, &r, "GET", path.c_str(), "HTTP/1.1");
    if (rc == 0 && !noCookie) {
        // "valtoken=" takes 9 bytes and the terminator 1, so 16 spare bytes are enough for any
        // token. snprintf answers the length without the terminator and resize cuts to it: a token
        // of 20 characters gets a buffer of 36 and ends as a string of 29.
        std::string cookie(strlen(orEmpty(request->valtoken)) + 16, '\0');
        cookie.resize(size_t(
            snprintf(cookie.data(), cookie.size(), "valtoken=%s", orEmpty(request->valtoken))));
        rc = ZRHTTPRequest__addRequestHeader(r, "Cookie", cookie.c_str());
    }
    int64_t received = 0;
    if (rc == 0) {
        char reason[128] = "";
        const int status =
            ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, reason, sizeof reason);
        // A negative status is the transport's own code and is passed on as it is; a real HTTP
        // status outside 2xx becomes ZR_EFAULT.
        if (status >= 200 && status < 300) {
            zrlog__print(kDownloadTag, ZRLOG_INFO, "   -- Stream Response: %d %s\n", status,
                         reason);
            rc = copyBody(request, r, fd, &received);
            // When the device stated a size, a shortfall replaces whatever copyBody answered, be
            // it 0 or a read or write error: 400 of 1000 bytes becomes ZR_ENOSPC. Only a cancel
            // keeps its code. With size 0 (empty or not stated) there is nothing to compare and
            // copyBody's code stands.
            if (rc != ZR_ECANCELED && size > 0 && received < size) {
                zrlog__print(kDownloadTag, ZRLOG_WARNING,
                             "   -- Short recv - we may have timed out or run out of space, "
                             "deleting...\n");
                rc = ZR_ENOSPC;
            }
        } else {
            zrlog__print(kDownloadTag, ZRLOG_WARNING, "   -- Stream Response: %d %s\n", status,
                         reason);
            rc = status < 0 ? status : ZR_EFAULT;
        }
    }
    ZRHTTPRequest__destroy(r);
    KTHTTPConnPool__releaseConnection(api.get(), connection);
    return rc;
}

// Downloads into a new file of the folder; the file is removed again on failure.
int download(const XJExportRequest* request, IKTMap* file, IKTQBURI* uri) {
    // The name and the free space are checked before anything is created, so a refusal at either
    // step leaves no trace in the folder.
    std::string name;
    if (XJClientExportTask__safeName(nameOf(file), &name) != 0) {
        zrlog__print(kDownloadTag, ZRLOG_WARNING, "Refused a file name from the device: '%s'\n",
                     orEmpty(nameOf(file)));
        return ZR_EINVAL;
    }
    std::string local = request->folder;
    if (local.empty() || local.back() != '/') local += '/';
    local += name;
    const int64_t size = number(file->getString("size"));
    KTFile_statvfs_s room{};
    // Room is counted in units of 1024 bytes: 4000 blocks are 4096000 bytes, too few for a file of
    // 5000000. The check is skipped when the size is unknown or the file system cannot be asked; a
    // disk that fills up is then noticed by copyBody.
    if (size > 0 && KTFile__statvfs(request->folder, &room) == 0 &&
        int64_t(room.availBlocks) * 1024 < size) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR,
                     "Insufficient space at destination: '%s' (%lld < %lld)\n", local.c_str(),
                     static_cast<long long>(room.availBlocks) * 1024, static_cast<long long>(size));
        return ZR_ENOSPC;
    }
    // Confined to the destination, never through a link, never over an existing file.
    const int fd = KTFile__openBeneath(request->root, local.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR, "Failed to write '%s': %d\n", local.c_str(), fd);
        return fd;
    }
    const int rc = fetch(request, uri, fd, size);
    // Closed before the times are set below, so that no later write through the descriptor can
    // move the modification time again.
    KTFile__close(fd);
    if (rc != 0) {
        // A file that stood here before the export cannot reach this point: O_EXCL makes the open
        // above fail and the function returns there.
        KTFile__unlink(local.c_str());
        return rc;
    }
    const int64_t mtime = number(file->getString("mtime"));
    if (mtime > 0) {
        // The device states milliseconds: 1700000000123 becomes 1700000000 s and 123000 µs. The
        // two entries are access and modification time, both set to the same moment. The result is
        // not looked at, so a time that cannot be set does not fail a finished download.
        const timeval times[2] = {{time_t(mtime / 1000), suseconds_t(mtime % 1000 * 1000)},
                                  {time_t(mtime / 1000), suseconds_t(mtime % 1000 * 1000)}};
        zrfile__utimes(local.c_str(), times);
    }
    const int64_t ctime = number(file->getString("ctime"));
    if (ctime > 0) {
        const timeval created{time_t(ctime / 1000), suseconds_t(ctime % 1000 * 1000)};
        zrfile__setCreationTime(local.c_str(), &created);
    }
    return 0;
}

// Folds an exportFile code into the bit kept with the task's errors. ZR_ENOSPC also covers
// downloads cut short, since fetch gives them that code.
unsigned errorBit(int rc) {
    switch (rc) {
        case KTVFSRPC_ESERVICEGONE:
            return XJTASK_ERR_NOSERVICE;
        case ZR_ENOSPC:
            return XJTASK_ERR_NOSPACE;
        case ZR_ENOCONN:
            return XJTASK_ERR_NOCONNECTION;
        default:
            return XJTASK_ERR_OTHER;
    }
}

}  // namespace

int XJClientExportTask__safeName(const char* name, std::string* out) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !out)
        return ZR_EINVAL;
    // The buffer leaves four bytes for each byte of the name plus the terminator. The answer n is
    // the length of the result; an empty result is refused like an empty name.
    std::string safe(strlen(name) * 4 + 1, '\0');
    const int n = zrpath__sanitizeName(name, safe.data(), safe.size());
    if (n <= 0) return ZR_EINVAL;
    safe.resize(size_t(n));
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would compare as -61, below 0x20,
    // and every accented letter would be replaced. With it only control bytes and 0x7f change, one
    // for one, so "a<tab>b" becomes "a_b" at the same length.
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    *out = safe;
    return 0;
}

int XJClientExportTask__exportFile(const XJExportRequest* request, IKTMap* file, IKTQBURI* uri) {
    if (!request || !uri) return ZR_EINVAL;
    if (canceled(request)) return ZR_ECANCELED;
    // The target is checked before the device is asked for anything, so a missing folder costs no
    // round trip.
    KTFile_stat_s st{};
    if (KTFile__stat(request->folder, &st) != 0) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR, "Failed to stat target path: '%s'\n",
                     request->folder);
        return ZR_EINVAL;
    }
    if (!(st.mode & KTFILE_MODE_DIR)) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR, "Invalid target path: '%s'\n", request->folder);
        return ZR_EINVAL;
    }
    // Declared outside the branch because `file` points into it: the record must live until
    // download has returned.
    KTRef<IKTMap> asked;
    if (!file) {
        KTRef<IKTURL> api(XJSVCCache__getAPIURL(request->deviceId, request->serviceId));
        KTRPCGeneric* made = nullptr;
        int rc = api ? KTRPCGeneric__new(api.get(), &made) : ZR_ENOENT;
        if (rc != 0) return rc;
        KTRef<KTRPCGeneric> rpc(made);
        // The arguments are name and value pairs, and the closing nullptr ends the list.
        rc = KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", orEmpty(request->valtoken),
                                "deviceid", orEmpty(request->deviceId), "serviceid",
                                orEmpty(request->serviceId), "fileid", orEmpty(uri->getFileID()),
                                nullptr);
        if (rc != 0) {
            KTRef<IKTStr> text(uri->toStringObject());
            zrlog__print(kDownloadTag, ZRLOG_ERROR, "Failed to get file via RPC: '%s'\n",
                         text ? orEmpty(text->getString()) : "");
            // Only ZR_EFAULT means that the device itself answered with a fault, and then its
            // number is passed up negated, so fault 802 arrives as -802, the code for a service
            // that no longer exists. Any other failure keeps rc.
            const int fault = rc == ZR_EFAULT ? rpc->getErrorCode() : -1;
            return fault > 0 ? -fault : rc;
        }
        asked = KTRef<IKTMap>(rpc->getArgmentMap("file"));
        if (!asked) return ZR_ENOENT;
        file = asked.get();
    }
    // A record without a type, or of a type other than "0", is logged and answers 0, so exportOne
    // records no error for it.
    const char* type = file->getString("type");
    if (!type) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR, "Missing file type: '%s'\n", orEmpty(nameOf(file)));
        return 0;
    }
    if (strcmp(type, "0") != 0) {
        zrlog__print(kDownloadTag, ZRLOG_ERROR, "We only support files: '%s'\n",
                     orEmpty(nameOf(file)));
        return 0;
    }
    // Every failure is passed up, so that it is counted and the file is known to be missing.
    return download(request, file, uri);
}

// ---- the task -----------------------------------------------------------------------------------

struct XJClientExportTask::Walk {
    XJClientExportTask* task;
    const char* valtoken;
    IKTQBURI* source;
    std::string root;            // the destination folder, without a trailing '/'
    std::string path;            // the local folder being filled, with a trailing '/'
    // Example with root "/out": path is "/out/" and levels {5}. Entering "Pics" at level 0 gives
    // "/out/Pics/" and {5, 10}, so entries at level 1 begin at offset 10. An entry at level n can
    // be placed only while levels has more than n items.
    std::vector<size_t> levels;  // where each level's name begins in `path`
};

int XJClientExportTask::create(XJClientExportTask** out, XJClientTaskReference* source,
                               IKTURI* dest, const XJClientTaskSettings& settings) {
    if (!out || !source) return ZR_EINVAL;
    *out = new XJClientExportTask(source, dest, settings);
    return 0;
}

// Read afresh by both prepare and perform, so both go through the same list. Texts that do not
// parse as a qb URI are dropped here without an error, and an unavailable source gives an empty
// list.
std::vector<KTRef<IKTURI>> XJClientExportTask::sourceURIs() {
    std::vector<KTRef<IKTURI>> uris;
    KTRef<XJClientTaskReference> source;
    if (getTaskSource(source.put()) != 0) return uris;
    for (const auto& text : source->getURITexts()) {
        KTQBURI* parsed = nullptr;
        if (KTQBURI__newFromString(&parsed, text.c_str()) == 0) uris.emplace_back(parsed);
    }
    return uris;
}

// Visitor of the counting walk; `data` is the task itself, not a Walk. Its rule for hidden names
// must match exportEntry's, or the totals would include files that are never exported.
int XJClientExportTask::countEntry(const char*, IKTObj* entry, IKTQBURI*, int kind,
                                   const XJFTWRecord* record, void* data) {
    auto* task = static_cast<XJClientExportTask*>(data);
    if (task->isCancelRequested()) return XJFTW_STOP;
    auto* map = static_cast<IKTMap*>(entry);
    const char* name = nameOf(map);
    // The start folder (level 0) is exempt: the user chose it, so a leading '.' in its name does
    // not hide it.
    if (record->level > 0 && name && name[0] == '.') return XJFTW_SKIP;
    if (kind == XJFTW_FILE) {
        ++task->totalFiles_;
        task->bytesTotal_ += number(map->getString("size"));
    }
    return XJFTW_CONTINUE;
}

void XJClientExportTask::prepare(const char* valtoken) {
    zrlog__print(kTag, ZRLOG_INFO, "+++ Task[%s] Preparing\n", getTaskID());
    // countEntry only adds to the totals, so the reset has to come before the first walk.
    resetRun();
    for (const auto& uri : sourceURIs()) {
        if (isCancelRequested()) break;
        KTRef<IKTQBURI> qb;
        if (qb.query(uri.get(), KTTYPE_IID_IKTQBURI) != 0) continue;
        // The walk's result is not looked at: the count serves the progress figures, and a source
        // that cannot be walked is reported by perform.
        xjrpcftw(valtoken, qb.get(), &XJClientExportTask::countEntry, 0, 0, this);
    }
    zrlog__print(kTag, ZRLOG_INFO,
                 "--- Task[%s] Prepare counted %d to export and %d skipped (%lld bytes)\n",
                 getTaskID(), totalFiles_, skipCount_, static_cast<long long>(bytesTotal_));
}

// Marks the start of a file, or its end with (0, nullptr). currentDone_ is atomic because copyBody
// stores into it without taking the lock.
void XJClientExportTask::setCurrent(int64_t size, IKTURI* source) {
    ZRMutexLock lock(mutex_);
    currentSize_ = size;
    currentDone_.store(0);
    progress_.currentSource = KTRef<IKTURI>::retain(source);
}

// Visitor of the exporting walk. With XJFTW_PRE a folder is seen before its contents, where it is
// created and its level pushed, and again after them, where the path is cut back. Files in between
// go to exportOne. A failed entry is recorded and the walk continues; only a cancel stops it.
int XJClientExportTask::exportEntry(const char* path, IKTObj* entry, IKTQBURI* uri, int kind,
                                    const XJFTWRecord* record, void* data) {
    auto* walk = static_cast<Walk*>(data);
    XJClientExportTask* task = walk->task;
    auto* map = static_cast<IKTMap*>(entry);
    const char* name = path + record->nameOffset;
    const bool before = (record->flags & XJFTW_PRE) != 0;
    zrlog__print(kTag, ZRLOG_INFO, "WALK: %-3s %2d %s %s %-40s %d %s\n",
                 kind == XJFTW_FOLDER ? "DIR" : "FILE", record->level,
                 orEmpty(map->getString("size")), before ? "[PRE]" : "", path, record->nameOffset,
                 name);
    if (task->isCancelRequested()) return XJFTW_STOP;
    if (record->level > 0 && name[0] == '.') return XJFTW_SKIP;
    const size_t level = size_t(record->level);
    // Example: a folder refused at level 1 leaves two items in levels, so its children at level 2
    // find 2 <= 2 and are skipped instead of landing in the parent folder.
    if (walk->levels.size() <= level) return XJFTW_SKIP;  // a folder above was not made
    if (kind == XJFTW_FOLDER && !before) {
        // Leaving "Pics" at level 0 takes "/out/Pics/" back to "/out/" and levels from {5, 10} to
        // {5}, ready for the next sibling.
        walk->path.resize(walk->levels[level]);
        walk->levels.resize(level + 1);
        return XJFTW_CONTINUE;
    }
    if (kind == XJFTW_FILE) return task->exportOne(walk, level, map, uri, path);

    std::string safe;
    // Cut back before the name is checked, so that a refusal below leaves path and levels
    // describing the parent and nothing of an earlier sibling.
    walk->path.resize(walk->levels[level]);
    walk->levels.resize(level + 1);
    if (XJClientExportTask__safeName(name, &safe) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Refused Directory Name '%s'\n",
                     task->getTaskID(), name);
        task->addError(uri, XJTASK_ERR_OTHER);
        return XJFTW_SKIP;
    }
    walk->path += safe;
    zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- Creating Directory '%s'\n", task->getTaskID(),
                 walk->path.c_str());
    if (KTFile__mkdirs(walk->path.c_str(), 0) != 0) {
        task->addError(uri, XJTASK_ERR_OTHER);
        // The name was already appended, so it is taken off again; no level was pushed, which
        // keeps this folder's children out.
        walk->path.resize(walk->levels[level]);
        return XJFTW_SKIP;
    }
    walk->path += '/';
    // Pushed after the '/' was added, so the offset is where a child's name starts.
    walk->levels.push_back(walk->path.size());
    return XJFTW_CONTINUE;
}

int XJClientExportTask::exportOne(Walk* walk, size_t level, IKTMap* file, IKTQBURI* uri,
                                  const char* path) {
    const int64_t size = number(file->getString("size"));
    setCurrent(size, uri);
    // Cut at this file's level rather than taking all of path, so the folder is right whatever
    // stands behind that offset. The string must outlive the request, which keeps only its
    // pointer.
    const std::string folder = walk->path.substr(0, walk->levels[level]);
    zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- [%d/%d] Exporting File '%s' '%s'\n",
                 getTaskID(), currentFileIndex_ + 1, totalFiles_, folder.c_str(),
                 orEmpty(nameOf(file)));
    // The values follow the field order of XJExportRequest; a field added there in the middle
    // would shift them. The null URL makes fetch ask the service cache.
    XJExportRequest request{walk->valtoken,
                            uri->getDeviceID(),
                            uri->getServiceID(),
                            walk->root.c_str(),
                            folder.c_str(),
                            nullptr,
                            this,
                            0,
                            &currentDone_};
    const int rc = XJClientExportTask__exportFile(&request, file, uri);
    ++currentFileIndex_;
    if (rc != 0) {
        KTRef<IKTStr> text(uri->toStringObject());
        zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Export Failed: %d Source '%s'\n",
                     getTaskID(), rc, text ? orEmpty(text->getString()) : path);
        addError(uri, errorBit(rc));
    }
    // The listed size is added whether or not the file arrived, so failed files do not hold the
    // overall percentage back.
    bytesDone_ += size;
    setCurrent(0, nullptr);
    return XJFTW_CONTINUE;
}

void XJClientExportTask::perform(const char* valtoken) {
    zrlog__print(kTag, ZRLOG_INFO, "+++ Task[%s] Starting\n", getTaskID());
    KTRef<IKTURI> dest;
    getTaskDestination(dest.put());
    KTRef<IKTURL> local;
    std::string root;
    if (dest && local.query(dest.get(), KTTYPE_IID_IKTURL) == 0 &&
        strcmp(local->getScheme(), "file") == 0 && local->getPath() && *local->getPath())
        root = local->getPath();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Used only in the log line below: 4096 for a short path, and for longer ones a multiple of
    // 4096 with space to spare, so a path of 5000 bytes gives 13191 / 4096 = 3 units, 12288.
    const size_t room = root.size() < 4096 ? 4096 : (root.size() + 8191) / 4096 * 4096;
    zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- Putting Files In Directory: (%d) '%s'\n",
                 getTaskID(), int(room), root.c_str());
    {
        ZRMutexLock lock(mutex_);
        progress_.currentDestination = dest;
    }
    for (const auto& uri : sourceURIs()) {
        if (isCancelRequested()) break;
        KTRef<IKTQBURI> qb;
        if (qb.query(uri.get(), KTTYPE_IID_IKTQBURI) != 0) continue;
        {
            ZRMutexLock lock(mutex_);
            progress_.currentSource = uri;
        }
        const std::string text = XJClientTask__uriText(uri.get());
        if (root.empty()) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "    Task[%s] -- No Destination to Export Source '%s'\n", getTaskID(),
                         text.c_str());
            // Recorded for each source in turn instead of returning, so every source that was not
            // exported has its own error.
            addError(uri.get(), XJTASK_ERR_OTHER);
            continue;
        }
        zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- Exporting Source '%s'\n", getTaskID(),
                     text.c_str());
        Walk walk{this, valtoken, qb.get(), root, root == "/" ? root : root + "/", {}};
        // Level 0 starts right behind the root's '/'. Without this first item exportEntry would
        // skip every entry, the start folder included.
        walk.levels.push_back(walk.path.size());
        const int rc =
            xjrpcftw(valtoken, qb.get(), &XJClientExportTask::exportEntry, 0, XJFTW_PRE, &walk);
        ++currentFileIndex_;
        // A failure of the walk itself, such as a source that cannot be listed; failures of single
        // files were already recorded by exportOne.
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Export Failed: %d Source '%s'\n",
                         getTaskID(), rc, text.c_str());
            addError(uri.get(), XJTASK_ERR_OTHER);
        }
    }
    ZRMutexLock lock(mutex_);
    progress_.currentSource.reset();
    progress_.currentDestination.reset();
}

int XJClientExportTask::runTask(const char* valtoken) {
    if (beginPreparing() != 0) {
        // Canceled while it waited: nothing to do.
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Canceled\n", getTaskID());
        return 0;
    }
    prepare(valtoken);
    // A nonzero answer skips the export, but endRun is still called, and its answer decides which
    // closing line is logged.
    if (beginRunning() == 0) perform(valtoken);
    if (endRun() == XJTASK_FINISHED)
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Finished\n", getTaskID());
    else
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Canceled\n", getTaskID());
    // Answers 0 even when files failed; those failures are kept as the task's errors.
    return 0;
}

int XJClientExportTask::getTaskProgress(XJClientTaskProgress* out) {
    int64_t size;
    {
        ZRMutexLock lock(mutex_);
        size = currentSize_;
    }
    const int64_t done = currentDone_.load();
    const double current = size > 0 ? double(done) * 100.0 / double(size) : 0.0;
    // Each file weighs 1024 bytes plus its size, so many tiny files still move the figure, and the
    // current file counts as begun (+1). With 4 files of 10240 bytes together, index 1, 2048 bytes
    // finished and 1024 of the current file: (2048 + 2048 + 1024) * 100 / (4096 + 10240) = 35.71,
    // stored as 35.
    const double overall =
        totalFiles_ < 1
            ? 0.0
            : (double(currentFileIndex_ + 1) * 1024.0 + double(bytesDone_) + double(done)) * 100.0 /
                  (double(totalFiles_) * 1024.0 + double(bytesTotal_));
    zrlog__print(kTag, ZRLOG_DEBUG,
                 "--- Task[%s] -- Progress Retrieved: %lld/%lld (%.2f%%/%.2f%%)\n", getTaskID(),
                 static_cast<long long>(done), static_cast<long long>(size), current, overall);
    {
        ZRMutexLock lock(mutex_);
        progress_.currentProgress = int(current);
        progress_.overallProgress = int(overall);
    }
    return XJClientTask::getTaskProgress(out);
}
