// The media server's shared albums from the cloud, and the service-info cache behind them.
#include "client/ktcore/ktpf_upnpalbums.h"

#include <mutex>
#include <new>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/ktvfs_rpcsi.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktrpcgeneric.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTUPNPMS";
// The album list may come as a list; the hint keeps one album from reading as a map.
const KTSoapType_s kAlbumHints[] = {{"albums", 1}, {nullptr, 0}};

// Keeps null out of the "%s" arguments of the log lines below, since a record may lack any of its
// fields.
const char* orEmpty(const char* text) {
    return text ? text : "";
}

// The map entry `key` of `map` as a new reference, or null.
KTRef<IKTMap> mapEntry(IKTMap* map, const char* key) {
    // The tag names the type wanted. The reference handed back passes to the KTRef without a
    // further retain, so it must not be released here.
    unsigned tag = KTTYPE_IID_IKTMAP;
    void* value = nullptr;
    if (!map || map->get(key, &tag, &value) != 0 || !value) return {};
    return KTRef<IKTMap>(static_cast<IKTMap*>(value));
}

// Each map an iterator hands out.
void collectMaps(IKTIter* items, std::vector<KTRef<IKTMap>>* out) {
    // Ends at the first getNext that is not 0, and at once for a null iterator. A null item is
    // passed over without ending the walk; each other item's reference moves into the vector.
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (!items || items->getNext(&tag, &item) != 0) break;
        if (item) out->emplace_back(static_cast<IKTMap*>(item));
    }
}

// The answer's albums: "albums" as a list of maps (an empty list reads as an empty text), or as
// a map whose "album" entries are the albums (one map, or a list of them). 0, or -6 (ZR_EINVAL)
// when the answer holds nothing of the kind: then it is no album list at all.
int albumsOf(KTRPCGeneric* rpc, std::vector<KTRef<IKTMap>>* albums) {
    // The shapes are tried from list to map to text. An "albums" that is an empty text gives 0
    // with no albums, while an absent one or a text such as "x" gives ZR_EINVAL, so the caller can
    // tell "nothing shared" from an unusable answer.
    KTRef<IKTIter> list(rpc->getArgmentIterator("albums"));
    if (list) {
        collectMaps(list.get(), albums);
        return 0;
    }
    KTRef<IKTMap> map(rpc->getArgmentMap("albums"));
    if (!map) {
        const char* text = rpc->getArgmentByName("albums");
        return text && !*text ? 0 : ZR_EINVAL;
    }
    // The same key is asked for first as an iterator and then as a map, because one album and
    // several arrive under the same name. A map without "album" counts as an empty list.
    unsigned tag = KTTYPE_IID_IKTITER;
    void* inner = nullptr;
    if (map->get("album", &tag, &inner) == 0 && inner) {
        KTRef<IKTIter> entries(static_cast<IKTIter*>(inner));
        collectMaps(entries.get(), albums);
        return 0;
    }
    KTRef<IKTMap> one = mapEntry(map.get(), "album");
    if (one) albums->push_back(std::move(one));
    return 0;
}

// The settings and the pool are fixed at construction, so they are read without the lock; cache_
// is the one member that changes later, and previewFirst may read it while listAlbums sets it.
class AlbumSource : public KTObjImpl<IKTUPNPMSAlbumSource> {
  public:
    AlbumSource(const KTPFUPNPAlbumSettings& settings, IKTHTTPConnPool* pool)
        : settings_(settings), pool_(KTRef<IKTHTTPConnPool>::retain(pool)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }

    // Appends to `out` and does not clear it. Each error return comes before the first append, so
    // after a failure `out` is as the caller passed it. `known` holds the album ids that need no
    // new VFS.
    int listAlbums(std::vector<KTUPNPMSAlbum>* out, const std::set<std::string>& known) override {
        std::string token;
        KTRef<IKTVFSRPCSvcInfoCache> cache;
        int rc = credentials(&token, &cache);
        if (rc != 0) return rc;
        KTRef<KTRPCGeneric> rpc(
            new (std::nothrow) KTRPCGeneric(settings_.apiUrl.c_str(), 0, nullptr, pool_.get(), 0));
        if (!rpc) return ZR_ENOMEM;
        // Has to be set before the call, as it steers how the answer is read.
        rpc->setSoapType(kAlbumHints);
        // Arguments are name and value pairs closed by the null pointer; a new pair goes before
        // it.
        rc = KTRPCGeneric__call(rpc.get(), "listAlbums", "shared", "1", "valtoken", token.c_str(),
                                nullptr);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "listAlbums failed: %d (%s) fault %d\n", rc,
                         orEmpty(zrerror__name(rc)), rpc->getErrorCode());
            return rc;
        }
        std::vector<KTRef<IKTMap>> albums;
        rc = albumsOf(rpc.get(), &albums);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "listAlbums answered no album list\n");
            return rc;
        }
        // `albums` keeps the records alive while takeAlbum uses the text pointers it got from
        // them. A record that yields false drops `made`, which may be partly filled by then.
        for (const KTRef<IKTMap>& album : albums) {
            KTUPNPMSAlbum made;
            if (takeAlbum(album.get(), token, cache.get(), known, &made))
                out->push_back(std::move(made));
        }
        return 0;
    }

    // Answers 1 only when the object is remote and its cached service record has no "apiurl" or an
    // empty one. A local object, a missing id, no cache yet or an unknown service all give 0. It
    // works from the records takeAlbum stored and makes no cache itself.
    int previewFirst(IKTMetadataFile* object) override {
        KTRef<IKTVFSRPCMetadata> remote;
        if (!object || remote.query(object, KTTYPE_IID_IKTVFSRPCMETADATA) != 0) return 0;
        const char* device = remote->getDeviceID();
        const char* service = remote->getServiceID();
        KTRef<IKTVFSRPCSvcInfoCache> cache;
        {
            // Copies the reference under the lock, so the lookup below runs without it and the
            // cache stays alive meanwhile.
            std::lock_guard<std::mutex> hold(lock_);
            cache = cache_;
        }
        if (!cache || !device || !*device || !service || !*service) return 0;
        KTRef<IKTVFSRPCSvcInfo> entry(cache->lookup(device, service));
        if (!entry) return 0;
        const char* api = entry->getString("apiurl");
        return !api || !*api ? 1 : 0;
    }

  private:
    // The owner's valtoken (getOwnerAuth over TLS, else the stored one) and the service-info
    // cache, made once with the first valtoken. 0 or -17 (ZR_EACCES).
    int credentials(std::string* token, KTRef<IKTVFSRPCSvcInfoCache>* cache) {
        // A failure here is not final: the valtoken is still looked up, then the stored one, and
        // only an empty result from both ends in ZR_EACCES.
        int rc = XJSVCCache__getOwnerAuth();
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_INFO, "getOwnerAuth: %d; the stored valtoken is used\n", rc);
        KTRef<IKTStr> owner(XJSVCCache__getValtoken());
        *token = owner && owner->getString() ? owner->getString() : "";
        if (token->empty() && settings_.storedValtoken) *token = settings_.storedValtoken();
        if (token->empty()) {
            zrlog__print(kTag, ZRLOG_WARNING, "No owner valtoken: no shared albums\n");
            return ZR_EACCES;
        }
        std::lock_guard<std::mutex> hold(lock_);
        // Later calls reuse this cache even when their valtoken differs; the current token travels
        // separately, in the listAlbums call and in each new VFS's credential. If the cache cannot
        // be made, cache_ stays null, the listing goes on without it and the next call tries
        // again.
        if (!cache_)
            KTVFSRPCSvcInfoCache__new(cache_.put(), pool_.get(), settings_.apiUrl.c_str(),
                                      token->c_str());
        *cache = cache_;
        return 0;
    }

    // One album of the answer; false when it is skipped.
    bool takeAlbum(IKTMap* album, const std::string& token, IKTVFSRPCSvcInfoCache* cache,
                   const std::set<std::string>& known, KTUPNPMSAlbum* out) {
        // "shareid" stands in when "albumid" is missing or empty, so the id compared with `known`
        // may be either.
        const char* id = album->getString("albumid");
        if (!id || !*id) id = album->getString("shareid");
        const char* device = album->getString("deviceid");
        const char* service = album->getString("serviceid");
        KTRef<IKTMap> root = mapEntry(album, "root");
        if (!id || !*id || !device || !*device || !service || !*service || !root) {
            zrlog__print(kTag, ZRLOG_WARNING, "Skipping album [%s] [%s:%s]\n", orEmpty(id),
                         orEmpty(device), orEmpty(service));
            return false;
        }
        // Done before the `known` test, so an album already shown has its service record stored
        // again at each listing. The device and service pair is the key previewFirst looks up.
        if (cache) cache->store(device, service, root.get());
        out->albumId = id;
        // A known album goes back with its id alone, vfs and root left null. It must still be
        // returned, as its id in the list is what says the cloud still has it.
        if (known.count(id)) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Existing album [%s] [%s:%s]\n", id, device, service);
            return true;
        }
        const KTVFSRPCCredential credential = {1, token.c_str(), nullptr};
        KTRef<IKTVFS> vfs;
        // Three steps that each need the one before: make the VFS, get its remote interface, wrap
        // the "root" record as the album's root object. The first failure leaves its code in rc
        // for the log line.
        int rc = KTVFSRPC__newWithURLs(vfs.put(), &credential, cache, nullptr, device, service,
                                       nullptr, settings_.apiUrl.c_str(), settings_.fileUrl.c_str(),
                                       pool_.get(), KTVFSRPC_CLIENTTYPE);
        KTRef<IKTVFSRPC> remote;
        if (rc == 0 && vfs) rc = remote.query(vfs.get(), KTTYPE_IID_IKTVFSRPC);
        if (rc == 0 && remote) rc = remote->wrapFileRecord(root.get(), out->root.put());
        // The pointers are tested besides rc, so an album that is not in `known` is never handed
        // out without both its VFS and its root.
        if (rc != 0 || !vfs || !out->root) {
            zrlog__print(kTag, ZRLOG_WARNING, "Skipping album [%s] [%s:%s]: %d (%s)\n", id, device,
                         service, rc, orEmpty(zrerror__name(rc)));
            return false;
        }
        out->vfs = std::move(vfs);
        zrlog__print(kTag, ZRLOG_INFO, "Adding album [%s] [%s:%s]\n", id, device, service);
        return true;
    }

    const KTPFUPNPAlbumSettings settings_;
    KTRef<IKTHTTPConnPool> pool_;
    std::mutex lock_;
    KTRef<IKTVFSRPCSvcInfoCache> cache_;  // guarded by lock_
};

}  // namespace

int KTPFUPNPAlbumSource__new(IKTUPNPMSAlbumSource** out, const KTPFUPNPAlbumSettings& settings,
                             IKTHTTPConnPool* pool) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // Checked once here, which is why the methods use the pool and the API URL without testing
    // them. An empty file URL is let through.
    if (settings.apiUrl.empty() || !pool) return ZR_EINVAL;
    *out = new (std::nothrow) AlbumSource(settings, pool);
    return *out ? 0 : ZR_ENOMEM;
}
