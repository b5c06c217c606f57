// ktupnpmscds: the media server's content directory: the object tree (a fixed table of
//   containers, one node per local drive), object-id lookup, Browse and Search with their
//   windowing, the DIDL-Lite text of each object with its resource URLs, the connection
//   manager and the registrar actions, as RPC method tables for the media server's SOAP servers.
// Threads: every action may run on any pool thread at once. The drive list is guarded by the
//   factory's lock; a node taken from it is referenced before the lock is left, so a drive
//   removed during a Browse stays alive until that response is written.
// Ownership: the factory starts with one reference, its creator's. A drive node references its
//   VFS (and the VFS's search face); nodes made for a request die with the request.
// Errors: doBrowse and doSearch answer 0 with the output arguments set on the response envelope
//   in their order, or a positive RPC fault code: 402 invalid arguments, 701 no such object, 706
//   no such connection, 708 search failed. The table handlers send those arguments themselves as
//   a UPnP answer and return -25 (ZR_EHANDLED); a fault code goes back to the RPC server, and the
//   registrar's actions leave the RPC server its empty success. addLocalDrive: -6 (ZR_EINVAL) for
//   a null VFS or name.
// Why escape twice: every text value is XML-escaped once inside the DIDL-Lite document, and the
//   SOAP writer escapes the whole document once more as the text of "Result", so a client that
//   decodes "Result" gets well-formed DIDL-Lite whose texts equal the stored values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "core/ktrpcserver.h"
#include "vfs/ktvfs.h"

struct KTUPNPMSNode;

// Node flags.
enum : uint32_t {
    KTUPNPMS_NODE_LIST = 0x1,      // static container of a fixed list of nodes
    KTUPNPMS_NODE_SEARCH = 0x2,    // children: a search over the first local drive
    KTUPNPMS_NODE_NODELIST = 0x4,  // children: the local drives or the shared albums
    KTUPNPMS_NODE_VFS = 0x8,       // a drive, an album or an object inside them
    KTUPNPMS_VIEW_VIDEO = 0x1000,  // ids carry "V."
    KTUPNPMS_VIEW_PHOTO = 0x2000,  // ids carry "P."
    KTUPNPMS_NODE_SEARCHABLE = 0x10000,
    KTUPNPMS_NODE_ITEM = 0x20000,
};

// RPC faults of the content directory and the connection manager.
enum {
    KTUPNPMS_FAULT_INVALID_ARGS = 402,
    KTUPNPMS_FAULT_NO_OBJECT = 701,
    KTUPNPMS_FAULT_NO_CONNECTION = 706,
    KTUPNPMS_FAULT_SEARCH_FAILED = 708,
};

// Ticks between two refreshes of the shared albums.
constexpr int64_t KTUPNPMS_ALBUM_REFRESH_MS = 180000;

// One of the owner's shared albums as its source hands it over: its id and, for an album that is
// not shown yet, the VFS that reaches it and its root object.
struct KTUPNPMSAlbum {
    std::string albumId;
    KTRef<IKTVFS> vfs;
    KTRef<IKTMetadataFile> root;
};

// Where the shared albums come from: the composition root's bridge to the cloud service and the
// remote VFS, which sit above the media server.
class IKTUPNPMSAlbumSource : public IKTObj {
  public:
    // The albums shared with the owner now, in *out: the ids in `known` with the id only, the
    // others with their VFS and root object (an album without them is left out). 0, or an error
    // when the list could not be had (the shown albums then stay as they are). May block.
    virtual int listAlbums(std::vector<KTUPNPMSAlbum>* out, const std::set<std::string>& known) = 0;
    // 1 when `object` lies on a service the service-info cache knows without an "apiurl" of its
    // own, so that a photo with a preview is offered by the preview (JPEG_SM) instead of whole;
    // else 0. May block for the cache's refresh of that service; any thread.
    virtual int previewFirst(IKTMetadataFile* object) = 0;
};

class KTUPNPMSFeatureFactory : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;

    // Adds a local drive showing `vfs` under the title `name`; its node number into *number
    // (may be null). The system update id is left alone: drives come and go with the feature.
    int addLocalDrive(const char* name, IKTVFS* vfs, int* number);
    // -3 (ZR_ENOENT) when no drive has that number.
    int removeLocalDrive(int number);

    // The ContentDirectory actions over a request envelope, writing the output arguments into
    // `response`. hostPort is the local address and port of the client's connection ("a.b.c.d:p"),
    // the start of every resource URL. 0 or a fault code.
    int doBrowse(IKTRPCEnvelope* request, IKTRPCEnvelope* response, const char* hostPort);
    int doSearch(IKTRPCEnvelope* request, IKTRPCEnvelope* response, const char* hostPort);
    uint32_t getSystemUpdateID() const { return systemUpdateId_; }

    // The source of the shared albums (referenced; null: no albums). Browsing "XXJS" asks it
    // again when the last answer is more than KTUPNPMS_ALBUM_REFRESH_MS old; a change of the
    // album list advances the system update id. It also decides which photos go out as their
    // previews.
    void setAlbumSource(IKTUPNPMSAlbumSource* source);
    // Forgets every shown album; the next browse of "XXJS" asks the source again.
    void clearAlbums();
    // Test hook: the next browse of "XXJS" asks the source whatever the clock says.
    void TEST_expireAlbums();

    // The node of an object id and the request flags (view bits); null when there is none.
    std::shared_ptr<KTUPNPMSNode> lookupObject(const char* id, uint32_t* requestFlags);
    // The VFS and catalogue object an id of a drive or album object names (a file or one of its
    // resources), as new references. 0, or -3 (ZR_ENOENT) when the id names no such object.
    int openObject(const char* id, IKTVFS** vfs, IKTMetadataFile** object);

  private:
    friend int KTUPNPMSFeatureFactory__new(KTUPNPMSFeatureFactory** out);
    struct Listing;
    KTUPNPMSFeatureFactory() = default;
    ~KTUPNPMSFeatureFactory() override = default;
    std::vector<std::shared_ptr<KTUPNPMSNode>> nodeList(const KTUPNPMSNode& container);
    std::shared_ptr<KTUPNPMSNode> firstSearchableDrive();
    int listChildren(const KTUPNPMSNode& container, Listing& listing);
    int listObjects(const KTUPNPMSNode& drive, const std::string& parent, IKTIter* objects,
                    Listing& listing, bool windowed);
    int listFolder(const KTUPNPMSNode& drive, const std::string& parent, IKTMetadataFile* folder,
                   Listing& listing);
    int beginListing(IKTRPCEnvelope* request, const char* id, const char* hostPort,
                     Listing& listing, std::shared_ptr<KTUPNPMSNode>* node);
    int listArtistAlbums(const KTUPNPMSNode& container, const char* artist, Listing& listing);
    int writeDIDLObject(const KTUPNPMSNode& node, Listing& listing, const std::string* parentId);
    int respond(const char* action, Listing& listing, IKTRPCEnvelope* response);
    void refreshAlbumsWhenDue();

    std::mutex lock_;
    std::vector<std::shared_ptr<KTUPNPMSNode>> drives_;  // guarded by lock_
    std::vector<std::shared_ptr<KTUPNPMSNode>> albums_;  // guarded by lock_
    std::atomic<uint32_t> systemUpdateId_{0};
    // Serialises album refreshes; held while the source is asked, so never under lock_.
    std::mutex refresh_;
    KTRef<IKTUPNPMSAlbumSource> albumSource_;  // guarded by refresh_
    // The same source for the listings, which must not wait behind a refresh.
    KTRef<IKTUPNPMSAlbumSource> previewJudge_;  // guarded by lock_
    bool refreshed_ = false;                    // guarded by refresh_
    int64_t refreshedAt_ = 0;                   // guarded by refresh_: zrtime__getTicks
};

// 0 and a new factory with no drives, or -19 (ZR_ENOMEM).
int KTUPNPMSFeatureFactory__new(KTUPNPMSFeatureFactory** out);

// The action tables of "/upnpms/svc_cds", "/upnpms/svc_cm" and "/upnpms/svc_mrr". The RPC server's
// object must be the factory; the handlers take the resource host from the client's connection.
extern const KTRPCMethod_s KTUPNPMS_cdsMethods[];
extern const KTRPCMethod_s KTUPNPMS_cmMethods[];
extern const KTRPCMethod_s KTUPNPMS_mrrMethods[];

// The service types of the three services, as the descriptions name them.
extern const char KTUPNPMS_cmType[];
extern const char KTUPNPMS_cdsType[];
extern const char KTUPNPMS_mrrType[];

// The SOAP 1.1 answer to `action` of the service `serviceType`: the element "u:" + action +
// "Response" in the service type's namespace holding the response's arguments in their order,
// each value escaped. Control points find the answer by that namespace, so the RPC server's own
// envelope would not do.
std::string KTUPNPMS__soapAnswer(const char* serviceType, const char* action,
                                 IKTRPCEnvelope* response);

// The protocolInfo list of what the server sends (GetProtocolInfo's "Source").
extern const char KTUPNPMS_sourceProtocolInfo[];

// The DIDL-Lite/XML escape of a text value: &, <, >, " and ' become entities.
std::string KTUPNPMS__xmlEscape(const char* text);
