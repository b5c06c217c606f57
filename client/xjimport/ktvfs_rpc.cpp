// The remote VFS: one RPC call per operation, file content over HTTP streams.
#include "client/xjimport/ktvfs_rpc.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/ktfault.h"
#include "core/kthttpstream.h"
#include "core/ktproperties_posix.h"
#include "core/ktrpcgeneric.h"
#include "core/ktsoaprecords.h"
#include "net/kthttpconnpool.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrutf8norm.h"
#include "vfs/ktvfsgeneric.h"

namespace {

const char kTag[] = "VFSRPC";
// Stands in for the token in log lines. KTVFSRPC__maskURL takes its length with sizeof, so the
// text may change freely but has to stay an array, not a pointer.
const char kMask[] = "XXXXXXXXXXXX";
// The most entries one listFiles request asks for. A page with fewer entries than were asked for
// ends the listing, so a value above what a peer hands out at once would cut its listings off
// after the first page.
constexpr int kPageSize = 50;
constexpr unsigned kWriteFlag = 0x2;
// Lets a caller of createObject keep the parent's cached modification time as it is.
constexpr unsigned kNoParentTouch = 0x10000000;
// Makes commitChanges send a pending time even when it equals the time already known.
constexpr int kForceCommit = 0x20000000;
// Taken out of the open flags before they reach the HTTP stream.
constexpr unsigned kStripOpenFlag = 0x4000;
// Turned into KTHTTPSTREAM_RETRY_WRITES when a stream is opened; the bit itself also stays in the
// flags passed on.
constexpr unsigned kRetryWritesFlag = 0x8000;

const KTSoapType_s kListHints[] = {{"files", 1}, {nullptr, 0}};
// The bound of a listing's entries tests set (0: KTVFSRPC_MAX_LISTED).
std::atomic<int64_t> gMaxListed{0};
const KTSoapType_s kServiceHints[] = {{"services", 1}, {nullptr, 0}};

std::string decimal(int64_t v) {
    return std::to_string(v);
}

// A decimal text from the peer, parsed in full; `fallback` for an absent or malformed one.
int64_t parseNumber(const char* text, int64_t fallback) {
    // An absent or empty number is ordinary and falls back without a log line; a malformed one
    // further down is logged.
    if (!text || !*text) return fallback;
    // The usual text, up to 18 digits and nothing else: the value strtoull gives, without its
    // steps. Anything else goes through it.
    uint64_t value = 0;
    // Eighteen digits are below 10^18 and so fit an int64_t without an overflow test. A nineteenth
    // digit stops the loop on a character that is not the end, which sends the text to strtoull.
    size_t digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9' && digits < 18; ++digits)
        value = value * 10 + uint64_t(text[digits] - '0');
    if (text[digits] == '\0') return int64_t(value);
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Three ways to be malformed: out of range, trailing characters ("12x" stops at "x"), or a
    // leading minus, which strtoull would accept and wrap to a huge unsigned value.
    if (errno != 0 || *end != '\0' || *text == '-') {
        zrlog__print(kTag, ZRLOG_INFO, "Peer sent a malformed number '%s'\n", text);
        return fallback;
    }
    return int64_t(v);
}

// One path component for a URL, so that an id or token from the peer ("..", "a/b", quotes) stays
// one component of the request; tokens pass through it, so it is not traced.
std::string component(const char* text) {
    return KTURL__encode(text, KTURL_COMPONENT | KTURL_ESCAPE_DOT | KTURL_NO_TRACE);
}

// True for a dotted IPv4 literal with all four parts; host names, IPv6 literals and null give
// false. openMetadataFileStream uses it to choose how the token travels.
bool isNumericIPv4(const char* host) {
    in_addr a{};
    return host && inet_pton(AF_INET, host, &a) == 1;
}

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// The endpoint state a VFS shares with its objects, iterators and streams.
class Session : public KTObjImpl<IKTObj> {
  public:
    Session() {
        zrmutex__new_named(&streams, "ktvfs_rpc.cpp:streams");
        zrmutex__new_named(&urls_, "ktvfs_rpc.cpp:urls");
    }
    int getifc(unsigned iid, void** out) override {
        return iid == KTTYPE_IID_IKTOBJ ? KTObj__answer(static_cast<IKTObj*>(this), out)
                                        : ZR_ENOENT;
    }

    KTRef<IKTURL> apiUrl() {
        // The reference is taken under the lock, so a setURLs on another thread may replace the
        // URL while the caller goes on using the one it got here.
        ZRMutexLock lock(urls_);
        return KTRef<IKTURL>::retain(api_.get());
    }
    KTRef<IKTURL> fileUrl() {
        ZRMutexLock lock(urls_);
        return KTRef<IKTURL>::retain(files_.get());
    }
    // 0 when either changed, -25 (ZR_EHANDLED) when neither did.
    int setURLs(IKTURL* api, IKTURL* files) {
        // A null argument leaves that URL as it was, and an equal one keeps the object already
        // held. Both are swapped under one lock, but apiUrl and fileUrl each lock for themselves,
        // so a caller reading both may see one from before a change and one from after.
        ZRMutexLock lock(urls_);
        bool changed = false;
        if (api && (!api_ || KTURL__compare(api, api_.get()) != 0)) {
            api_ = KTRef<IKTURL>::retain(api);
            changed = true;
        }
        if (files && (!files_ || KTURL__compare(files, files_.get()) != 0)) {
            files_ = KTRef<IKTURL>::retain(files);
            changed = true;
        }
        return changed ? 0 : ZR_EHANDLED;
    }

    // The cache entry of (device, service), or null.
    KTRef<IKTVFSRPCSvcInfo> info(const char* device, const char* service) {
        // Without a cache, or with either id absent or empty, there is nothing to look up, and
        // callers fall back to the URLs of the VFS.
        if (!cache || !device || !*device || !service || !*service) return {};
        return KTRef<IKTVFSRPCSvcInfo>(cache->lookup(device, service));
    }

    // A new RPC client for the endpoint of (device, service): the cache entry's "apiurl", else
    // the VFS's API URL; null when there is neither.
    KTRef<KTRPCGeneric> client(const char* device, const char* service,
                               const KTSoapType_s* hints = nullptr) {
        KTRef<KTRPCGeneric> rpc;
        // `url` points into this entry, so the entry has to stay referenced until the client has
        // been constructed. Each call gets a client of its own; what the clients share is the
        // connection pool.
        KTRef<IKTVFSRPCSvcInfo> entry = info(device, service);
        const char* url = entry ? entry->getString("apiurl") : nullptr;
        if (url && *url) {
            rpc = KTRef<KTRPCGeneric>(new KTRPCGeneric(url, 0, nullptr, pool.get(), 0));
        } else {
            KTRef<IKTURL> api = apiUrl();
            if (!api) return {};
            rpc = KTRef<KTRPCGeneric>(new KTRPCGeneric(api.get(), 0, nullptr, pool.get(), 0));
        }
        if (hints) rpc->setSoapType(hints);
        return rpc;
    }

    // Reads the service's version once per VFS, before the first variant stream.
    void checkVersion(const char* device, const char* service) {
        int expected = -1;
        // The exchange lets a single caller past, whichever comes first. When no version can be
        // found the value stays 0, which openMetadataFileStream treats as firmware that is not
        // old.
        if (!firmware.compare_exchange_strong(expected, 0)) return;
        KTRef<IKTVFSRPCSvcInfo> entry = info(device, service);
        const char* version = entry ? entry->getString("version") : nullptr;
        if (!version) return;
        unsigned v[4] = {0, 0, 0, 0};
        if (KTVersion__parse(version, v) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Invalid version string '%s'\n", version);
            v[0] = v[1] = v[2] = v[3] = 0;
        }
        zrlog__print(kTag, ZRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", version,
                     v[0], v[1], v[2], v[3]);
        // Worked cases: 2.9 sets firmware to 1, which rules out thumbnail, preview and stream
        // uploads or reads; 3.1 is merely logged and leaves 0; 3.2 and later log nothing more.
        if (v[0] < 3) {
            zrlog__print(kTag, ZRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
            firmware = 1;
        } else if (v[0] == 3 && v[1] < 2) {
            zrlog__print(kTag, ZRLOG_INFO, "  -- Older 3.x firmware!\n");
        }
    }

    // False (logged) when an album guards the VFS and may not be written.
    bool writable() {
        // Without an album there is nothing to ask and writing is allowed. The methods that change
        // something on the peer call this before they send their request.
        if (!album || album->isWritable()) return true;
        zrlog__print(kTag, ZRLOG_WARNING, "  ALBUM not writable!\n");
        return false;
    }

    KTRef<IKTHTTPConnPool> pool;
    std::string valtoken;
    KTVFSText deviceId;
    KTVFSText serviceId;
    KTRef<IKTVFSRPCSvcInfoCache> cache;
    // Set when KTVFSRPC__new created the cache itself; the VFS then flushes it on destruction,
    // while a cache handed in by the caller is left as it is.
    bool ownCache = false;
    KTRef<IKTVFSRPCAlbum> album;
    int clientType = KTVFSRPC_CLIENTTYPE;
    // -1 not yet determined, 0 determined, 1 firmware older than 3.x; moves once from -1.
    std::atomic<int> firmware{-1};
    zrmutex_s* streams = nullptr;  // guards every object's open-stream list

  private:
    // Private because a Session ends when its last reference goes. Files hold a reference, and
    // iterators and streams hold their file, so the mutexes outlive whoever locks them.
    ~Session() override {
        zrmutex__destroy(streams);
        zrmutex__destroy(urls_);
    }
    zrmutex_s* urls_ = nullptr;
    KTRef<IKTURL> api_;  // guarded by urls_
    KTRef<IKTURL> files_;
};

// Name/value pairs of one call, ending with a null name.
class Args {
  public:
    // Name and value are copied, so callers may pass temporaries such as the result of decimal().
    void add(const char* name, const std::string& value) {
        names_.push_back(name);
        values_.push_back(value);
    }
    bool has(const char* name) const {
        return std::any_of(names_.begin(), names_.end(),
                           [name](const std::string& n) { return n == name; });
    }
    int call(KTRPCGeneric* rpc, const char* method) {
        // The vector made by pairs() is a temporary that lives until the end of this statement,
        // which covers the whole synchronous call.
        return rpc->invoke(method, 0, nullptr, pairs().data());
    }
    // Sends the call's request only; the client's complete reads the answer.
    int start(KTRPCGeneric* rpc, const char* method) {
        return rpc->start(method, 0, nullptr, pairs().data());
    }

  private:
    // Borrowed from this object.
    std::vector<const char*> pairs() const {
        // Laid out as name, value, name, value, null. The pointers go stale with the next add(),
        // which may move the strings, so the result is built afresh for each call.
        std::vector<const char*> out;
        for (size_t i = 0; i < names_.size(); ++i) {
            out.push_back(names_[i].c_str());
            out.push_back(values_[i].c_str());
        }
        out.push_back(nullptr);
        return out;
    }

    std::vector<std::string> names_;
    std::vector<std::string> values_;
};

// The texts of a file record that an object reads, from a map or from a page's record.
struct FileRecord {
    // Each pointer is borrowed from the map or page the record was read from and is valid as long
    // as that is. Null means the field was absent, which the readers treat differently from an
    // empty text.
    const char* fileid = nullptr;
    const char* parentid = nullptr;
    const char* filename = nullptr;
    const char* name = nullptr;
    const char* type = nullptr;
    const char* size = nullptr;
    const char* ctime = nullptr;
    const char* mtime = nullptr;
    const char* mimetype = nullptr;
    const char* mime = nullptr;
    const char* mtype = nullptr;
    const char* deviceid = nullptr;
    const char* serviceid = nullptr;
    const char* thumbnail = nullptr;
    const char* preview = nullptr;
    const char* stream = nullptr;
};

using FileRecordSlot = const char* FileRecord::*;
// Ties each key to its member, so that the map reader and the page reader fill the same fields. A
// new field needs its member above and a line here; the first-byte index is derived from this
// table.
const struct {
    const char* key;
    FileRecordSlot slot;
} kFileRecordKeys[] = {
    {"fileid", &FileRecord::fileid},       {"parentid", &FileRecord::parentid},
    {"filename", &FileRecord::filename},   {"name", &FileRecord::name},
    {"type", &FileRecord::type},           {"size", &FileRecord::size},
    {"ctime", &FileRecord::ctime},         {"mtime", &FileRecord::mtime},
    {"mimetype", &FileRecord::mimetype},   {"mime", &FileRecord::mime},
    {"mtype", &FileRecord::mtype},         {"deviceid", &FileRecord::deviceid},
    {"serviceid", &FileRecord::serviceid}, {"thumbnail", &FileRecord::thumbnail},
    {"preview", &FileRecord::preview},     {"stream", &FileRecord::stream},
};

// Asks the map for every key of the table. The texts stay the map's, so the map has to outlive the
// record; a null map gives a record with all fields absent.
FileRecord fileRecordOf(IKTMap* r) {
    FileRecord out;
    if (!r) return out;
    for (const auto& k : kFileRecordKeys) out.*k.slot = r->getString(k.key);
    return out;
}

// The keys by their first byte, so that most of a record's fields (which an object does not
// read) are passed over at one look: each byte's keys as indices plus one, 0 ending the list
// (room for every key behind one byte, whatever keys are added).
struct KeysByFirstByte {
    uint8_t keys[256][std::size(kFileRecordKeys) + 1] = {};
    KeysByFirstByte() {
        // For 'm' the table holds mtime, mimetype, mime and mtype at indices 7 to 10, so that
        // byte's list becomes 8, 9, 10, 11, 0. The index plus one is stored in a uint8_t, which
        // bounds the table at 255 keys.
        for (size_t k = 0; k < std::size(kFileRecordKeys); ++k) {
            uint8_t* list = keys[static_cast<unsigned char>(kFileRecordKeys[k].key[0])];
            size_t at = 0;
            while (list[at]) ++at;
            list[at] = uint8_t(k + 1);
        }
    }
};

// A page's record holds each name once (the page declines repeats).
FileRecord fileRecordOf(const KTSoapRecordPage::Field* fields, size_t count) {
    // Built once, on first use; the language makes that initialization thread-safe, and afterwards
    // the index is read without a lock.
    static const KeysByFirstByte byFirst;
    FileRecord out;
    for (size_t i = 0; i < count; ++i) {
        const char* name = fields[i].name;
        // An empty name looks up byte 0, whose list is empty because no key starts with it, so the
        // loop body does not run.
        for (const uint8_t* k = byFirst.keys[static_cast<unsigned char>(name[0])]; *k; ++k) {
            const auto& key = kFileRecordKeys[*k - 1];
            // Reading name[1] is within bounds: the first byte matched a key's and is not zero, so
            // at least the terminator follows. Comparing it first spares most strcmp calls.
            if (key.key[1] == name[1] && strcmp(key.key, name) == 0) {
                out.*key.slot = fields[i].value;
                break;
            }
        }
    }
    return out;
}

// An id as a log line shows it: a control byte as "?", and at most 80 bytes.
std::string shownId(const char* id) {
    std::string out;
    // The ids come from the peer; replacing control bytes keeps one entry on one log line, and the
    // bound keeps a very long id from flooding the log. A null id shows as an empty text.
    for (const char* p = orEmpty(id); *p && out.size() < 80; ++p)
        out += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
    return out;
}

// The first id of `r` that may not stand in a files URL, with its key in *key; null when every
// id it holds may (absent device and service ids are the parent's).
const char* unsafeId(const FileRecord& r, const char** key) {
    const std::pair<const char*, const char*> ids[] = {
        {"fileid", r.fileid}, {"deviceid", r.deviceid}, {"serviceid", r.serviceid}};
    for (const auto& [name, id] : ids) {
        // An absent id passes, but an empty one does not: KTVFSRPC__isSafeId refuses it, and so a
        // record with an empty "deviceid" is refused as a whole.
        if (id && !KTVFSRPC__isSafeId(id)) {
            *key = name;
            return id;
        }
    }
    return nullptr;
}

// Whether the record's ids may stand in files URLs; else logs which one may not, for `what`.
bool safeRecord(const FileRecord& r, const char* what) {
    const char* key = nullptr;
    const char* id = unsafeId(r, &key);
    if (!id) return true;
    zrlog__print(kTag, ZRLOG_ERROR,
                 "%s: entry '%s' refused: its %s '%s' is not one part of a path\n", what,
                 shownId(r.filename ? r.filename : r.name).c_str(), key, shownId(id).c_str());
    return false;
}

// The numbers an object of the record answers.
struct RecordNumbers {
    int32_t type;
    int64_t size, ctime, mtime;
};

// The MIME type an object of the record answers.
const char* mimeTypeOf(const FileRecord& r) {
    // The first key that is present wins, even with an empty text: "mimetype", then "mime", then
    // "mtype". Null when the record has none of them.
    return r.mimetype ? r.mimetype : r.mime ? r.mime : r.mtype;
}

class RPCStream;

// A file or folder of the peer, holding the numbers and names of the record it was made from.
// Reads are answered from these cached members; setters and deleteMetadata send a call through the
// session and update the cache after it succeeded. The exception is setModifiedTime, which just
// notes a pending time that commitChanges sends later.
class RPCFile : public KTVFSMetadata, public IKTVFSRPCMetadata {
  public:
    RPCFile(Session* session, const char* id, IKTMap* record, RPCFile* parent)
        : KTVFSMetadata(nullptr, id), session_(KTRef<Session>::retain(session)) {
        if (record) {
            fill(fileRecordOf(record), parent);
        } else {
            // Without a record the object knows its id and nothing else of its own, so it takes
            // the parent's device and service; with no parent either, the getters fall back to the
            // session's.
            deviceId_.set(parent ? parent->getDeviceID() : nullptr);
            serviceId_.set(parent ? parent->getServiceID() : nullptr);
        }
    }

    // Both bases declare the counting methods. Sending them to the one count in KTVFSMetadata
    // makes a reference taken through either face count for the same object.
    int32_t upref() override { return KTVFSMetadata::upref(); }
    int32_t dnref() override { return KTVFSMetadata::dnref(); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTVFSRPCMETADATA)
            return KTObj__answer(static_cast<IKTVFSRPCMetadata*>(this), out);
        if (iid == KTTYPE_IID_IKTMAP) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "KTVFSRPCMetadata::getifc(KTTYPE_IID_IKTMAP) newly unsupported!\n");
            return ZR_ENOENT;
        }
        return KTVFSMetadata::getifc(iid, out);
    }

    const char* getDeviceID() override {
        // An id of the object's own wins over the session's, so one VFS can show files of several
        // services; each call is addressed with what these two getters answer.
        return deviceId_.get() ? deviceId_.get() : session_->deviceId.get();
    }
    const char* getServiceID() override {
        return serviceId_.get() ? serviceId_.get() : session_->serviceId.get();
    }
    int copyCachedState(IKTVFSRPCMetadata* other) override {
        // The numbers are read straight from the other object's members, which takes the same
        // class; another implementation of the interface is answered with ZR_EINVAL. A pending
        // modification time is copied too and will be sent by this object's next commit.
        auto* o = dynamic_cast<RPCFile*>(other);
        if (!o) return ZR_EINVAL;
        size_ = o->size_;
        ctime_ = o->ctime_;
        mtime_ = o->mtime_;
        pendingMtime_ = o->pendingMtime_;
        return 0;
    }

    int commitChanges(int flags) override;
    int deleteMetadata(unsigned flags) override;
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    // A time that was set but not yet sent already shows, so a caller reads back what it set. -1
    // stands for no pending time and cannot itself be set as one.
    int64_t getModifiedTime() override { return pendingMtime_ != -1 ? pendingMtime_ : mtime_; }
    int setFileSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override {
        pendingMtime_ = ms;
        return 0;
    }
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo** info) override;

    Session* session() { return session_.get(); }
    // Changes the cached time alone; nothing is sent, and a pending time still hides it from
    // getModifiedTime.
    void touch() { mtime_ = zrtime__getTimeMs(); }
    int64_t cachedSize() const { return size_; }
    // Grows the cached size but does not shrink it: rewriting the start of a file must not make it
    // look shorter. Shrinking goes through setFileSize.
    void raiseSize(int64_t size) {
        if (size > size_) size_ = size;
    }
    // The open-stream list, guarded by the session's streams mutex.
    void addStream(IKTSeekableStream* s) {
        ZRMutexLock lock(session_->streams);
        open_.push_back(s);
    }
    void removeStream(IKTSeekableStream* s) {
        ZRMutexLock lock(session_->streams);
        open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
    }

    // Takes a record already read, from a listing page or from KTVFSRPCChildren. Its texts are
    // handed to the members' set calls here, and the numbers are parsed at once.
    RPCFile(Session* session, const char* id, const FileRecord& record, RPCFile* parent)
        : KTVFSMetadata(nullptr, id), session_(KTRef<Session>::retain(session)) {
        fill(record, parent);
    }
    // The numbers of the object's record, as numbersOf reads them (a record without times read
    // as the time it was read).
    void keepNumbers(const RecordNumbers& numbers) {
        type_ = numbers.type;
        size_ = numbers.size;
        ctime_ = numbers.ctime;
        mtime_ = numbers.mtime;
    }

  private:
    ~RPCFile() override = default;
    void fill(const FileRecord& record, RPCFile* parent);
    // "updateFile" of one field of this object: 0 or the call's code; the fault in *fault.
    int update(const char* field, int64_t value, int* fault);

    KTRef<Session> session_;
    KTVFSText deviceId_;
    KTVFSText serviceId_;
    int64_t pendingMtime_ = -1;
    std::vector<IKTSeekableStream*> open_;  // borrowed: each stream removes itself
};

// Whether `text` is ASCII, which is its own composed form.
bool isASCII(const char* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

// The name an object of the record answers: its "filename", else its "name", in the composed
// form (written into `composed` when that differs), else as it came.
const char* objectName(const FileRecord& r, char (&composed)[2048]) {
    const char* name = r.filename ? r.filename : r.name;
    if (!name) return "";
    // Most names are plain ASCII and skip the normalizer. For others the result may point into
    // `composed`, so that buffer has to live as long as the name is used.
    if (isASCII(name)) return name;
    // When normalizing fails, for example because the result does not fit the 2048 bytes, the name
    // is kept as the peer sent it rather than cut.
    return zrutf8__normalize(name, -1, composed, sizeof composed) >= 0 ? composed : name;
}

RecordNumbers numbersOf(const FileRecord& r, int64_t size) {
    // One clock reading serves both times, so a record that carries neither gets equal creation
    // and modification times. `size` is what an absent or malformed size reads as.
    const int64_t now = zrtime__getTimeMs();
    return {int32_t(parseNumber(r.type, KTVFS_TYPE_FILE)), parseNumber(r.size, size),
            parseNumber(r.ctime, now), parseNumber(r.mtime, now)};
}

void RPCFile::fill(const FileRecord& r, RPCFile* parent) {
    parentId_.set(r.parentid);
    char composed[2048];
    name_.set(objectName(r, composed));
    // size_ is passed as its own fallback, so a record without a size leaves the value the object
    // already had.
    keepNumbers(numbersOf(r, size_));
    mimeType_.set(mimeTypeOf(r));
    // Three steps: the record's own id, then the parent's, then null, for which getDeviceID
    // answers the session's. The parent's getter already includes that last step.
    deviceId_.set(r.deviceid ? r.deviceid : parent ? parent->getDeviceID() : nullptr);
    serviceId_.set(r.serviceid ? r.serviceid : parent ? parent->getServiceID() : nullptr);
    struct {
        const char* text;
        KTRef<KTVFSResource>* slot;
    } variants[] = {{r.thumbnail, &thumbnail_}, {r.preview, &preview_}, {r.stream, &stream_}};
    // A non-empty text marks the variant as available. Its content is not looked at, and the
    // resource is made without details, which is why KTVFSRPCChildren::object can pass a mere
    // marker.
    for (auto& v : variants) {
        if (v.text && *v.text) KTVFSResource__new(v.slot->put(), nullptr, nullptr);
    }
}

RPCFile* asRPCFile(IKTMetadataFile* file) {
    if (!file) return nullptr;
    KTRef<IKTVFSRPCMetadata> side;
    // The interface query tells files of this VFS from those of others. The reference it takes is
    // dropped on return, so the result lives no longer than the caller's `file`.
    if (side.query(file, KTTYPE_IID_IKTVFSRPCMETADATA) != 0) return nullptr;
    return dynamic_cast<RPCFile*>(side.get());  // borrowed from `file`
}

int RPCFile::update(const char* field, int64_t value, int* fault) {
    *fault = 0;
    // The client is chosen by this object's own device and service, which may have a different
    // endpoint from the rest of the VFS.
    KTRef<KTRPCGeneric> rpc = session_->client(getDeviceID(), getServiceID());
    if (!rpc) return ZR_EACCES;
    Args a;
    a.add("valtoken", session_->valtoken);
    a.add("deviceid", orEmpty(getDeviceID()));
    a.add("serviceid", orEmpty(getServiceID()));
    a.add("fileid", orEmpty(getID()));
    a.add(field, decimal(value));
    int rc = a.call(rpc.get(), "updateFile");
    // ZR_EFAULT means the peer answered with a fault, and just then is there an error code to
    // read. After a transport failure *fault stays 0, so callers can compare it without looking at
    // the return code first.
    if (rc == ZR_EFAULT) *fault = rpc->getArgmentInt("errorCode");
    return rc;
}

int RPCFile::commitChanges(int flags) {
    // Called when a stream closes as well, so the common case of nothing pending has to end here,
    // before the album is asked and before any request.
    if (pendingMtime_ == -1) return 0;
    // A pending time equal to the known one needs no request unless the caller forces it.
    if (pendingMtime_ == mtime_ && !(flags & kForceCommit)) return 0;
    if (!session_->writable()) return ZR_EACCES;
    zrlog__print(kTag, ZRLOG_VERBOSE, "SET MTIME (COMMIT) [%s][%s][%lld] -> [%lld]\n",
                 orEmpty(getServiceID()), orEmpty(getID()), (long long)mtime_,
                 (long long)pendingMtime_);
    int fault = 0;
    int rc = update("mtime", pendingMtime_, &fault);
    if (rc != 0) {
        // The time stays pending and goes out again at the next commit.
        zrlog__print(kTag, ZRLOG_WARNING, "updateFile(mtime) failed: %d\n", rc);
        return 0;
    }
    // The pending value is kept after success; it now equals mtime_, so a further commit without
    // the force flag returns early.
    mtime_ = pendingMtime_;
    return 0;
}

int RPCFile::setFileSize(int64_t size) {
    // Compares with the cached size, so asking for the size already known sends nothing and does
    // not sync the open streams either.
    if (size == size_) return 0;
    if (!session_->writable()) return ZR_EACCES;
    zrlog__print(kTag, ZRLOG_VERBOSE, "SET FSIZE [%s][%s][%lld] -> [%lld]\n",
                 orEmpty(getServiceID()), orEmpty(getID()), (long long)size_, (long long)size);
    {
        // Syncing comes before the size request, so that earlier writes are pushed out ahead of
        // it. The lock is held throughout because the list borrows its streams: a stream being
        // closed has to wait in removeStream and cannot vanish during the loop.
        ZRMutexLock lock(session_->streams);
        for (IKTSeekableStream* s : open_) s->sync();
    }
    int fault = 0;
    int rc = update("fsize", size, &fault);
    // Tested ahead of the general failure so that a full peer is reported as ZR_ENOSPC and not as
    // a plain fault. In either case size_ keeps its old value.
    if (fault == KTFAULT_NO_SPACE) {
        zrlog__print(kTag, ZRLOG_WARNING, "updateFile(fsize) insufficient space / too big! '%s'\n",
                     orEmpty(getName()));
        return ZR_ENOSPC;
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "updateFile(fsize) failed: %d\n", rc);
        return rc;
    }
    size_ = size;
    return 0;
}

int RPCFile::setCreationTime(int64_t ms) {
    // As with the size, an unchanged time sends nothing. Unlike the modification time it goes out
    // at once, and a failure is returned to the caller.
    if (ms == ctime_) return 0;
    if (!session_->writable()) return ZR_EACCES;
    zrlog__print(kTag, ZRLOG_VERBOSE, "SET CTIME [%s][%s][%lld] -> [%lld]\n",
                 orEmpty(getServiceID()), orEmpty(getID()), (long long)ctime_, (long long)ms);
    int fault = 0;
    int rc = update("ctime", ms, &fault);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "updateFile(ctime) failed: %d\n", rc);
        return rc;
    }
    ctime_ = ms;
    return 0;
}

// Removes the file on the peer and leaves this object as it was. The parent's cached time is the
// business of RPCVFS::deleteObject, which calls this.
int RPCFile::deleteMetadata(unsigned flags) {
    if (!session_->writable()) return ZR_EACCES;
    zrlog__print(kTag, ZRLOG_VERBOSE, "DELETE OBJECT [%s][%s]\n", orEmpty(getServiceID()),
                 orEmpty(getID()));
    KTRef<KTRPCGeneric> rpc = session_->client(getDeviceID(), getServiceID());
    if (!rpc) return ZR_EACCES;
    Args a;
    a.add("valtoken", session_->valtoken);
    a.add("deviceid", orEmpty(getDeviceID()));
    a.add("serviceid", orEmpty(getServiceID()));
    a.add("fileid", orEmpty(getID()));
    a.add("recurse", (flags & KTVFS_DELETE_RECURSIVE) ? "1" : "0");
    return a.call(rpc.get(), "removeFile");
}

// ---- streams ----------------------------------------------------------------------------------

class RPCStream : public KTObjImpl<IKTSeekableStream> {
  public:
    // Registers the inner stream, not the wrapper, because setFileSize syncs what holds the data.
    // The same pointer has to be given to removeStream later.
    RPCStream(RPCFile* file, IKTSeekableStream* inner)
        : file_(KTRef<RPCFile>::retain(file)), inner_(KTRef<IKTSeekableStream>::retain(inner)) {
        file_->addStream(inner);
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM ||
            iid == KTTYPE_IID_IKTSEEKABLESTREAM)
            return KTObj__answer(static_cast<IKTSeekableStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void* buf, int len) override {
        int n = inner_->read(buf, len);
        // The position is followed here for the sake of write, which needs it to tell how far the
        // file now reaches.
        if (n > 0) position_ += n;
        return n;
    }
    int write(const void* buf, int len) override {
        int n = inner_->write(buf, len);
        if (n > 0) {
            position_ += n;
            // Size after a write is the end of what was written: 100 bytes written at position 950
            // of a 1000-byte file raise it to 1050, while the same write at 0 leaves 1000.
            file_->raiseSize(position_);
        }
        return n;
    }
    int64_t seek(int64_t offset, int whence) override {
        int64_t at = inner_->seek(offset, whence);
        // A failed seek leaves the position where it was, in step with an inner stream that did
        // not move.
        if (at >= 0) position_ = at;
        return at;
    }
    int sync() override { return inner_->sync(); }
    int close() override { return finish(); }
    int64_t sendTo(IKTStream* dst, int64_t size) override { return inner_->sendTo(dst, size); }
    int pread(void* buf, int len, int64_t offset) override {
        return inner_->pread(buf, len, offset);
    }
    int pwrite(const void* buf, int len, int64_t offset) override {
        // A seek may have put the position beyond the end without anything written there. With
        // size 100, position 500 and 10 bytes written at offset 0, the position is cut to 100 and
        // the size stays 100; uncut, raiseSize would report 500. An unknown, negative size counts
        // as 0.
        position_ = std::min(position_, file_->cachedSize() < 0 ? 0 : file_->cachedSize());
        int n = inner_->pwrite(buf, len, offset);
        if (n > 0) {
            position_ = std::max(position_, offset + n);
            file_->raiseSize(position_);
        }
        return n;
    }

  private:
    ~RPCStream() override { finish(); }
    // Reached from close() and from the destructor, so it runs its steps once and answers 0
    // afterwards. The stream leaves the list before it closes, so that setFileSize cannot sync a
    // closed one. A pending modification time is sent after the close, when the content is
    // through; the close's code is what the caller gets.
    int finish() {
        if (closed_) return 0;
        closed_ = true;
        file_->removeStream(inner_.get());
        int rc = inner_->close();
        file_->commitChanges(0);
        return rc;
    }

    KTRef<RPCFile> file_;
    KTRef<IKTSeekableStream> inner_;
    // Starts at 0: the HTTP stream cannot seek from its end, and a new stream writes from 0.
    int64_t position_ = 0;
    bool closed_ = false;
};

// The base of file URLs for (device, service): the cache entry's "fileurl", else its "apiurl"
// with a last component "api" made "files", else the VFS's file URL. Null when there is none.
KTRef<IKTURL> fileBase(Session* s, const char* device, const char* service) {
    // Held to the end of the function, since the two texts read from it are borrowed.
    KTRef<IKTVFSRPCSvcInfo> entry = s->info(device, service);
    std::string text;
    if (entry) {
        const char* files = entry->getString("fileurl");
        const char* api = entry->getString("apiurl");
        if (files && *files) {
            text = files;
        } else if (api && *api) {
            // A path ending in "/x/api/" loses its last slash, and its last component "api"
            // becomes "files", giving "/x/files". A URL whose last component is something else is
            // used unchanged.
            text = api;
            if (!text.empty() && text.back() == '/') text.pop_back();
            size_t slash = text.rfind('/');
            if (slash != std::string::npos &&
                text.compare(slash + 1, std::string::npos, "api") == 0)
                text.replace(slash + 1, std::string::npos, "files");
        }
    }
    if (!text.empty()) {
        KTRef<KTURL> url;
        if (KTURL__newFromString(url.put(), text.c_str()) == 0 && url)
            return KTRef<IKTURL>::retain(url.get());
    }
    // Also reached when the cache entry's text does not parse as a URL, so a malformed entry falls
    // back to the file URL of the VFS.
    return s->fileUrl();
}

int RPCFile::openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char*,
                                    const char* options, IKTMetadataFileStreamInfo**) {
    if (!out) return ZR_EINVAL;
    const char* device = getDeviceID();
    const char* service = getServiceID();
    KTRef<IKTURL> base = fileBase(session_.get(), device, service);
    // Reading needs no writable album, so the check depends on the write flag. It stands before
    // the URL is built and any version lookup.
    if ((flags & kWriteFlag) && !session_->writable()) return ZR_EACCES;
    if (!base) return ZR_EACCES;
    // An empty suffix means the primary content, which is where the switch's default case leads.
    const char* suffix = "";
    switch (kind) {
        case KTVFS_RES_TN:
            suffix = "tn";
            break;
        case KTVFS_RES_PV:
            suffix = "pv";
            break;
        case KTVFS_RES_ST:
            suffix = "st";
            break;
        case -1:
        case KTVFS_RES_HD:
        case KTVFS_RES_TS:
            zrlog__print(kTag, ZRLOG_WARNING,
                         "  -- KTVFSRPCMetadata::openMetadataFileStream(%d) not supported!\n",
                         kind);
            return ZR_EUNSUPP;
        default:
            break;
    }
    if (*suffix) {
        // Has to come before the firmware test: until it has run once, firmware is -1 and an old
        // service would not be recognised.
        session_->checkVersion(device, service);
        if (session_->firmware == 1) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "  -- KTVFSRPCMetadata::openMetadataFileStream(%d) not supported (Service "
                         "to old for sub-resource upload)!\n",
                         kind);
            return ZR_EUNSUPP;
        }
    }
    const int firmware = session_->firmware;
    // With a numeric host the token becomes a path component when the firmware is old or still
    // undetermined; otherwise it goes in a cookie. checkVersion runs for variant streams alone, so
    // a VFS that has opened just primary streams stays at -1 and uses the path form for such
    // hosts.
    const bool tokenInPath = (firmware == -1 || firmware == 1) && isNumericIPv4(base->getHost());
    if (tokenInPath)
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n",
                     base->getHost());

    // The URL is put together from its parts, so that no parser's trace line shows the token.
    std::string path = orEmpty(base->getPath());
    if (path.empty() || path.back() != '/') path += '/';
    const std::string token = component(session_->valtoken.c_str());
    if (tokenInPath) path += token + "/";
    // The order is fixed: base path, token if any, device, service, file, variant. Each id is
    // escaped on its own, so a slash inside one cannot add a component.
    path += component(device) + "/" + component(service) + "/" + component(getID());
    if (*suffix) path += std::string("/") + suffix;
    KTRef<KTURL> url;
    int rc = KTURL__newCopy(url.put(), base.get());
    if (rc != 0) return rc;
    char head[512];
    snprintf(head, sizeof head, "%s://%s:%u", base->getScheme(), base->getHost(),
             unsigned(base->getPort()));
    const size_t room = 2047 - std::min<size_t>(2047, strlen(head));
    if (path.size() > room) path.resize(room);
    rc = url->setPath(path.c_str());
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_INFO, "Sending Stream '%s' to %s%s\n", *suffix ? suffix : "(primary)",
                 head,
                 KTVFSRPC__maskURL(path.c_str(), tokenInPath ? token.c_str() : nullptr).c_str());

    std::vector<std::string> texts;  // name, value, ...
    // The client type and user agent are sent for imports alone; any other purpose in the options
    // adds no header here.
    if (options && strstr(options, "purpose=import")) {
        char agent[256];
        ZRHTTP__getUserAgent(agent, sizeof agent);
        if (*agent) texts.insert(texts.end(), {"X-WVUser-Agent", agent});
        texts.insert(texts.end(),
                     {"X-WVClientType", std::to_string(session_->clientType) + "; purpose=import"});
    }
    if (!tokenInPath) texts.insert(texts.end(), {"Cookie", "valtoken=" + session_->valtoken + ";"});
    // The length is the upload's: a read that carried it would owe the server a body.
    const char* fsize = options && (flags & kWriteFlag) ? strstr(options, "fsize=") : nullptr;
    if (fsize) {
        // Base 0 lets the option be written in hexadecimal as well: "fsize=0x10" gives 16. Parsing
        // stops at the first character that is not part of the number, so further options may
        // follow.
        long long n = strtoll(fsize + 6, nullptr, 0);
        texts.insert(texts.end(), {"Content-Length", std::to_string(n)});
    }
    // The pointers are taken after `texts` is complete. An insertion could move its strings and
    // leave earlier pointers dangling. A pair of nulls ends the list.
    std::vector<KTHTTPHeader> headers;
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
        headers.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    headers.push_back({nullptr, nullptr});

    const int streamFlags =
        KTHTTPSTREAM_LINEAR | ((flags & kRetryWritesFlag) ? KTHTTPSTREAM_RETRY_WRITES : 0);
    KTRef<KTHTTPStream> http;
    rc = KTHTTPStream__new(http.put(), session_->pool.get(), url.get(), flags & ~kStripOpenFlag,
                           streamFlags, headers.data(), tokenInPath ? token.c_str() : nullptr);
    if (rc != 0) return rc;
    KTRef<IKTSeekableStream> inner;
    // The wrapper needs a seekable stream. If the HTTP stream has no such face it is closed here,
    // since no caller will see it.
    rc = inner.query(http.get(), KTTYPE_IID_IKTSEEKABLESTREAM);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Stream not seekable!! 1\n");
        http->close();
        return rc;
    }
    *out = new RPCStream(this, inner.get());
    return 0;
}

// ---- listings ---------------------------------------------------------------------------------

// One page of a listing as it came: the client that asked for it, kept for the listing's later
// pages (one result map and one receive buffer for all), and what the answer held.
struct ListingPage {
    // Reused for each page of the listing. The texts of the records live in the members below
    // until the next page is received, which is why the next request may go out while this page is
    // being read.
    KTRef<KTRPCGeneric> rpc;
    KTSoapRecordPage records{"files"};  // the page read in place, when it took the answer
    KTRef<IKTIter> list;                // else the page as the command parser made it
    int rc = 0;                         // the exchange's code
    bool countZero = false;             // "count" was "0": the last page
    bool emptyText = false;             // "files" read as an empty text: a page without entries
};

// Hands out a folder's children page by page. nextFileRecord takes records from the page held;
// when there is none, fetch sends the request unless it went out early, reads the answer and, if
// wanted, asks for the following page. The guard sees each record and each finished page and
// decides whether the listing goes on. getNext adds objects on top of the records.
class RPCIterator : public KTObjImpl<IKTIter> {
  public:
    // The window: from `offset` (below 0: 0), at most `count` objects (0 or below: all).
    // sendAhead: the next page is asked for as soon as a page has come (see the header).
    RPCIterator(RPCFile* folder, const char* sort, int offset, int count, bool sendAhead)
        : folder_(KTRef<RPCFile>::retain(folder)),
          sort_(sort ? sort : ""),
          hasSort_(sort),
          guard_("listFiles", folder->getID()),
          handed_(std::max(offset, 0)),
          end_(count > 0 ? int64_t(handed_) + count : -1),
          sendAhead_(sendAhead) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTITER)
            return KTObj__answer(static_cast<IKTIter*>(this), out);
        return ZR_ENOENT;
    }
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override {
        return KTIter__getNextN(this, kttypes, values, n);
    }
    // The next child's record as getNext reads it, without its object: 0, or getNext's end or
    // failure code (-14 (ZR_ETOOMANY) for a listing that would not end). A record whose ids
    // may not stand in a files URL is logged and passed over, as is one whose file id was
    // listed before. *out points into the page read now, valid until the next call.
    int nextFileRecord(FileRecord* out);

  private:
    ~RPCIterator() override = default;
    // Sends the request of the page at `offset`: 0, or the code the page then fails with.
    int ask(int64_t offset);
    // Reads the answer of the page asked for last into page_.
    void receive();
    int fetch();
    // The page just come as the one read now: 0, or the code a failed fetch answers.
    int take();
    // Asks for the page after the one just taken while it is read, when there is one.
    void askAhead();
    // The next record of the current page: from the page reader, else from the parsed map.
    bool nextRecord(FileRecord* out);

    KTRef<RPCFile> folder_;
    const std::string sort_;
    const bool hasSort_;
    KTVFSRPCListingGuard guard_;
    ListingPage page_;         // the page read now (once held_)
    KTRef<IKTMap> mapRecord_;  // the record of page_.list last taken
    size_t nextInRecords_ = 0;
    int64_t handed_;         // the listing's offset of the next record (those passed over count)
    // Computed from handed_ in the constructor, so handed_ has to stay declared before it: members
    // are initialised in declaration order.
    const int64_t end_;      // the window's end; -1: none
    int64_t askedNow_ = 0;   // entries the page held was asked for
    int64_t askedNext_ = 0;  // entries the page asked for last was asked for
    int failed_ = 0;         // the code that ended the listing, handed out again
    bool held_ = false;      // page_ holds a page being read
    // No further page is to be asked for; records of the page still held are handed out first.
    bool last_ = false;
    const bool sendAhead_;
    // The next page's request went out; its answer waits on the client's connection. Its offset
    // is where the page held ends, so it is the one the listing asks for next.
    bool asked_ = false;
};

int RPCIterator::ask(int64_t offset) {
    // Reached both from fetch, when a page is needed now, and from askAhead. It must not touch the
    // records or the list, because in the second case they are still being read.
    Session* s = folder_->session();
    // Made at the first page and kept. If no endpoint is known yet, the next call tries again.
    if (!page_.rpc)
        page_.rpc = s->client(folder_->getDeviceID(), folder_->getServiceID(), kListHints);
    if (!page_.rpc) return ZR_EACCES;
    page_.rpc->setBodyReader(&page_.records);
    Args a;
    a.add("valtoken", s->valtoken);
    a.add("deviceid", orEmpty(folder_->getDeviceID()));
    a.add("serviceid", orEmpty(folder_->getServiceID()));
    a.add("parentid", orEmpty(folder_->getID()));
    // A sort order is sent when the caller passed one, even an empty one; a null one leaves the
    // argument out.
    if (hasSort_) a.add("sortcrit", sort_);
    a.add("offset", std::to_string(offset));
    // A window's last page asks for what is left of it, not a whole page.
    askedNext_ = end_ < 0 ? kPageSize : std::min<int64_t>(kPageSize, end_ - offset);
    a.add("maxcount", std::to_string(askedNext_));
    a.add("showhidden", "1");
    a.add("omitcount", "1");
    return a.start(page_.rpc.get(), "listFiles");
}

void RPCIterator::receive() {
    ListingPage* p = &page_;
    // The old page goes before the answer is read, because the new one is parsed into the same
    // members. By now the caller is past that page, so no record it may still use points into it.
    p->records.clear();
    p->list.reset();
    p->countZero = p->emptyText = false;
    p->rc = p->rpc->complete();
    // A failed exchange may have left some records behind; clearing them keeps a partial page from
    // being taken for a whole one.
    if (p->rc != 0) {
        p->records.clear();
        return;
    }
    const char* count = p->rpc->getArgmentByName("count");
    p->countZero = count && strcmp(count, "0") == 0;
    // The page reader took the answer, so there is no parsed list to look for. The lines below
    // serve answers it declined.
    if (p->records.taken()) return;
    p->list = KTRef<IKTIter>(p->rpc->getArgmentIterator("files"));
    // An empty list reads as an empty text.
    if (!p->list) p->emptyText = p->rpc->getArgmentByName("files") != nullptr;
}

int RPCIterator::fetch() {
    if (!asked_) {
        int rc = ask(handed_);
        if (rc != 0) return rc;
    }
    // Cleared before the result is known, so that after a failure the next call sends a fresh
    // request for the same offset.
    asked_ = false;
    receive();
    // Copied before askAhead, whose ask() overwrites askedNext_ with the count for the following
    // page. endPage later needs the count that belongs to the page being read.
    askedNow_ = askedNext_;
    int rc = take();
    if (rc == 0 && sendAhead_) askAhead();
    return rc;
}

int RPCIterator::take() {
    ListingPage* page = &page_;
    if (page->rc != 0) return page->rc;
    // Marks the end but does not return: records that came with the answer are still handed out.
    if (page->countZero) last_ = true;
    nextInRecords_ = 0;
    if (page->records.taken() || page->list) {
        held_ = true;
        return 0;
    }
    // A page without entries ends the listing.
    if (last_ || page->emptyText) {
        last_ = true;
        return ZR_ERANGE;
    }
    // The answer had no "files" at all and did not claim to be the last page. That is reported as
    // a failure instead of an empty folder.
    return ZR_ENOENT;
}

void RPCIterator::askAhead() {
    // A page the command parser read does not tell how many records it holds before it is read;
    // a page without records ends the listing.
    const size_t records = page_.records.taken() ? page_.records.recordCount() : 0;
    if (last_ || records == 0 || !guard_.mayFollow(records, size_t(askedNow_))) return;
    // None of the page's records has been taken yet, so handed_ is still the page's start: 50
    // records from offset 100 make the next request start at 150.
    const int64_t next = handed_ + int64_t(records);
    if (end_ >= 0 && next >= end_) return;
    // A request that could not go out is sent again when the listing gets there.
    asked_ = ask(next) == 0;
}

bool RPCIterator::nextRecord(FileRecord* out) {
    // The cursor advances before the record is judged, so an entry passed over is not met again.
    // The fields point into the page and die with records.clear().
    if (page_.records.taken()) {
        if (nextInRecords_ >= page_.records.recordCount()) return false;
        size_t count = 0;
        const KTSoapRecordPage::Field* fields = page_.records.record(nextInRecords_++, &count);
        *out = fileRecordOf(fields, count);
        return true;
    }
    unsigned tag = KTTYPE_IID_IKTMAP;
    void* item = nullptr;
    // The parsed list tells its end through a non-zero code; an error in the middle would look the
    // same.
    if (page_.list->getNext(&tag, &item) != 0) return false;
    // Held until the next record: *out points into it.
    mapRecord_ = KTRef<IKTMap>(static_cast<IKTMap*>(item));
    *out = fileRecordOf(mapRecord_.get());
    return true;
}

int RPCIterator::nextFileRecord(FileRecord* out) {
    FileRecord& record = *out;
    // A listing broken off by the guard stays broken off: asking again returns the same code and
    // sends nothing. Codes from a failed fetch are not kept, so such a call can be repeated and
    // resumes at handed_.
    if (failed_) return failed_;
    for (;;) {
        // Stops at the window even when the peer sent more entries than it was asked for.
        if (end_ >= 0 && handed_ >= end_) return ZR_ERANGE;
        if (!held_) {
            if (last_) return ZR_ERANGE;
            int rc = fetch();
            if (rc != 0) return rc;
        }
        if (nextRecord(&record)) {
            // Counted before the checks, because the offset of the next page is in the peer's
            // terms: entries passed over here still occupy a place in its listing.
            ++handed_;
            // Repeats are sorted out ahead of the id check, so an entry that is refused still
            // counts as new for the guard and does not make a page look like a repetition.
            if (!guard_.take(record.fileid)) continue;
            if (!safeRecord(record, "listFiles")) continue;
            return 0;
        }
        // The page is used up. Its storage is cleared here, which ends the validity of the record
        // handed out last.
        held_ = false;
        page_.list.reset();
        page_.records.clear();
        // A page without entries, a short page, a page of entries all listed before: a device
        // that answers so would otherwise be asked for pages for ever.
        const int end = guard_.endPage(size_t(askedNow_));
        // On a page known to be the last the guard's complaint is moot, since no further request
        // would follow; the loop then ends with ZR_ERANGE.
        if (end < 0 && !last_) {
            failed_ = end;
            return end;
        }
        if (end > 0) last_ = true;
    }
}

int RPCIterator::getNext(unsigned* kttype, void** value) {
    FileRecord record;
    int rc = nextFileRecord(&record);
    // A null `value` skips a child: its record is consumed but no object is made.
    if (rc != 0 || !value) return rc;
    // The guard lets a record without an id through so that it is refused here. It has been
    // consumed, so a further call goes on with the next one.
    if (!record.fileid) return ZR_EINVAL;
    unsigned want = kttype ? *kttype : KTTYPE_ANY;
    // A caller that does not care gets the file interface, and *kttype is set to what was
    // delivered. Any other type is passed to the object's getifc, whose refusal is returned.
    if (want == KTTYPE_ANY) want = KTTYPE_IID_IKTMETADATAFILE;
    KTRef<RPCFile> file(new RPCFile(folder_->session(), record.fileid, record, folder_.get()));
    rc = file->getifc(want, value);
    if (rc == 0 && kttype) *kttype = want;
    return rc;
}

int RPCFile::iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char*,
                             int offset, int count) {
    if (!out) return ZR_EINVAL;
    *out = new RPCIterator(this, sort, offset, count, (flags & KTVFSRPC_ITER_SENDAHEAD) != 0);
    return 0;
}

// ---- the VFS ----------------------------------------------------------------------------------

// The object of a reply's "file" (a new reference), or the table's code: -3 (ZR_ENOENT) without
// "file", -6 (ZR_EINVAL) without "fileid".
int fileOfReply(Session* s, KTRPCGeneric* rpc, RPCFile* parent, const char* what, RPCFile** out) {
    // `id` below points into this map, which therefore has to live until the object has been made.
    KTRef<IKTMap> file(rpc->getArgmentMap("file"));
    if (!file) {
        zrlog__print(kTag, ZRLOG_WARNING, "%s returned error!\n", what);
        return ZR_ENOENT;
    }
    const char* id = file->getString("fileid");
    if (!id) {
        zrlog__print(kTag, ZRLOG_WARNING, "%s returned success but no fileid!\n", what);
        return ZR_EINVAL;
    }
    // Checked before the object exists, because its id will later be part of a files URL. On any
    // failure *out is left untouched.
    if (!safeRecord(fileRecordOf(file.get()), what)) return ZR_EINVAL;
    *out = new RPCFile(s, id, file.get(), parent);
    return 0;
}

// The VFS as its callers see it. Its methods gather arguments, send them through a client chosen
// by device and service, and turn a reply's "file" into an RPCFile. Shared state lives in the
// Session, which the files also hold, so they may outlive the VFS. makeRoot has to run before the
// object is handed out, because getFileByID and touch use root_ without a null test.
class RPCVFS : public KTVFSGeneric, public IKTVFSRPC {
  public:
    explicit RPCVFS(Session* session) : session_(KTRef<Session>::retain(session)) {}

    // The root from `record`, else from "getFile" of "0" (an empty root when that fails).
    void makeRoot(IKTMap* record) {
        // A refused record is treated as none given, and the peer is asked instead.
        if (record && !safeRecord(fileRecordOf(record), "root")) record = nullptr;
        if (record) {
            // The root's id is "0" whatever "fileid" its record carries; getFileByID relies on
            // that to recognise it.
            root_ = KTRef<RPCFile>(new RPCFile(session_.get(), "0", record, nullptr));
            return;
        }
        KTRef<KTRPCGeneric> rpc =
            session_->client(session_->deviceId.get(), session_->serviceId.get());
        if (rpc &&
            KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", session_->valtoken.c_str(),
                               "deviceid", orEmpty(session_->deviceId.get()), "serviceid",
                               orEmpty(session_->serviceId.get()), "fileid", "0", nullptr) == 0) {
            KTRef<IKTMap> file(rpc->getArgmentMap("file"));
            if (file && safeRecord(fileRecordOf(file.get()), "GETFILE")) {
                root_ = KTRef<RPCFile>(new RPCFile(session_.get(), "0", file.get(), nullptr));
                return;
            }
        }
        root_ = KTRef<RPCFile>(new RPCFile(session_.get(), "0", nullptr, nullptr));
    }

    int32_t upref() override { return KTVFSGeneric::upref(); }
    int32_t dnref() override { return KTVFSGeneric::dnref(); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTVFSRPC) return KTObj__answer(static_cast<IKTVFSRPC*>(this), out);
        if (iid == KTTYPE_IID_IKTMAP) {
            zrlog__print(kTag, ZRLOG_ERROR, "KTVFSRPC asked for IKTMap: no such face\n");
            return ZR_ENOENT;
        }
        return KTVFSGeneric::getifc(iid, out);
    }

    // IKTVFSRPC
    const char* getDeviceID() override { return session_->deviceId.get(); }
    const char* getServiceID() override { return session_->serviceId.get(); }
    int setURLs(IKTURL* api, IKTURL* files) override { return session_->setURLs(api, files); }
    int wrapFileRecord(IKTMap* record, IKTMetadataFile** out) override {
        const char* id = record ? record->getString("fileid") : nullptr;
        // The record has to name its own id here, as there is no requested id to fall back on.
        // Device and service may be absent and then come from the session.
        if (!id || !out) return ZR_EINVAL;
        if (!safeRecord(fileRecordOf(record), "wrapFileRecord")) return ZR_EINVAL;
        *out = new RPCFile(session_.get(), id, record, nullptr);
        return 0;
    }

    // IKTVFS
    const char* getVFSType() override { return "FS"; }
    const char* getVFSID() override { return session_->serviceId.get(); }
    int lookupPath(KTVFSContext* ctx, unsigned flags, char* missing, unsigned missinglen) override;
    int getFileByPath(const char* valtoken, const char* path, unsigned flags,
                      IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                      unsigned missinglen) override {
        return KTVFS__getFileByPath(this, valtoken, path, flags, folder, object, missing,
                                    missinglen);
    }
    int getFileByID(const char* valtoken, const char* id, unsigned flags,
                    IKTMetadataFile** out) override;
    int createObject(const char* valtoken, IKTMetadataFile* parent, const char* name, int type,
                     unsigned flags, IKTMap* properties, IKTMetadataFile** out) override;
    int deleteObject(const char* valtoken, IKTMetadataFile* parent, IKTMetadataFile* object,
                     unsigned flags) override;
    int copyObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                   IKTVFSProgressTracker*, IKTMetadataFile**) override {
        return ZR_EUNSUPP;
    }
    int moveObject(const char* valtoken, IKTMetadataFile* object, IKTMetadataFile* newParent,
                   const char* newName, unsigned flags, IKTVFSProgressTracker* tracker,
                   IKTMetadataFile** out) override;
    int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) override {
        if (!asRPCFile(file)) return ZR_EINVAL;
        return file->openMetadataFileStream(KTVFS_RES_PRIMARY, flags, out, nullptr, nullptr,
                                            nullptr);
    }
    int statFS(KTVFSStatFS* out) override;

  private:
    ~RPCVFS() override {
        // Just a cache made for this VFS is flushed; one handed in may serve others.
        if (session_->ownCache && session_->cache) session_->cache->flush();
    }
    // The parent's cached modification time (the root's without a parent) becomes now.
    void touch(IKTMetadataFile* parent) {
        RPCFile* p = asRPCFile(parent);
        (p ? p : root_.get())->touch();
    }

    KTRef<Session> session_;
    KTRef<RPCFile> root_;
};

int RPCVFS::lookupPath(KTVFSContext* ctx, unsigned, char* missing, unsigned missinglen) {
    if (!ctx) return ZR_EINVAL;
    // Set to an empty text at the start and not written again, since the whole path is resolved in
    // one call and no partial result is known.
    if (missing && missinglen) *missing = '\0';
    // The caller drops both outs whatever happens: the input folder becomes our reference.
    IKTMetadataFile* start = ctx->folder;
    ctx->folder = nullptr;
    ctx->object = nullptr;
    // The reference is taken before any check can fail, so that on each later return the caller
    // may drop ctx->folder. ctx->object stays null until the lookup has succeeded.
    if (start) start->upref();
    ctx->folder = start;
    const char* path = ctx->path ? ctx->path : "";
    // Walks the path component by component, skipping runs of slashes, before anything is sent.
    // The test looks at the first two characters, so a component that merely begins with ".." is
    // refused as well.
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        if (strncmp(p, "..", 2) == 0) return ZR_EINVAL;
        p += strcspn(p, "/");
    }
    // A null start means the path is looked up from the root, sent as an empty "parentid"; a
    // folder of another VFS is an error.
    RPCFile* folder = asRPCFile(start);
    if (start && !folder) return ZR_EINVAL;
    const char* device = folder ? folder->getDeviceID() : session_->deviceId.get();
    const char* service = folder ? folder->getServiceID() : session_->serviceId.get();
    KTRef<KTRPCGeneric> rpc = session_->client(device, service);
    if (!rpc) return ZR_EACCES;
    int rc =
        KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", session_->valtoken.c_str(), "deviceid",
                           orEmpty(device), "serviceid", orEmpty(service), "parentid",
                           folder ? orEmpty(folder->getID()) : "", "filename", path, nullptr);
    // A fault means the name is not there; a transport failure is passed on as it is.
    if (rc == ZR_EFAULT) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "GETFILE returned error!\n");
        return ZR_ENOENT;
    }
    if (rc != 0) return rc;
    // Device and service the reply leaves out are taken from the start folder, which is why it is
    // passed as the parent.
    RPCFile* found = nullptr;
    rc = fileOfReply(session_.get(), rpc.get(), folder, "GETFILE", &found);
    if (rc != 0) return rc;
    ctx->object = found;
    return 0;
}

int RPCVFS::getFileByID(const char*, const char* id, unsigned, IKTMetadataFile** out) {
    if (!id || !out) return ZR_EINVAL;
    // The root is answered without a call, as the same object each time, so its cached times are
    // shared by all who hold it.
    if (strcmp(id, root_->getID()) == 0) {
        *out = root_.get();
        root_->upref();
        return 0;
    }
    KTRef<KTRPCGeneric> rpc = session_->client(session_->deviceId.get(), session_->serviceId.get());
    if (!rpc) return ZR_EACCES;
    int rc = KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", session_->valtoken.c_str(),
                                "deviceid", orEmpty(session_->deviceId.get()), "serviceid",
                                orEmpty(session_->serviceId.get()), "fileid", id, nullptr);
    if (rc != 0) {
        // Positive when the peer itself reported a fault. The details are logged for that case;
        // other failures pass through with the call's own code.
        const int fault = rpc->getErrorCode();
        if (fault > 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "RPC Error on getFile(): %d\n", rc);
            zrlog__print(kTag, ZRLOG_WARNING, "  Fault Code:  %d\n", fault);
            zrlog__print(kTag, ZRLOG_WARNING, "  Description: %s\n",
                         orEmpty(rpc->getArgmentByName("errorDescription")));
            zrlog__print(kTag, ZRLOG_WARNING, "  Context:     %s\n",
                         orEmpty(rpc->getArgmentByName("errorContext")));
        }
        // Two faults get codes of their own, so that a caller can tell a refused token from a
        // service that no longer exists.
        if (fault == KTFAULT_NOT_AUTHORIZED) return ZR_EACCES;
        if (fault == KTFAULT_NO_SERVICE) return KTVFSRPC_ESERVICEGONE;
        return rc;
    }
    KTRef<IKTMap> file(rpc->getArgmentMap("file"));
    if (!file) {
        zrlog__print(kTag, ZRLOG_WARNING, "GETFILE (%s) returned error!\n", id);
        return ZR_ENOENT;
    }
    const char* replied = file->getString("fileid");
    FileRecord record = fileRecordOf(file.get());
    // If the reply names no id, the requested one is used. It then goes through the same check,
    // because it too will stand in files URLs.
    record.fileid = replied ? replied : id;
    if (!safeRecord(record, "GETFILE")) return ZR_EINVAL;
    *out = new RPCFile(session_.get(), record.fileid, file.get(), nullptr);
    return 0;
}

int RPCVFS::createObject(const char*, IKTMetadataFile* parent, const char* name, int type,
                         unsigned flags, IKTMap* properties, IKTMetadataFile** out) {
    if (!name) return ZR_EINVAL;
    RPCFile* folder = asRPCFile(parent);
    if (parent && !folder) return ZR_EINVAL;
    if (!session_->writable()) return ZR_EACCES;
    const char* device = folder ? folder->getDeviceID() : session_->deviceId.get();
    const char* service = folder ? folder->getServiceID() : session_->serviceId.get();
    // The arguments the call depends on go in first. The walk over the properties skips names
    // already present, so a property cannot replace the token, the parent or the name.
    Args a;
    a.add("valtoken", session_->valtoken);
    a.add("deviceid", orEmpty(device));
    a.add("serviceid", orEmpty(service));
    a.add("parentid", folder ? orEmpty(folder->getID()) : "0");
    a.add("filename", name);
    a.add("type", std::to_string(type));
    if (properties) {
        bool walked = KTMap__forEach(properties, [&](const char* key, unsigned kt, void* value) {
            // Properties that are not strings are left out silently, and so is "fileid", because
            // the peer assigns the id of a new object.
            if (kt != KTTYPE_STRING || strcmp(key, "fileid") == 0 || a.has(key)) return;
            a.add(key, static_cast<const char*>(value));
        });
        if (!walked) return ZR_EFAULT;
    }
    // Times given as properties win. Otherwise both get the same text, so a new object starts with
    // equal creation and modification times.
    const std::string now = decimal(zrtime__getTimeMs());
    if (!a.has("ctime")) a.add("ctime", now);
    if (!a.has("mtime")) a.add("mtime", now);
    KTRef<KTRPCGeneric> rpc = session_->client(device, service);
    if (!rpc) return ZR_EACCES;
    int rc = a.call(rpc.get(), "createFile");
    // Two faults about the name get their own codes; any other fault leaves as ZR_EFAULT through
    // the test below.
    if (rc == ZR_EFAULT) {
        const int fault = rpc->getArgmentInt("errorCode");
        if (fault == KTFAULT_NAME_TOO_LONG) {
            zrlog__print(kTag, ZRLOG_WARNING, "CREATEFILE name too long! '%s'\n", name);
            return ZR_ENAMETOOLONG;
        }
        if (fault == KTFAULT_INVALID_NAME) {
            zrlog__print(kTag, ZRLOG_WARNING, "CREATEFILE invalid name! '%s'\n", name);
            return ZR_EINVAL;
        }
    }
    if (rc != 0) return rc;
    RPCFile* made = nullptr;
    rc = fileOfReply(session_.get(), rpc.get(), folder, "CREATEFILE", &made);
    if (rc != 0) return rc;
    // Owns the new object from here on, so it is released if the caller passed no `out`.
    KTRef<RPCFile> held(made);
    if (!(flags & kNoParentTouch)) touch(parent);
    if (out) *out = static_cast<IKTMetadataFile*>(held.release());
    return 0;
}

int RPCVFS::deleteObject(const char*, IKTMetadataFile* parent, IKTMetadataFile* object,
                         unsigned flags) {
    if (!object) return ZR_EINVAL;
    // The object does its own checks and addresses its own service. The parent's time changes only
    // after the removal succeeded.
    int rc = object->deleteMetadata(flags);
    if (rc == 0) touch(parent);
    return rc;
}

int RPCVFS::moveObject(const char*, IKTMetadataFile* object, IKTMetadataFile* newParent,
                       const char* newName, unsigned, IKTVFSProgressTracker*,
                       IKTMetadataFile** out) {
    RPCFile* file = asRPCFile(object);
    RPCFile* folder = asRPCFile(newParent);
    // A null new parent is allowed and means the root; a file or folder of another VFS is not.
    if (!file || (newParent && !folder)) return ZR_EINVAL;
    if (!session_->writable()) return ZR_EACCES;
    KTRef<KTRPCGeneric> rpc = session_->client(file->getDeviceID(), file->getServiceID());
    if (!rpc) return ZR_EACCES;
    Args a;
    a.add("valtoken", session_->valtoken);
    a.add("deviceid", orEmpty(file->getDeviceID()));
    a.add("serviceid", orEmpty(file->getServiceID()));
    a.add("fileid", orEmpty(file->getID()));
    a.add("parentid", folder ? orEmpty(folder->getID()) : "0");
    // A move without a new name sends the present one, so the request carries a name either way.
    a.add("filename", newName ? newName : orEmpty(file->getName()));
    int rc = a.call(rpc.get(), "moveFile");
    if (rc == ZR_EFAULT && rpc->getArgmentInt("errorCode") == KTFAULT_FILE_EXISTS) {
        zrlog__print(kTag, ZRLOG_WARNING, "MOVEFILE destination file exists!\n");
        return ZR_EEXIST;
    }
    if (rc != 0) return rc;
    touch(newParent);
    // A caller that does not want the moved object is spared the reading of the reply. From here
    // on an error concerns the reply alone: the peer has already done the move.
    if (!out) return 0;
    RPCFile* moved = nullptr;
    rc = fileOfReply(session_.get(), rpc.get(), folder, "MOVEFILE", &moved);
    if (rc == ZR_ENOENT) zrlog__print(kTag, ZRLOG_WARNING, "MOVEFILE returned no file!\n");
    if (rc != 0) return rc;
    *out = moved;
    return 0;
}

int RPCVFS::statFS(KTVFSStatFS* out) {
    if (!out) return ZR_EINVAL;
    const char* device = session_->deviceId.get();
    const char* service = session_->serviceId.get();
    // The call needs both ids; they are missing when neither the caller nor listServices supplied
    // any.
    if (!device || !service) return ZR_EFAULT;
    KTRef<KTRPCGeneric> rpc = session_->client(device, service);
    if (!rpc) return ZR_EACCES;
    int rc = KTRPCGeneric__call(rpc.get(), "statFS", "valtoken", session_->valtoken.c_str(),
                                "deviceid", device, "serviceid", service, nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "STATFS returned error: %d\n", rc);
        return rc;
    }
    *out = KTVFSStatFS{};
    zruuid__parse(service, out->volumeId);
    // Built with shifts, 'R' in the top byte, and copied with memcpy, which needs no alignment of
    // the target. On a little-endian host the bytes therefore lie in memory in reverse, ':' first.
    const uint64_t tag = (uint64_t('R') << 56) | (uint64_t('P') << 48) | (uint64_t('C') << 40) |
                         (uint64_t(' ') << 32) | (uint64_t('X') << 24) | (uint64_t('J') << 16) |
                         (uint64_t(':') << 8) | uint64_t(':');
    memcpy(out->type, &tag, sizeof tag);
    out->bsize = uint32_t(rpc->getArgmentInt("bsize"));
    out->namelen = uint32_t(rpc->getArgmentInt("namelen"));
    out->blocks = uint32_t(rpc->getArgmentInt("blocks"));
    out->bfree = uint32_t(rpc->getArgmentInt("bfree"));
    out->files = uint32_t(rpc->getArgmentInt("files"));
    out->ffree = uint32_t(rpc->getArgmentInt("ffree"));
    return 0;
}

// "listServices": the first usable service's ids into device and service (left empty when
// none qualifies). 0 or the call's code.
int pickService(Session* s, IKTURL* api, std::string* device, std::string* service) {
    // Uses the given URL directly, because the session has neither ids nor a cache yet through
    // which a client could be found.
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(api, 0, nullptr, s->pool.get(), 0));
    rpc->setSoapType(kServiceHints);
    int rc =
        KTRPCGeneric__call(rpc.get(), "listServices", "valtoken", s->valtoken.c_str(), nullptr);
    if (rc != 0) return rc;
    KTRef<IKTMap> chosen;
    KTRef<IKTIter> list(rpc->getArgmentIterator("services"));
    if (list) {
        for (;;) {
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* item = nullptr;
            if (list->getNext(&tag, &item) != 0) break;
            KTRef<IKTMap> record(static_cast<IKTMap*>(item));
            if (!record) continue;
            const char* online = record->getString("online");
            // The first character decides: "1", "true" and "True" count as online, "0", "false"
            // and an empty text do not. A service that does not say is taken as online.
            if (!online || *online == '1' || *online == 't' || *online == 'T') {
                chosen = std::move(record);
                break;
            }
            zrlog__print(kTag, ZRLOG_VERBOSE, "Skipping Offline Service: '%s'\n",
                         orEmpty(record->getString("name")));
        }
    } else {
        // An answer that is not a list is read as a map holding one record under "service". Its
        // "online" is not looked at, as there is no other service to prefer.
        KTRef<IKTMap> single(rpc->getArgmentMap("services"));
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* value = nullptr;
        if (single && single->get("service", &tag, &value) == 0)
            chosen = KTRef<IKTMap>(static_cast<IKTMap*>(value));
    }
    // No usable service is not an error here; both texts stay as the caller passed them.
    if (!chosen) return 0;
    *device = orEmpty(chosen->getString("deviceid"));
    *service = orEmpty(chosen->getString("serviceid"));
    zrlog__print(kTag, ZRLOG_VERBOSE, "Using Service: [%s][%s] '%s'\n", device->c_str(),
                 service->c_str(), orEmpty(chosen->getString("name")));
    return 0;
}

}  // namespace

// ---- children without objects -----------------------------------------------------------------

KTVFSRPCChildren::KTVFSRPCChildren() = default;
KTVFSRPCChildren::~KTVFSRPCChildren() = default;
KTVFSRPCChildren::KTVFSRPCChildren(KTVFSRPCChildren&&) noexcept = default;
KTVFSRPCChildren& KTVFSRPCChildren::operator=(KTVFSRPCChildren&&) noexcept = default;

// The texts of the children live in texts_, so pointers taken from a child are dead after this.
void KTVFSRPCChildren::clear() {
    folder_.reset();
    children_.clear();
    texts_.clear();
}

// Runs a whole listing and keeps its records as plain data. Any error or a cancellation clears
// everything, so the result is either complete or empty. The next page is requested while one is
// being copied, which shortens the wait between pages.
int KTVFSRPCChildren::list(IKTMetadataFile* folder, bool (*cancelled)(void* arg), void* arg) {
    clear();
    RPCFile* remote = asRPCFile(folder);
    if (!remote) return ZR_EINVAL;
    KTRef<RPCIterator> children(new RPCIterator(remote, nullptr, 0, -1, true));
    // Children of one folder mostly name it alike as parent, and come from one device and service.
    struct Last {
        const char* kept = nullptr;
        bool same(const char* text) const { return kept && text && strcmp(kept, text) == 0; }
    } parent, device, service;
    // Copies a text out of the page, whose memory lasts just until the next record is asked for.
    // With a `last`, a text equal to the previous one shares its copy: a thousand children of one
    // parent store the parent's id once. Failure to allocate is reported through *rc, which the
    // caller tests after all fields.
    auto keepText = [&](const char* text, Last* last, int* rc) -> const char* {
        if (!text) return nullptr;
        if (last && last->same(text)) return last->kept;
        const char* kept = texts_.keep(text, strlen(text));
        if (!kept) *rc = ZR_ENOMEM;
        if (last) last->kept = kept;
        return kept;
    };
    for (;;) {
        // Asked before each record, and so also before a page that may have to be waited for.
        if (cancelled && cancelled(arg)) {
            clear();
            return ZR_ECANCELED;
        }
        FileRecord record;
        int rc = children->nextFileRecord(&record);
        // The ordinary end of a listing; any other non-zero code is a failure.
        if (rc == ZR_ERANGE) break;
        // Same rule as in getNext: a child without an id fails the listing instead of being
        // dropped silently.
        if (rc == 0 && !record.fileid) rc = ZR_EINVAL;
        Child* child = rc == 0 ? children_.add() : nullptr;
        if (rc == 0 && !child) rc = ZR_ENOMEM;
        if (rc == 0) {
            char composed[2048];
            const char* name = objectName(record, composed);
            child->nameLength = uint32_t(strlen(name));
            // The name may lie in `composed`, which ends with this block, so it is copied as well.
            // Its length is kept to spare later strlen calls.
            child->name = texts_.keep(name, child->nameLength);
            if (!child->name) rc = ZR_ENOMEM;
            child->fileid = keepText(record.fileid, nullptr, &rc);
            child->parentid = keepText(record.parentid, &parent, &rc);
            child->mimetype = keepText(mimeTypeOf(record), nullptr, &rc);
            child->deviceid = keepText(record.deviceid, &device, &rc);
            child->serviceid = keepText(record.serviceid, &service, &rc);
            child->variants = 0;
            const char* variants[] = {record.thumbnail, record.preview, record.stream};
            for (unsigned v = 0; v < 3; ++v) {
                // Bit 0 is the thumbnail, bit 1 the preview, bit 2 the stream: a record with the
                // first and the last gets 1 + 4 = 5. object() reads the bits back in the same
                // order.
                if (variants[v] && *variants[v]) child->variants |= 1u << v;
            }
            // An absent size is kept as -1, which tells it apart from an empty file.
            const RecordNumbers numbers = numbersOf(record, -1);
            child->type = numbers.type;
            child->size = numbers.size;
            child->ctime = numbers.ctime;
            child->mtime = numbers.mtime;
        }
        if (rc != 0) {
            clear();
            return rc;
        }
    }
    // Kept after success alone. object() needs the folder as parent and for its session, and this
    // reference keeps it alive.
    folder_ = KTRef<IKTMetadataFile>::retain(folder);
    return 0;
}

// Makes the object on demand from the stored data, without a call to the peer. `index` has to be
// one of the listed children, and the list must have succeeded, since the folder is used without a
// null test.
int KTVFSRPCChildren::object(size_t index, IKTMetadataFile** out) const {
    const Child& c = child(index);
    // The record as the object reads it: its numbers are set from the listing's below.
    FileRecord record;
    record.fileid = c.fileid;
    record.parentid = c.parentid;
    record.filename = c.name;
    record.mimetype = c.mimetype;
    record.deviceid = c.deviceid;
    record.serviceid = c.serviceid;
    // RPCFile::fill tests the variant texts for being non-empty, so any non-empty text will do as
    // the marker.
    static const char kSet[] = "1";
    if (c.variants & 1u) record.thumbnail = kSet;
    if (c.variants & 2u) record.preview = kSet;
    if (c.variants & 4u) record.stream = kSet;
    RPCFile* parent = asRPCFile(folder_.get());
    KTRef<RPCFile> file(new (std::nothrow) RPCFile(parent->session(), c.fileid, record, parent));
    if (!file) return ZR_ENOMEM;
    // The record above carries no numbers, so the constructor filled in defaults and the present
    // time. The values kept from the listing replace them; without this each object would look
    // freshly modified.
    file->keepNumbers({c.type, c.size, c.ctime, c.mtime});
    return file->getifc(KTTYPE_IID_IKTMETADATAFILE, reinterpret_cast<void**>(out));
}

bool KTVFSRPC__isSafeId(const char* id) {
    // "." and ".." would change the path, while a longer id with dots in it, such as "a..b", is
    // accepted. Null and empty are refused because they would leave a component out.
    if (!id || !*id || strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p; ++p)
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

// ---- the end of a listing ---------------------------------------------------------------------

KTVFSRPCListingGuard::KTVFSRPCListingGuard(const char* tag, const char* folder)
    : tag_(tag), folder_(shownId(folder)) {}

bool KTVFSRPCListingGuard::take(const char* fileId) {
    // Counts what the peer sent, repeats included, so that the bound in endPage also stops a
    // listing padded with repeats.
    ++listed_;
    ++inPage_;
    if (!fileId) return true;  // the caller refuses it
    // The set remembers each id for the whole listing, not just the page, since a repeat may come
    // many pages later.
    if (!seen_.emplace(fileId).second) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "%s of folder '%s': entry '%s' listed before, passed over\n", tag_,
                     folder_.c_str(), shownId(fileId).c_str());
        return false;
    }
    ++newInPage_;
    return true;
}

// Judges a finished page: 1 ends the listing normally, 0 lets it go on, ZR_ETOOMANY breaks it off.
// With 50 asked, 49 records give 1, 50 with none new give ZR_ETOOMANY, and 50 with one new give 0
// while below the bound.
int KTVFSRPCListingGuard::endPage(size_t asked) {
    const size_t records = inPage_, fresh = newInPage_;
    // Reset before any of the returns, so the next page starts from zero whatever the verdict on
    // this one.
    inPage_ = newInPage_ = 0;
    if (records == 0 || records < asked) return 1;
    // A full page without a new entry suggests that the peer ignores the offset and would send the
    // same page for ever.
    if (fresh == 0) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "%s of folder '%s' ends: a page of %zu entries brought none not listed "
                     "before\n",
                     tag_, folder_.c_str(), records);
        return ZR_ETOOMANY;
    }
    const int64_t bound = gMaxListed.load() > 0 ? gMaxListed.load() : KTVFSRPC_MAX_LISTED;
    if (listed_ >= bound) {
        zrlog__print(kTag, ZRLOG_ERROR, "%s of folder '%s' ends: more than %lld entries\n", tag_,
                     folder_.c_str(), (long long)bound);
        return ZR_ETOOMANY;
    }
    return 0;
}

bool KTVFSRPCListingGuard::mayFollow(size_t records, size_t asked) const {
    const int64_t bound = gMaxListed.load() > 0 ? gMaxListed.load() : KTVFSRPC_MAX_LISTED;
    // Asked before the page's records are taken, so they are added to listed_ here. A short page,
    // or one that reaches the bound, will end the listing, and a request sent ahead would be
    // wasted.
    return records >= asked && listed_ + int64_t(records) < bound;
}

void KTVFSRPC__TEST_setMaxListed(int64_t entries) {
    // Zero or less brings back the built-in bound.
    gMaxListed.store(entries > 0 ? entries : 0);
}

std::string KTVFSRPC__maskURL(const char* url, const char* valtoken) {
    std::string out = url ? url : "";
    // An empty token would be found at every position, so there is nothing to replace. The token
    // has to be given as it stands in the URL, which means escaped.
    if (!valtoken || !*valtoken) return out;
    const size_t n = strlen(valtoken);
    // The search resumes behind the inserted mask. Starting at the same place would not end for a
    // token that occurs in the mask itself.
    for (size_t at = out.find(valtoken); at != std::string::npos;
         at = out.find(valtoken, at + sizeof kMask - 1))
        out.replace(at, n, kMask);
    return out;
}

// Sets up the session in the order the steps depend on: the pool, which each client needs; the
// token; the device and service, which may need the token to be looked up; then URLs and cache,
// from which clients find their endpoint; and last the root, which may already send a call. An
// early return drops what was built so far through its references.
int KTVFSRPC__new(IKTVFS** out, const KTVFSRPCCredential* credential, IKTVFSRPCSvcInfoCache* cache,
                  IKTMap* rootRecord, const char* deviceId, const char* serviceId,
                  IKTVFSRPCAlbum* album, IKTURL* apiUrl, IKTURL* fileUrl, IKTHTTPConnPool* pool,
                  int clientType) {
    if (!out || !credential) return ZR_EINVAL;
    KTRef<Session> s(new Session());
    if (pool) {
        s->pool = KTRef<IKTHTTPConnPool>::retain(pool);
    } else {
        KTRef<KTHTTPConnPool> own;
        int rc = KTHTTPConnPool__new(own.put(), nullptr, -1, 64);
        if (rc != 0) return rc;
        s->pool = KTRef<IKTHTTPConnPool>::retain(own.get());
    }
    if (credential->kind == 1) {
        s->valtoken = orEmpty(credential->text);
    } else if (credential->kind == 2) {
        // Logging in takes an endpoint, so this kind of credential needs an API URL, whereas a
        // ready token does not.
        if (!apiUrl) return ZR_EINVAL;
        KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(apiUrl, 0, nullptr, s->pool.get(), 0));
        int rc = KTRPCGeneric__call(rpc.get(), "loginUser", "email", orEmpty(credential->text),
                                    "password", orEmpty(credential->secret), nullptr);
        if (rc != 0) return rc;
        s->valtoken = orEmpty(rpc->getArgmentByName("valtoken"));
        // The token itself never reaches the log.
        zrlog__print(kTag, ZRLOG_VERBOSE, "Logged in as '%s' -> '%s'\n", orEmpty(credential->text),
                     s->valtoken.empty() ? "" : kMask);
    } else {
        return 0;
    }
    // Covers an empty token passed in as well as a login that succeeded without returning one.
    if (s->valtoken.empty()) return ZR_EBADSTATE;
    std::string device = orEmpty(deviceId), service = orEmpty(serviceId);
    // If either id is missing, both are replaced, so that device and service come from one record.
    // With an album the ids may stay empty and no service is looked up.
    if ((device.empty() || service.empty()) && !album) {
        if (!apiUrl) return ZR_EINVAL;
        std::string d, v;
        int rc = pickService(s.get(), apiUrl, &d, &v);
        if (rc != 0) return rc;
        device = d;
        service = v;
    }
    if (!device.empty()) s->deviceId.set(device.c_str());
    if (!service.empty()) s->serviceId.set(service.c_str());
    s->album = KTRef<IKTVFSRPCAlbum>::retain(album);
    s->clientType = clientType;
    s->setURLs(apiUrl, fileUrl);
    // The caller's cache is preferred. With neither a cache nor an API URL the session has none,
    // and clients can then be made from no other source, so the calls answer ZR_EACCES until
    // setURLs supplies one.
    if (cache) {
        s->cache = KTRef<IKTVFSRPCSvcInfoCache>::retain(cache);
    } else if (apiUrl) {
        char text[2048];
        snprintf(text, sizeof text, "%s://%s:%u%s", apiUrl->getScheme(), apiUrl->getHost(),
                 unsigned(apiUrl->getPort()), orEmpty(apiUrl->getPath()));
        int rc =
            KTVFSRPCSvcInfoCache__new(s->cache.put(), s->pool.get(), text, s->valtoken.c_str());
        if (rc != 0) return rc;
        s->ownCache = true;
    }
    // Session settings are complete at this point. makeRoot falls back to an empty root when the
    // peer cannot be reached, so a dead connection does not make the creation fail.
    KTRef<RPCVFS> vfs(new RPCVFS(s.get()));
    vfs->makeRoot(rootRecord);
    *out = static_cast<IKTVFS*>(vfs.release());
    return 0;
}

// Parses both texts first; a URL that fails to parse ends the call before the credential is used,
// so no login is attempted.
int KTVFSRPC__newWithURLs(IKTVFS** out, const KTVFSRPCCredential* credential,
                          IKTVFSRPCSvcInfoCache* cache, IKTMap* rootRecord, const char* deviceId,
                          const char* serviceId, IKTVFSRPCAlbum* album, const char* apiUrl,
                          const char* fileUrl, IKTHTTPConnPool* pool, int clientType) {
    KTRef<KTURL> api, files;
    int rc = KTURL__newFromString(api.put(), apiUrl);
    if (rc != 0) return rc;
    rc = KTURL__newFromString(files.put(), fileUrl);
    if (rc != 0) return rc;
    return KTVFSRPC__new(out, credential, cache, rootRecord, deviceId, serviceId, album, api.get(),
                         files.get(), pool, clientType);
}

int KTVFSRPC__newForService(IKTVFS** out, const char* serviceUrl, const char* valtoken,
                            const char* deviceId, const char* serviceId) {
    // A null or empty service URL selects the default service.
    const char* text = serviceUrl && *serviceUrl ? serviceUrl : KTVFSRPC_DEFAULT_SVCURL;
    KTRef<KTURL> api, files;
    // Both URLs are derived from the one service URL. Whichever fails, the caller gets ZR_EINVAL
    // and not the parser's own code.
    if (KTURL__newAPIURL(text, api.put()) != 0 || KTURL__newFilesURL(text, files.put()) != 0)
        return ZR_EINVAL;
    // Kind 1 passes the token as it is, without a login. The null cache and pool make
    // KTVFSRPC__new create its own, and the null root record makes it ask the peer for the root.
    KTVFSRPCCredential credential{1, valtoken, nullptr};
    return KTVFSRPC__new(out, &credential, nullptr, nullptr, deviceId, serviceId, nullptr,
                         api.get(), files.get(), nullptr, KTVFSRPC_CLIENTTYPE);
}
