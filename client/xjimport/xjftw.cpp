// The tree walks: one walk core (path text, before/after visits, depth and circle guards) and two
// listers, one over a VFS and one over a device's RPC calls.
#include "client/xjimport/xjftw.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktrpcgeneric.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "vfs/ktsvcmuxifc.h"
#include "vfs/ktvfsadapter.h"

namespace {

// Walks a folder tree depth first and calls back for the entries it meets, either through a VFS or
// through RPC calls to a device. Walk holds what both ways share: the path text, the depth limit,
// the circle check and the callback. A lister fetches the children of one folder and passes each
// to Walk::file or Walk::folder, and folder calls the lister again for the next level, so the
// recursion alternates between the two. The entry points at the end resolve the start file, then
// build a Walk and a lister on the stack for that one run.
constexpr int kPageSize = 500;
const KTSoapType_s kFileHints[] = {{"files", 1}, {nullptr, 0}};

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// The state of one walk; the lister of each walker calls back into it for every child.
class Walk {
  public:
    Walk(const char* tag, IKTQBURI* start, XJFTWCallback callback, int maxDepth, unsigned flags,
         void* data)
        : tag_(tag),
          start_(start),
          callback_(callback),
          maxDepth_(maxDepth),
          flags_(flags),
          data_(data) {}

    // Visits one file: its answer, a skip counting as going on.
    int file(IKTObj* entry, const char* name, const char* id, int level) {
        const size_t mark = append(name);
        const int answer = call(entry, id, XJFTW_FILE, level, 0);
        path_.resize(mark);
        return answer == XJFTW_SKIP ? XJFTW_CONTINUE : answer;
    }

    // Walks one folder; `list(level)` lists its children (0, a stopping answer or an error).
    template <class List>
    int folder(IKTObj* entry, const char* name, const char* id, int level, List list) {
        const size_t mark = append(name);
        int answer = walkFolder(entry, id, level, list);
        // The path is cut back only after the whole subtree, because the children append to this
        // folder's path. Without the cut the next sibling would appear below this folder.
        path_.resize(mark);
        return answer;
    }

    const char* path() const { return path_.c_str(); }

  private:
    template <class List>
    int walkFolder(IKTObj* entry, const char* id, int level, List list) {
        if (flags_ & XJFTW_PRE) {
            const int before = call(entry, id, XJFTW_FOLDER, level, XJFTW_PRE);
            if (before == XJFTW_STOP) return XJFTW_STOP;
            // A skip from the visit before the children drops the whole folder: neither its
            // listing nor the visit after it takes place.
            if (before == XJFTW_SKIP) return XJFTW_CONTINUE;
        }
        int answer = XJFTW_CONTINUE;
        // A null id counts as an empty one, in the circle check as well.
        const std::string folderId = orEmpty(id);
        // Zero or less means no limit. With maxDepth_ 1 the start folder at level 0 is listed,
        // while folders at level 1 are visited but not opened.
        if (maxDepth_ > 0 && level >= maxDepth_) {
            zrlog__print(tag_, ZRLOG_VERBOSE,
                         "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n",
                         level, path_.c_str());
        } else if (std::find(ancestors_.begin(), ancestors_.end(), folderId) != ancestors_.end()) {
            zrlog__print(tag_, ZRLOG_WARNING, "Folder '%s' lists its own ancestor '%s': skipped\n",
                         path_.c_str(), folderId.c_str());
        } else {
            // Holds just the chain from the start to this folder, not everything seen so far. A
            // folder that lists one of its ancestors is caught, while a folder that hangs in two
            // separate branches is walked in both.
            ancestors_.push_back(folderId);
            answer = list(level);
            ancestors_.pop_back();
            // XJFTW_STOPFOLDER from a child ends the listing of this folder alone; turned into
            // XJFTW_CONTINUE, it lets the parent's listing go on with the next sibling.
            if (answer == XJFTW_STOPFOLDER) answer = XJFTW_CONTINUE;
        }
        if (flags_ & XJFTW_PRE) {
            answer = call(entry, id, XJFTW_FOLDER, level, 0);
            if (answer == XJFTW_SKIP) answer = XJFTW_CONTINUE;
        }
        return answer;
    }

    // Appends "/" (unless the path is empty) and the name; the length before.
    size_t append(const char* name) {
        // With the path "a/b" and the name "c" the mark is 3, the name starts at 4 and the path
        // becomes "a/b/c". The start entry meets an empty path and so gets no leading slash.
        const size_t mark = path_.size();
        if (!path_.empty()) path_ += '/';
        nameOffset_ = path_.size();
        path_ += orEmpty(name);
        return mark;
    }

    int call(IKTObj* entry, const char* id, int kind, int level, unsigned recordFlags) {
        KTQBURI* made = nullptr;
        KTQBURI__newForFileInService(&made, start_, id);
        KTRef<KTQBURI> uri(made);
        // Only the text shown to the callback is cut to XJFTW_PATH_MAX; path_ keeps its full
        // length, so that marks and deeper levels stay right. The min below keeps the offset
        // within the cut text.
        const std::string shown = path_.substr(0, XJFTW_PATH_MAX);
        XJFTWRecord record{int(std::min(nameOffset_, shown.size())), level, recordFlags};
        // The text and the record live on this stack frame, and the URI's reference is dropped on
        // return. A callback that needs them longer must copy them or take its own reference.
        return callback_(shown.c_str(), entry, uri.get(), kind, &record, data_);
    }

    const char* tag_;
    IKTQBURI* start_;
    XJFTWCallback callback_;
    int maxDepth_;
    unsigned flags_;
    void* data_;
    // Path of the entry being handled. append lengthens it; file and folder restore the earlier
    // length before they return.
    std::string path_;
    size_t nameOffset_ = 0;
    std::vector<std::string> ancestors_;  // ids of the folders being listed, outermost first
};

// ---- over a VFS ---------------------------------------------------------------------------------

const char kVFSTag[] = "VFSFTW";

// Borrows the walk and the start URI; both must outlive it, as they do in xjvfsftw.
class VFSLister {
  public:
    VFSLister(Walk* walk, IKTQBURI* start) : walk_(walk), start_(start) {}

    int list(IKTVFSFile* folder, int level) {
        zrlog__print(kVFSTag, ZRLOG_VERBOSE2, "[%3d] listFiles(%s:%s:%s)\n", level,
                     orEmpty(start_->getDeviceID()), orEmpty(start_->getServiceID()),
                     orEmpty(folder->getID()));
        KTRef<IKTIter> children;
        int rc = folder->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
        // Success without an iterator becomes an error, so that it skips the loop and is logged
        // below instead of passing for an empty folder.
        if (rc == 0 && !children) rc = ZR_EUNSPEC;
        while (rc == 0) {
            unsigned tag = KTTYPE_IID_IKTVFSFILE;
            void* item = nullptr;
            rc = children->getNext(&tag, &item);
            // ZR_ERANGE is the regular end of the children; other codes leave the loop as errors.
            if (rc == ZR_ERANGE) return XJFTW_CONTINUE;
            if (rc != 0) break;
            KTRef<IKTVFSFile> child(static_cast<IKTVFSFile*>(item));
            if (!child) continue;
            const int answer = visit(child.get(), level + 1);
            // Stop answers and errors from deeper levels alike end this listing and travel upward
            // through here.
            if (answer != XJFTW_CONTINUE) return answer;
        }
        // Reached only with an error. The children's names are already cut off again, so path()
        // names the folder being listed.
        zrlog__print(kVFSTag, ZRLOG_ERROR, "Failed to list children: '%s' %d\n", walk_->path(), rc);
        return rc;
    }

    int visit(IKTVFSFile* entry, int level) {
        const int type = entry->getFileType();
        const char* name = entry->getName();
        // Only KTVFS_TYPE_FILE is a leaf. An unknown type is logged and then walked like a folder.
        if (type == KTVFS_TYPE_FILE) {
            zrlog__print(kVFSTag, ZRLOG_VERBOSE2, "  -- FILE: [%d] '%s' %lld\n", type,
                         orEmpty(name), static_cast<long long>(sizeOf(entry)));
            return walk_->file(entry, name, entry->getID(), level);
        }
        if (type == KTVFS_TYPE_DIRECTORY)
            zrlog__print(kVFSTag, ZRLOG_VERBOSE2, "  --  DIR: [%d] '%s'\n", type, orEmpty(name));
        else
            zrlog__print(kVFSTag, ZRLOG_INFO, "  --  UNKNOWN COLLECTION: [%d] '%s'\n", type,
                         orEmpty(name));
        // The lambda keeps a bare pointer to the entry. That holds because list keeps its
        // reference to the child until visit returns.
        return walk_->folder(entry, name, entry->getID(), level,
                             [this, entry](int at) { return list(entry, at); });
    }

  private:
    // Serves the log line alone; 0 also stands for a file without a primary resource.
    static int64_t sizeOf(IKTVFSFile* file) {
        KTRef<IKTVFSResource> primary;
        if (file->getResource(KTVFS_RES_PRIMARY, primary.put()) != 0 || !primary) return 0;
        return primary->getSize();
    }

    Walk* walk_;
    IKTQBURI* start_;
};

// The VFS of the start URI in the new generation, with a new reference.
int openVFS2(IKTVFSManager* manager, const char* valtoken, IKTQBURI* start, KTRef<IKTVFS2>* out) {
    KTRef<IKTVFS> vfs;
    int rc = manager->getVFS(vfs.put(), valtoken, start->getDeviceID(), start->getServiceID());
    if (rc != 0) return rc;
    // Success without a VFS is treated as not found, so callers need not test the result again.
    if (!vfs) return ZR_ENOENT;
    KTRef<KTVFSBaseAdapter> forward;
    // A VFS that is itself an adapter around the new interface is unwrapped, not wrapped a second
    // time. The inner object needs its own reference, because vfs and forward drop theirs on
    // return.
    if (forward.query(vfs.get(), KTTYPE_CID_KTVFSBASEADAPTER) == 0 && forward) {
        *out = KTRef<IKTVFS2>::retain(forward->getWrappedVFS());
        return 0;
    }
    KTVFSBaseRevAdapter* reverse = nullptr;
    // The other case: an adapter is put around the VFS, and the reference from its creation passes
    // to the caller.
    rc = KTVFSBaseRevAdapter__new(&reverse, nullptr, vfs.get());
    if (rc != 0) return rc;
    *out = KTRef<IKTVFS2>(reverse);
    return 0;
}

// The exported service's name: the service cache's, else the multiplexer's.
std::string serviceName(IKTQBURI* start) {
    KTRef<IKTStr> cached(XJSVCCache__getServiceName(start->getDeviceID(), start->getServiceID()));
    // The text is copied into the returned string before cached releases its object.
    if (cached && cached->getString()) return cached->getString();
    KTRef<IKTSVCMuxDirectory> directory;
    KTRef<IKTSVCMuxService> service;
    // If neither source knows the service, the name is empty; callers get no error.
    if (KTSVCMuxDirectory__getInstance(directory.put()) != 0 || !directory ||
        directory->getService(service.put(), start->getServiceID()) != 0 || !service)
        return {};
    return orEmpty(service->getName());
}

// ---- over a device's RPC calls ------------------------------------------------------------------

const char kRPCTag[] = "RPCFTW";
const char kPageTag[] = "FTW";

// Logs the error lines of a failed call; its code: the negated fault code, or the local error.
int rpcError(KTRPCGeneric* rpc, int rc) {
    // The device's fault code is asked for only when the call ended with ZR_EFAULT; -1 marks a
    // local failure, which returns rc unchanged.
    const int fault = rc == ZR_EFAULT ? rpc->getErrorCode() : -1;
    if (fault < 0) {
        zrlog__print(kRPCTag, ZRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc,
                     orEmpty(zrerror__name(rc)));
        return rc;
    }
    zrlog__print(kRPCTag, ZRLOG_ERROR, "   RPC Error Code: %d '%s'\n", fault,
                 orEmpty(rpc->getArgmentByName("errorDescription")));
    // Fault 600 becomes -600, which keeps errors negative like the local codes. Fault 0 becomes
    // ZR_EFAULT, since a zero would read as success.
    return fault > 0 ? -fault : ZR_EFAULT;
}

// "count" as a number; -1 when absent or unreadable.
int pageCount(KTRPCGeneric* rpc) {
    const char* text = rpc->getArgmentByName("count");
    if (!text || !*text) return -1;
    errno = 0;
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    // The whole text must be a number from 0 to 500000, which also keeps the cast to int in range:
    // "120" gives 120, while "120x" and "-5" give -1.
    return errno == 0 && *end == '\0' && n >= 0 && n <= kPageSize * 1000 ? int(n) : -1;
}

// The result may be null and belongs to the record, so it must not be used after the record is
// released.
const char* nameOf(IKTMap* record) {
    const char* name = record->getString("name");
    return name ? name : record->getString("filename");
}

// Keeps its own copy of the valtoken but borrows the walk, the start URI and the API URL; xjrpcftw
// holds the URL's reference for the whole walk.
class RPCLister {
  public:
    RPCLister(Walk* walk, IKTQBURI* start, IKTURL* api, const char* valtoken)
        : walk_(walk), start_(start), api_(api), valtoken_(orEmpty(valtoken)) {}

    int list(IKTMap* folder, int level) {
        const char* parent = orEmpty(folder->getString("fileid"));
        // Created outside the page loop, so that one guard sees the ids of every page of this
        // folder.
        KTVFSRPCListingGuard guard("listFiles", parent);
        for (int page = 0;; ++page) {
            KTRPCGeneric* made = nullptr;
            int rc = KTRPCGeneric__new(api_, &made);
            if (rc != 0) return rc;
            KTRef<KTRPCGeneric> rpc(made);
            rpc->setSoapType(kFileHints);
            zrlog__print(kPageTag, ZRLOG_VERBOSE3, "[%3d] listFiles(%s:%s:%s page:%d)\n", level,
                         orEmpty(start_->getDeviceID()), orEmpty(start_->getServiceID()), parent,
                         page);
            const std::string pageText = std::to_string(page);
            const std::string countText = std::to_string(kPageSize);
            // Name and value pairs, closed by nullptr. The page size goes out as "maxcount" and
            // the page's index, not an entry offset, as "pageoffset".
            rc = KTRPCGeneric__call(rpc.get(), "listFiles", "valtoken", valtoken_.c_str(),
                                    "deviceid", orEmpty(start_->getDeviceID()), "serviceid",
                                    orEmpty(start_->getServiceID()), "parentid", parent, "maxcount",
                                    countText.c_str(), "pageoffset", pageText.c_str(), nullptr);
            if (rc != 0) {
                zrlog__print(kRPCTag, ZRLOG_ERROR, "Failed to list files via RPC: '%s'\n",
                             walk_->path());
                return rpcError(rpc.get(), rc);
            }
            const int count = pageCount(rpc.get());
            KTRef<IKTIter> files(rpc->getArgmentIterator("files"));
            while (files) {
                unsigned tag = KTTYPE_IID_IKTMAP;
                void* item = nullptr;
                if (files->getNext(&tag, &item) != 0) break;
                KTRef<IKTMap> child(static_cast<IKTMap*>(item));
                if (!child) continue;
                const char* id = child->getString("fileid");
                // Asked before the id check below, so the guard also hears of ids that are then
                // refused.
                if (!guard.take(id)) continue;
                // A refused entry is logged and left out while its siblings are still walked. An
                // entry without any id passes this check.
                if (id && !KTVFSRPC__isSafeId(id)) {
                    zrlog__print(kRPCTag, ZRLOG_ERROR,
                                 "listFiles: entry of folder '%s' refused: its fileid is not one "
                                 "part of a path: '%s'\n",
                                 walk_->path(), orEmpty(nameOf(child.get())));
                    continue;
                }
                const int answer = visit(child.get(), level + 1);
                if (answer != XJFTW_CONTINUE) return answer;
            }
            // A negative answer is an error for the whole folder, a positive one ends the paging,
            // and 0 leaves the decision to the count.
            const int end = guard.endPage(kPageSize);
            if (end < 0) {
                zrlog__print(kRPCTag, ZRLOG_ERROR, "Failed to list files via RPC: '%s'\n",
                             walk_->path());
                return end;
            }
            // A count of 120 is less than a full page and ends the folder; 500 asks for the next
            // page. With -1, an unreadable count, only the guard can end the paging.
            if (end > 0 || (count >= 0 && count < kPageSize)) return XJFTW_CONTINUE;
        }
    }

    int visit(IKTMap* entry, int level) {
        const char* type = entry->getString("type");
        const char* name = nameOf(entry);
        const char* id = entry->getString("fileid");
        // One entry without a type is passed over and does not end the walk, unlike a start file
        // without a type in xjrpcftw.
        if (!type) {
            zrlog__print(kRPCTag, ZRLOG_ERROR, "Missing file type: '%s'\n", orEmpty(name));
            return XJFTW_CONTINUE;
        }
        // Only "0" is a leaf; types other than "0" and "1" are logged and walked like folders, as
        // in the VFS lister.
        if (strcmp(type, "0") == 0) {
            zrlog__print(kPageTag, ZRLOG_VERBOSE3, "  -- FILE: [%s] '%s' %s\n", type, orEmpty(name),
                         orEmpty(entry->getString("size")));
            return walk_->file(entry, name, id, level);
        }
        if (strcmp(type, "1") == 0)
            zrlog__print(kPageTag, ZRLOG_VERBOSE3, "  --  DIR: [%s] '%s'\n", type, orEmpty(name));
        else
            zrlog__print(kPageTag, ZRLOG_INFO, "  --  UNKNOWN COLLECTION: [%s] '%s'\n", type,
                         orEmpty(name));
        return walk_->folder(entry, name, id, level,
                             [this, entry](int at) { return list(entry, at); });
    }

  private:
    Walk* walk_;
    IKTQBURI* start_;
    IKTURL* api_;
    std::string valtoken_;
};

}  // namespace

// A service's root carries the id "0" and the name ".", which would make paths such as "./a". With
// the service name "Music" they read "Music/a"; any other entry keeps its own name.
std::string xjftw__rootName(IKTQBURI* start, const char* id, const char* name) {
    if (start && id && name && strcmp(id, "0") == 0 && strcmp(name, ".") == 0)
        return serviceName(start);
    return orEmpty(name);
}

int xjvfsftw(IKTVFSManager* manager, const char* valtoken, IKTQBURI* start, XJFTWCallback callback,
             int maxDepth, unsigned flags, void* data) {
    if (!manager || !start || !callback) return ZR_EINVAL;
    KTRef<IKTVFS2> vfs;
    int rc = openVFS2(manager, valtoken, start, &vfs);
    if (rc != 0) return rc;
    KTRef<IKTVFSFile> top;
    rc = vfs->getFileByID(valtoken, start->getFileID(), 0, top.put());
    if (rc != 0) return rc;
    if (!top) return ZR_ENOENT;
    Walk walk(kVFSTag, start, callback, maxDepth, flags, data);
    VFSLister lister(&walk, start);
    // A start that is a file gets a single visit at level 0, and its answer is the result of the
    // walk.
    if (top->getFileType() == KTVFS_TYPE_FILE)
        return walk.file(top.get(), top->getName(), top->getID(), 0);
    const std::string name = xjftw__rootName(start, top->getID(), top->getName());
    IKTVFSFile* folder = top.get();
    // The lambda refers to locals of this function, which is sound because the walk calls it only
    // before folder returns.
    return walk.folder(folder, name.c_str(), folder->getID(), 0,
                       [&lister, folder](int at) { return lister.list(folder, at); });
}

int xjrpcftw(const char* valtoken, IKTQBURI* start, XJFTWCallback callback, int maxDepth,
             unsigned flags, void* data) {
    if (!start || !callback) return ZR_EINVAL;
    // The device's address comes from the service cache alone; a service unknown there ends the
    // walk before any call is made.
    KTRef<IKTURL> api(XJSVCCache__getAPIURL(start->getDeviceID(), start->getServiceID()));
    if (!api) {
        zrlog__print(kRPCTag, ZRLOG_ERROR, "No known service [%s:%s]\n",
                     orEmpty(start->getDeviceID()), orEmpty(start->getServiceID()));
        return ZR_ENOENT;
    }
    KTRPCGeneric* made = nullptr;
    int rc = KTRPCGeneric__new(api.get(), &made);
    if (rc != 0) return rc;
    KTRef<KTRPCGeneric> rpc(made);
    // Fetches the start file first: its type decides between a single visit and a walk, and its id
    // and name open the path.
    rc = KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", orEmpty(valtoken), "deviceid",
                            orEmpty(start->getDeviceID()), "serviceid",
                            orEmpty(start->getServiceID()), "fileid", orEmpty(start->getFileID()),
                            nullptr);
    // Built before the result is checked, because both error messages below use it; it may be
    // null, hence the tests there.
    KTRef<IKTStr> uriText(start->toStringObject());
    if (rc != 0) {
        zrlog__print(kRPCTag, ZRLOG_ERROR, "Failed to get file via RPC: '%s'\n",
                     uriText ? orEmpty(uriText->getString()) : "");
        return rpcError(rpc.get(), rc);
    }
    KTRef<IKTMap> top(rpc->getArgmentMap("file"));
    // A call that succeeds but brings no "file" record counts as not found.
    if (!top) return ZR_ENOENT;
    const char* type = top->getString("type");
    if (!type) {
        zrlog__print(kRPCTag, ZRLOG_ERROR, "Missing file type: '%s'\n",
                     uriText ? orEmpty(uriText->getString()) : "");
        return ZR_EINVAL;
    }
    Walk walk(kRPCTag, start, callback, maxDepth, flags, data);
    RPCLister lister(&walk, start, api.get(), valtoken);
    const char* id = top->getString("fileid");
    if (strcmp(type, "0") == 0) return walk.file(top.get(), nameOf(top.get()), id, 0);
    const std::string name = xjftw__rootName(start, id, nameOf(top.get()));
    IKTMap* folder = top.get();
    return walk.folder(folder, name.c_str(), id, 0,
                       [&lister, folder](int at) { return lister.list(folder, at); });
}
