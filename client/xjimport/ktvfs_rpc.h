// ktvfs_rpc: the remote VFS (KTVFSRPC; log tag "VFSRPC"): an old-generation VFS whose files live
//   on another device of the personal cloud, or behind a local pipe, reached only through the
//   service API. Every lookup, listing (pages of 50 from the window's offset, never past its
//   count or a short page), creation, move, deletion and attribute change is one RPC call; file
//   content travels as an HTTP stream to the service's file URL (uploads with Content-Length or
//   chunked, "100-continue", Range to resume; downloads by GET).
// Threads: the VFS may be called from any thread; an object, iterator or stream belongs to one
//   caller at a time. Every call blocks for its exchange; each gets its own RPC client (a listing
//   keeps its client for all its pages), and the connection pool is shared. A listing made with
//   KTVFSRPC_ITER_SENDAHEAD sends its next page's request on the same thread and connection as
//   soon as a page has come. A mutex guards the lists of streams open on each object.
// Ownership: the creators hand out the VFS with one reference. Objects, iterators and streams
//   hold the VFS's shared endpoint state (pool, URLs, credential, cache), never the VFS itself:
//   any of them may outlive the VFS, and the VFS's root object makes no cycle. Lookups hand out
//   new references.
// Errors: 0, or a negative code: -5 (ZR_EBADSTATE) no valtoken after sign-in; -15 (ZR_EFAULT) an
//   RPC fault the table below does not map; -3 (ZR_ENOENT) a reply without "file"; -6 (ZR_EINVAL)
//   a reply without "fileid", a bad argument, or a path component "..."; -17 (ZR_EACCES) fault
//   606, no endpoint, or an album that may not be written; -802 (KTVFSRPC_ESERVICEGONE) fault 802
//   (the service no longer exists); -23 (ZR_EEXIST) fault 808; -28 (ZR_ENAMETOOLONG) fault 812;
//   -6 (ZR_EINVAL) fault 822; -12 (ZR_ENOSPC) fault 817; -16 (ZR_EUNSUPP) a variant the service
//   cannot hold or copyObject; -14 (ZR_ETOOMANY) a listing that would not end (see
//   KTVFSRPCListingGuard); -6 (ZR_EINVAL) also a reply whose ids may not stand in a files URL
//   (KTVFSRPC__isSafeId; a listing passes such an entry over); the transport's codes otherwise.
//   Out values stay null on failure.
// Secrets: the valtoken goes out as a cookie, or in the URL path for old firmware at a numeric
//   host; every logged URL shows it as "XXXXXXXXXXXX", and sign-in logs no token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/xjimport/ktvfs_rpcsi.h"
#include "core/ktfault.h"
#include "core/kthttpconnpoolifc.h"
#include "core/kturl.h"
#include "runtime/zrblocks.h"
#include "vfs/ktvfs.h"

enum : uint32_t {
    KTTYPE_IID_IKTVFSRPC = 0x10000054u,          // IKTVFSRPC: the VFS's side face
    KTTYPE_IID_IKTVFSRPCMETADATA = 0x3000000eu,  // IKTVFSRPCMetadata: an object's side face
};

// The service answered fault 802 "No such service": the client tasks read it as a service that
// no longer exists.
constexpr int KTVFSRPC_ESERVICEGONE = -KTFAULT_NO_SERVICE;
// The client type every creator in the system passes ("X-WVClientType").
constexpr int KTVFSRPC_CLIENTTYPE = 512;

// A flag of iterateChildren for a caller that reads the listing to its end: each page's request
// goes out as soon as the page before has come, and its answer is read when the listing gets
// there, so that the service makes the page while the caller reads the one before. No page is
// asked for twice or past the window or a last page; a listing let go closes the connection of a
// page on its way.
constexpr unsigned KTVFSRPC_ITER_SENDAHEAD = 0x40000000u;

// The children of one remote folder as a listing gave them, without an object per child: what
// each child's object would be made of, kept in blocks for the whole folder. A caller that
// compares many children and goes on with few makes objects of those few only, and a folder's
// listing costs no allocation per child and no copy when it grows.
// Threads: one user at a time; a filled one may be moved to another thread.
class KTVFSRPCChildren {
  public:
    KTVFSRPCChildren();
    ~KTVFSRPCChildren();
    KTVFSRPCChildren(KTVFSRPCChildren&&) noexcept;
    KTVFSRPCChildren& operator=(KTVFSRPCChildren&&) noexcept;

    // Every child of `folder` (an object of a remote VFS), read as iterateChildren with
    // KTVFSRPC_ITER_SENDAHEAD reads them: 0; -6 (ZR_EINVAL) for a folder of another VFS or a
    // child without "fileid"; -18 (ZR_ECANCELED) once `cancelled(arg)` (may be null), asked
    // before each child, answers true; -19 (ZR_ENOMEM); else the transport's code. Nothing is
    // kept on failure.
    int list(IKTMetadataFile* folder, bool (*cancelled)(void* arg), void* arg);
    void clear();
    size_t size() const { return children_.size(); }
    // What child `index` (below size()) answers as an object to getName, getFileType,
    // getFileSize, getCreationTime and getModifiedTime.
    std::string_view name(size_t index) const {
        const Child& c = child(index);
        return std::string_view(c.name, c.nameLength);
    }
    int fileType(size_t index) const { return child(index).type; }
    int64_t fileSize(size_t index) const { return child(index).size; }
    int64_t creationTime(size_t index) const { return child(index).ctime; }
    int64_t modifiedTime(size_t index) const { return child(index).mtime; }
    // The object of child `index` (a new reference in *out), as the listing's iterator would
    // have made it. 0, or -19 (ZR_ENOMEM).
    int object(size_t index, IKTMetadataFile** out) const;

  private:
    // What an object reads of its record: texts (null: the record has none) and numbers.
    struct Child {
        const char* fileid;
        const char* parentid;
        const char* name;  // as the object answers getName
        const char* mimetype;
        const char* deviceid;
        const char* serviceid;
        uint32_t nameLength;
        int32_t type;
        uint32_t variants;  // a bit per variant text that is not empty: thumbnail, preview, stream
        int64_t size, ctime, mtime;
    };
    const Child& child(size_t index) const { return children_[index]; }

    KTRef<IKTMetadataFile> folder_;
    ZRBlockList<Child, 256> children_;
    ZRTextBlocks<16384> texts_;
};

// Whether `id`, a file, device or service id that another device answered, may stand as one
// component of a files URL: not empty, not "." or "..", and without "/", "\\" or a control
// character. A device that decodes a request path before it splits it would read any other as
// other parts of the path (a NUL never gets here: the answer's texts end at one).
bool KTVFSRPC__isSafeId(const char* id);

// Entries one folder's listing may hold at most; a device that answers ever new entries would
// otherwise be listed without end. Far above any folder a catalogue is meant to hold.
constexpr int64_t KTVFSRPC_MAX_LISTED = 1000000;

// The end of one folder's listing, page by page, whatever the device answers: a page without
// entries or with fewer than were asked for is the last; an entry whose id the listing met before
// is passed over; a page that brings no id not met before, or more than KTVFSRPC_MAX_LISTED
// entries in all, ends the listing with -14 (ZR_ETOOMANY) and an error line naming the folder.
// Every walk of another device's listings goes through one of these.
// Threads: one listing, one thread at a time.
class KTVFSRPCListingGuard {
  public:
    // `tag` and `folder` (the folder's id) name the listing in log lines.
    KTVFSRPCListingGuard(const char* tag, const char* folder);
    // Whether a record with this file id (null: none) is handed on: false for an id the
    // listing met before. Counts the record towards the bound.
    bool take(const char* fileId);
    // After the last record of a page of `asked` entries: 0 when the next page is to be asked
    // for, 1 when this page was the last, -14 (ZR_ETOOMANY) when the listing ends in error.
    int endPage(size_t asked);
    // Whether a page holding `records` of `asked` entries may have one after it (the page
    // taken, its records not yet read): asking ahead for it is then worthwhile.
    bool mayFollow(size_t records, size_t asked) const;

  private:
    const char* tag_;
    std::string folder_;
    std::unordered_set<std::string> seen_;
    int64_t listed_ = 0;  // records of every page so far
    size_t inPage_ = 0;   // records of this page
    size_t newInPage_ = 0;
};

// For tests: the bound KTVFSRPCListingGuard puts on the entries of a listing (<= 0: the usual
// KTVFSRPC_MAX_LISTED). Process-wide.
void KTVFSRPC__TEST_setMaxListed(int64_t entries);

// The credential of KTVFSRPC__new: kind 1 a valtoken in text; kind 2 an e-mail address in text and
// a password in secret (signed in with "loginUser").
struct KTVFSRPCCredential {
    int kind;
    const char* text;
    const char* secret;
};

// An album guarding writes (no creator in the system passes one).
class IKTVFSRPCAlbum : public IKTObj {
  public:
    virtual int isWritable() = 0;  // non-zero: writes allowed
};

// Side face of the VFS (KTTYPE_IID_IKTVFSRPC).
class IKTVFSRPC : public IKTObj {
  public:
    virtual const char* getDeviceID() = 0;  // borrowed, may be null
    virtual const char* getServiceID() = 0;
    // Each URL that differs from the stored one replaces it (null keeps it). 0 when either
    // changed, -25 (ZR_EHANDLED) when neither did. The cache keeps its own API URL.
    virtual int setURLs(IKTURL* apiUrl, IKTURL* fileUrl) = 0;
    // A new object built from `record` with its "fileid" as id; -6 (ZR_EINVAL) without one.
    virtual int wrapFileRecord(IKTMap* record, IKTMetadataFile** out) = 0;
};

// Side face of an object (KTTYPE_IID_IKTVFSRPCMETADATA).
class IKTVFSRPCMetadata : public IKTObj {
  public:
    // The object's own ids, else the VFS's (borrowed).
    virtual const char* getDeviceID() = 0;
    virtual const char* getServiceID() = 0;
    // Copies size, creation, modification and pending modification time of another remote object.
    virtual int copyCachedState(IKTVFSRPCMetadata* other) = 0;
};

// Makes a remote VFS. cache, rootRecord, album and pool may be null (a pool of its own, 64 idle
// connections; a cache of its own, flushed when the VFS goes). Without a device or service id
// and without an album, "listServices" picks the first online service. Without rootRecord the
// root comes from "getFile" of "0" (an empty root when that fails). An unknown credential kind
// makes nothing and answers 0 with *out untouched.
int KTVFSRPC__new(IKTVFS** out, const KTVFSRPCCredential* credential, IKTVFSRPCSvcInfoCache* cache,
                  IKTMap* rootRecord, const char* deviceId, const char* serviceId,
                  IKTVFSRPCAlbum* album, IKTURL* apiUrl, IKTURL* fileUrl, IKTHTTPConnPool* pool,
                  int clientType);
// The same with the URLs as text; a URL that does not parse answers its parse error.
int KTVFSRPC__newWithURLs(IKTVFS** out, const KTVFSRPCCredential* credential,
                          IKTVFSRPCSvcInfoCache* cache, IKTMap* rootRecord, const char* deviceId,
                          const char* serviceId, IKTVFSRPCAlbum* album, const char* apiUrl,
                          const char* fileUrl, IKTHTTPConnPool* pool, int clientType);

// The service URL used when the settings name none.
#define KTVFSRPC_DEFAULT_SVCURL "https://svc.quillbox.example/svc/api"

// From the service's URL as the settings give it ("apiurl", else "svcurl"; null: the default):
// the API URL and the files URL are derived from it (KTURL__newAPIURL, KTURL__newFilesURL), client
// type 512. -6 (ZR_EINVAL) when either cannot be derived.
int KTVFSRPC__newForService(IKTVFS** out, const char* serviceUrl, const char* valtoken,
                            const char* deviceId, const char* serviceId);

// A URL with the valtoken segment masked: `url` with every occurrence of `valtoken` (when not
// empty) replaced by "XXXXXXXXXXXX", for log lines.
std::string KTVFSRPC__maskURL(const char* url, const char* valtoken);
