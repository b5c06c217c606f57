// The content directory: nodes, lookup, Browse, Search and the DIDL-Lite writer.
#include "media/ktupnpmscds.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "catalogue/ktsearchcrit.h"
#include "catalogue/ktvfs_fsdbvfolders.h"
#include "core/ktrpcencoding.h"
#include "core/ktstream.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"

// Carries one entry of the media directory from lookup to the DIDL-Lite text: a fixed menu entry,
// a drive, an album, or a catalogue object inside one of them. Browse and Search resolve an id to
// a node with lookupObject, collect its children from static tables, the shared drive and album
// lists, a catalogue search or a folder, and have writeDIDLObject append each to a Listing that
// respond turns into the answer. The factory's lists share nodes by shared_ptr and leave them
// unchanged once added, so a request can read one after letting go of lock_, even if the drive is
// removed meanwhile.
struct KTUPNPMSNode {
    std::string id;
    std::string title;
    std::string parentId;
    std::string cls;  // empty: none
    // KTUPNPMS_NODE_* bits choose how listChildren finds the children: from a static list, a node
    // list, a search or the store. KTUPNPMS_VIEW_* bits on a static node are added to the
    // request's flags by lookupObject.
    uint32_t flags = 0;
    const char* const* children = nullptr;  // static lists, null-terminated
    std::string criteria;                   // search containers; empty for others
    const char* prefix = nullptr;           // "XXJL" or "XXJS" for VFS nodes
    // Second part of a VFS node's id, as in "XXJL.3.45", where 3 is the number. Objects inside a
    // drive or album carry their owner's number, so that their ids lead back to it.
    int number = 0;
    std::string albumId;  // shared albums: the id the album list names it by
    KTRef<IKTVFS> vfs;
    // Stays null when the store offers no search interface, and for albums, which never have it
    // set; firstSearchableDrive passes over drives without it.
    KTRef<IKTVFSAdvSearchable> search;
    KTRef<IKTMetadataFile> object;  // null for the root of a local drive
};

// One Browse or Search answer being written: the request's window and view, and the text.
struct KTUPNPMSFeatureFactory::Listing {
    std::string body;          // the DIDL-Lite document, its head written by beginListing
    std::string resourceBase;  // "http://<hostPort>/upnpms/xfiles/"
    // View bits of the request, from a "V." or "P." id prefix or from a static node's own flags.
    // They filter what is written and put the same prefix on each id in the answer.
    uint32_t requestFlags = 0;
    uint64_t start = 0;
    uint64_t count = 0;  // 0: no limit
    uint64_t index = 0;  // objects seen, skipped ones included
    uint64_t written = 0;
    int typeFilter = -1;                       // Search: only objects of this type
    KTRef<IKTUPNPMSAlbumSource> previewJudge;  // null: photos go out whole
};

namespace {

const char kTag[] = "KTUPNPMS";
const char kDidlHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
const char kDrivePrefix[] = "XXJL";
const char kAlbumPrefix[] = "XXJS";
const int kFetch = 32;  // objects fetched from an iterator at a time
// Longest criteria text listArtistAlbums hands to the catalogue, in bytes.
const size_t kCriteriaMax = 512;

// A constant row from which staticNode builds a fresh node for each lookup. When type is 0 or
// more, the criteria text is made from it and the criteria field is not looked at.
struct StaticNode {
    const char* id;
    const char* title;
    uint32_t flags;
    const char* const* children;
    const char* criteria;  // a search node's text, or
    int type;              // the catalogue's object type it searches for (-1: none)
    const char* parent;
};

// The node a search for photos lists.
const char kAllPictures[] = "8";

// Child ids in the order they are listed. The closing nullptr ends the loop in listChildren, and
// an id without a row in kStaticNodes would be passed over there without an error.
const char* const kRootChildren[] = {"1", "2", "3", "XXJL", "XXJS", nullptr};
const char* const kMusicChildren[] = {"4", "5", "6", "7", nullptr};
const char* const kVideoChildren[] = {"A", nullptr};
const char* const kPictureChildren[] = {kAllPictures, "9", nullptr};
// Children of node "15", whose video flag gives its listing the "V." view: the ids go out as
// "V.18" and "V.XXJS", so a client that opens one of them stays in the video view. Node "16" does
// the same with "P." for photos.
const char* const kVideoRootChildren[] = {"18", "XXJS", nullptr};
const char* const kPhotoRootChildren[] = {"17", "XXJS", nullptr};

// In lookup order.
const StaticNode kStaticNodes[] = {
    {"0", "Root", KTUPNPMS_NODE_LIST | KTUPNPMS_NODE_SEARCHABLE, kRootChildren, nullptr, -1, "-1"},
    {"1", "Music", KTUPNPMS_NODE_LIST, kMusicChildren, nullptr, -1, "0"},
    {"2", "Videos", KTUPNPMS_NODE_LIST, kVideoChildren, nullptr, -1, "0"},
    {"3", "Pictures", KTUPNPMS_NODE_LIST, kPictureChildren, nullptr, -1, "0"},
    {"XXJL", "Local Drives", KTUPNPMS_NODE_NODELIST, nullptr, nullptr, -1, "0"},
    {"XXJS", "Shared With Me", KTUPNPMS_NODE_NODELIST, nullptr, nullptr, -1, "0"},
    {"4", "All Music", KTUPNPMS_NODE_SEARCH, nullptr, "mediatype=\"audio\"", -1, "1"},
    {"5", "Genre", KTUPNPMS_NODE_SEARCH, nullptr, nullptr, KTVFSFSDB_TYPE_GENRE, "1"},
    {"6", "All Artists", KTUPNPMS_NODE_SEARCH, nullptr, nullptr, KTVFSFSDB_TYPE_ARTIST, "1"},
    {"7", "Albums", KTUPNPMS_NODE_SEARCH, nullptr, nullptr, KTVFSFSDB_TYPE_ALBUM, "1"},
    {"A", "All Videos", KTUPNPMS_NODE_SEARCH, nullptr, "mediatype=\"video\"", -1, "2"},
    {kAllPictures, "All Pictures", KTUPNPMS_NODE_SEARCH, nullptr, "mediatype=\"image\"", -1, "3"},
    {"9", "Pictures Date Taken", KTUPNPMS_NODE_SEARCH, nullptr, nullptr, KTVFSFSDB_TYPE_PHOTO_DATE,
     "3"},
    {"F", "Saved Playlists", KTUPNPMS_NODE_NODELIST, nullptr, nullptr, -1, "1"},
    {"18", "Local Videos", KTUPNPMS_NODE_SEARCH, nullptr, "mediatype=\"video\"", -1, "15"},
    {"15", "Folders", KTUPNPMS_NODE_LIST | KTUPNPMS_VIEW_VIDEO, kVideoRootChildren, nullptr, -1,
     "-1"},
    {"17", "Local Pictures", KTUPNPMS_NODE_SEARCH, nullptr, nullptr, KTVFSFSDB_TYPE_PHOTO_DATE,
     "16"},
    {"16", "Folders", KTUPNPMS_NODE_LIST | KTUPNPMS_VIEW_PHOTO, kPhotoRootChildren, nullptr, -1,
     "-1"},
};

// Node numbers are process-wide: drive and album ids stay distinct across factories.
std::atomic<int> nodeCounter{0};

// The catalogue's search text for its objects of one type.
std::string typeCriteria(int type) {
    // For example, type 10 gives type="10", with the number inside the quotes.
    return "type=\"" + std::to_string(type) + "\"";
}

// Finds a fixed node by exact id and returns a new copy, so a caller cannot alter the table or
// another request's node. An unknown id gives nullptr, which beginListing turns into the no-object
// fault.
std::shared_ptr<KTUPNPMSNode> staticNode(const char* id) {
    for (const StaticNode& s : kStaticNodes) {
        if (strcmp(s.id, id) != 0) continue;
        auto node = std::make_shared<KTUPNPMSNode>();
        node->id = s.id;
        node->title = s.title;
        node->flags = s.flags;
        node->children = s.children;
        // The type comes first: a row with type -1 falls back on its criteria text, and a row with
        // neither, such as a plain list, keeps the criteria empty.
        if (s.type >= 0)
            node->criteria = typeCriteria(s.type);
        else if (s.criteria)
            node->criteria = s.criteria;
        node->parentId = s.parent;
        return node;
    }
    return nullptr;
}

// Gives the text that lookupObject strips from the next request's id, which is how the view
// survives from one request to the next without any state kept per client. Video wins when both
// bits are set.
const char* viewPrefix(uint32_t requestFlags) {
    if (requestFlags & KTUPNPMS_VIEW_VIDEO) return "V.";
    if (requestFlags & KTUPNPMS_VIEW_PHOTO) return "P.";
    return "";
}

// A null text matches no prefix, so callers can pass a MIME type the store did not give.
bool startsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// A node for a catalogue object inside a drive or album.
std::shared_ptr<KTUPNPMSNode> objectNode(const KTUPNPMSNode& drive, IKTMetadataFile* object) {
    auto node = std::make_shared<KTUPNPMSNode>();
    // Ids are built from the owner's prefix and number and the store's own id: object 45 with
    // parent 12 on drive 3 becomes "XXJL.3.45" with parent "XXJL.3.12". Since lookupObject cuts
    // the store's id at the next dot, that id itself must hold none.
    std::string base = std::string(drive.prefix) + "." + std::to_string(drive.number);
    node->id = base + "." + object->getID();
    const char* parent = object->getParentID();
    // "0" is the store's root folder. Its children name the drive or album itself as parent,
    // "XXJL.3" rather than "XXJL.3.0", because the root is listed under the short id.
    node->parentId = !parent || !*parent || strcmp(parent, "0") == 0 ? base : base + "." + parent;
    node->title = object->getName() ? object->getName() : "";
    node->flags = KTUPNPMS_NODE_VFS;
    node->prefix = drive.prefix;
    node->number = drive.number;
    node->vfs = drive.vfs;
    node->search = drive.search;
    // The node takes its own reference, so it outlives the reference of the caller that fetched
    // the object.
    node->object = KTRef<IKTMetadataFile>::retain(object);
    switch (object->getFileType()) {
        case KTVFS_TYPE_FILE:
            node->flags |= KTUPNPMS_NODE_ITEM;
            break;
        // The class stays empty here: writeDIDLObject writes a storageFolder for a container
        // without a class.
        case KTVFS_TYPE_DIRECTORY:
            break;
        case KTVFSFSDB_TYPE_ALBUM:
            node->cls = "object.container.album.musicAlbum";
            break;
        case KTVFSFSDB_TYPE_ARTIST:
            node->cls = "object.container.person.musicArtist";
            break;
        case KTVFSFSDB_TYPE_GENRE:
            node->cls = "object.container.genre.musicGenre";
            break;
        case KTVFSFSDB_TYPE_PHOTO_DATE:
            node->cls = "object.container.storageFolder";
            break;
        default:
            // An unknown type is offered as a plain item, so it cannot be opened as a folder. As
            // it is not a KTVFS_TYPE_FILE, the writer gives it neither a date nor a resource.
            zrlog__print(kTag, ZRLOG_WARNING, "Unknown object type %d [%s]\n",
                         object->getFileType(), node->id.c_str());
            node->flags |= KTUPNPMS_NODE_ITEM;
            node->cls = "object.item";
            break;
    }
    return node;
}

// Unsigned decimal or empty (0); anything else is refused.
bool readCount(const char* text, uint64_t* out) {
    *out = 0;
    // A missing argument counts as 0: StartingIndex then means the beginning, RequestedCount no
    // limit.
    if (!text || !*text) return true;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Tested before multiplying, so that the product plus a digit of up to 9 cannot wrap
        // round. The bound is a little strict: the largest number taken is 18446744073709551609,
        // and the six above it are refused although they would fit.
        if (*out > (UINT64_MAX - 9) / 10) return false;
        *out = *out * 10 + uint64_t(*p - '0');
    }
    return true;
}

const char* itemClassOf(const char* mime) {
    if (!mime || !*mime) return "object.item";
    // This test must come before the one for "image/", which would match as well and give the more
    // general class.
    if (startsWith(mime, "image/j")) return "object.item.imageItem.photo";
    if (startsWith(mime, "image/")) return "object.item.imageItem";
    if (startsWith(mime, "audio/")) return "object.item.audioItem.musicTrack";
    if (startsWith(mime, "video/")) return "object.item.videoItem";
    return "object.item";
}

// Asks for a string and checks the type that comes back, as the store may answer with another one.
// An absent property and one of another type both give nullptr, and callers then leave the element
// out or use a substitute.
const char* textProperty(IKTMetadataFile* object, const char* name) {
    unsigned type = KTTYPE_STRING;
    void* value = nullptr;
    if (object->getProperty(name, &type, &value) != 0 || type != KTTYPE_STRING) return nullptr;
    return static_cast<const char*>(value);
}

// Appends the XML escape of text (&, <, >, " and ' as entities) in runs between them.
void appendEscaped(std::string& out, const char* text) {
    if (!text) return;
    for (;;) {
        // Plain text is copied in runs instead of byte by byte: "a<b" appends "a", then "&lt;",
        // then "b". strcspn stops at the end of the text too, which the first case of the switch
        // catches.
        const size_t run = strcspn(text, "&<>\"'");
        out.append(text, run);
        text += run;
        switch (*text) {
            case '\0':
                return;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // strcspn stops only at the five characters or the end, so what is left here can only
            // be the apostrophe.
            default:
                out += "&apos;";
                break;
        }
        ++text;
    }
}

// The name is written as it stands and must be a fixed tag name; the text is escaped, and null
// text gives an empty element.
void element(std::string& out, const char* name, const char* text) {
    out += '<';
    out += name;
    out += '>';
    appendEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

// A resource element up to its URL, which the caller appends (escaped) before closing it with
// kResEnd. The protocolInfo is written as it stands: the callers' texts need no escape but the
// MIME type, written escaped between its fixed parts.
void resourceHead(std::string& out, const char* protocolInfo, int64_t size,
                  const char* mime = nullptr) {
    out += "<res";
    // A negative size leaves the attribute out, which is how variantResource writes a resource
    // whose length it does not know. 24 bytes hold any int64_t, whose longest text has 20
    // characters, so the result of to_chars needs no check.
    if (size >= 0) {
        char digits[24];
        auto done = std::to_chars(digits, digits + sizeof digits, size);
        out += " size=\"";
        out.append(digits, done.ptr);
        out += '"';
    }
    out += " protocolInfo=\"";
    out += protocolInfo;
    // With a MIME type the caller passes an unfinished protocolInfo: "http-get:*:" and "video/mp4"
    // become "http-get:*:video/mp4:*". Without one, the text must be complete already.
    if (mime) {
        appendEscaped(out, mime);
        out += ":*";
    }
    out += "\">";
}

const char kResEnd[] = "</res>";

// The id under which a variant of the object is served, into id; false when it has none.
bool variantId(IKTMetadataFile* object, int kind, char (&id)[256]) {
    // A length of 256 or more means the name did not fit. Such a name counts as no variant, since
    // a cut id would lead to nothing or to another object.
    int n = object->getResourceName(kind, id, sizeof id);
    return n > 0 && size_t(n) < sizeof id;
}

// The resource of a variant, served under its id below the object's drive or album.
void variantResource(std::string& out, const char* protocolInfo, const std::string& base,
                     const KTUPNPMSNode& node, const char* id) {
    // Writes a URL of the form base, prefix, number, variant id, such as "XXJL.3." followed by the
    // id. Only the last part differs from the object's own URL.
    resourceHead(out, protocolInfo, -1);
    appendEscaped(out, base.c_str());
    appendEscaped(out, node.prefix);
    char number[16];
    auto done = std::to_chars(number, number + sizeof number, node.number);
    out += '.';
    out.append(number, done.ptr);
    out += '.';
    appendEscaped(out, id);
    out += kResEnd;
}

// Recognises (upnp:class = "object.container.album.musicAlbum") and (upnp:artist op value).
const char* artistOfAlbumSearch(const KTSearchNode* tree) {
    // Only this shape is recognised, with the class on the left and the artist on the right; the
    // operands the other way round give nullptr, and doSearch goes on to its other cases. The
    // returned pointer is the tree's own text, so the tree must outlive its use.
    if (!tree || tree->kind != KTSP_NODE_LOGICAL || tree->logicalOp != KTSP_LOGICAL_AND)
        return nullptr;
    const KTSearchNode* l = tree->left;
    const KTSearchNode* r = tree->right;
    if (!l || !r || l->kind != KTSP_NODE_RELATIONAL || r->kind != KTSP_NODE_RELATIONAL)
        return nullptr;
    if (strcmp(l->key, "upnp:class") != 0 || l->op != KTSP_OP_EQ ||
        strcmp(l->value, "object.container.album.musicAlbum") != 0)
        return nullptr;
    return strcmp(r->key, "upnp:artist") == 0 ? r->value : nullptr;
}

// Accepts a null tree and answers false, so doSearch can ask it about criteria that gave no tree.
bool isRelation(const KTSearchNode* tree, const char* key, int op, const char* value) {
    return tree && tree->kind == KTSP_NODE_RELATIONAL && strcmp(tree->key, key) == 0 &&
           tree->op == op && strcmp(tree->value, value) == 0;
}

// The artist as a quoted value of the criteria language. The scanner keeps a value's text as
// it stands: a quote inside must follow a backslash, and a value cannot end with one. A value
// the scanner gave us already obeys that; anything else is refused, never repaired.
bool quoted(const char* value, std::string* out) {
    size_t n = strlen(value);
    // A closing backslash would escape the quote added after it, and the value would run on into
    // the rest of the criteria. This holds even when the backslash is itself preceded by one.
    if (n && value[n - 1] == '\\') return false;
    for (size_t i = 0; i < n; ++i)
        if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) return false;
    *out = std::string("\"") + value + "\"";
    return true;
}

}  // namespace

// Gives code outside this unit the same escaping as the DIDL-Lite writer; null gives an empty
// string.
std::string KTUPNPMS__xmlEscape(const char* text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

// Reports lack of memory as ZR_ENOMEM instead of throwing, and *out is then null.
int KTUPNPMSFeatureFactory__new(KTUPNPMSFeatureFactory** out) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTUPNPMSFeatureFactory();
    return *out ? 0 : ZR_ENOMEM;
}

int KTUPNPMSFeatureFactory::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// Builds the node completely before taking lock_, so that other threads see it whole or not at all
// and the lock is not held while the store is asked for its search interface. The store is
// retained for as long as a node refers to it; number may be null.
int KTUPNPMSFeatureFactory::addLocalDrive(const char* name, IKTVFS* vfs, int* number) {
    if (!name || !vfs) return ZR_EINVAL;
    auto node = std::make_shared<KTUPNPMSNode>();
    node->number = ++nodeCounter;
    node->prefix = kDrivePrefix;
    node->id = std::string(kDrivePrefix) + "." + std::to_string(node->number);
    node->title = name;
    node->parentId = kDrivePrefix;
    node->cls = "object.container.storageFolder";
    node->flags = KTUPNPMS_NODE_SEARCHABLE | KTUPNPMS_NODE_VFS;
    node->vfs = KTRef<IKTVFS>::retain(vfs);
    IKTVFSAdvSearchable* search = nullptr;
    // getifc hands over a reference, which the KTRef takes as it is; vfs above belongs to the
    // caller and has to be retained instead. A store without the interface is still added and can
    // be browsed, but it does not serve the search nodes.
    if (vfs->getifc(KTTYPE_IID_IKTVFSADVSEARCHABLE, reinterpret_cast<void**>(&search)) == 0)
        node->search = KTRef<IKTVFSAdvSearchable>(search);
    if (number) *number = node->number;
    std::lock_guard<std::mutex> hold(lock_);
    drives_.push_back(std::move(node));
    return 0;
}

// Takes the drive off the list only. A request that already holds the node finishes with it, and
// the store's reference goes when the last holder lets go. The number is not given out again, so
// old ids for the drive find nothing.
int KTUPNPMSFeatureFactory::removeLocalDrive(int number) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = drives_.begin(); it != drives_.end(); ++it) {
        if ((*it)->number != number) continue;
        drives_.erase(it);
        return 0;
    }
    return ZR_ENOENT;
}

std::shared_ptr<KTUPNPMSNode> KTUPNPMSFeatureFactory::lookupObject(const char* id,
                                                                   uint32_t* requestFlags) {
    // The view is taken off first, so the rest of the lookup sees the same id in any view:
    // "V.XXJL.3.45" is looked up as "XXJL.3.45" with the video bit set in requestFlags, which
    // keeps the bits it already had.
    if (startsWith(id, "V.")) {
        *requestFlags |= KTUPNPMS_VIEW_VIDEO;
        id += 2;
    } else if (startsWith(id, "P.")) {
        *requestFlags |= KTUPNPMS_VIEW_PHOTO;
        id += 2;
    }
    bool drive = startsWith(id, "XXJL.");
    if (drive || startsWith(id, "XXJS.")) {
        const char* p = id + 5;
        char* end = nullptr;
        // strtol would also accept leading spaces and a sign, so the first character must be a
        // digit.
        if (*p < '0' || *p > '9') return nullptr;
        long number = strtol(p, &end, 10);
        std::string fileId;
        if (*end == '.') {
            const char* f = end + 1;
            const char* dot = strchr(f, '.');
            // Only the part up to the next dot names the object, so an ending after it is ignored:
            // "XXJL.3.45.jpg" gives number 3 and id "45". "XXJL.3" alone names the drive, while
            // "XXJL.3." has an empty id and is refused.
            fileId.assign(f, dot ? size_t(dot - f) : strlen(f));
            if (fileId.empty() || fileId.size() > 48) return nullptr;
        } else if (*end) {
            return nullptr;
        }
        std::shared_ptr<KTUPNPMSNode> owner;
        {
            // The lock covers the search of the list alone. The store is asked after it is
            // released, so a slow drive or remote album does not hold up other requests, and the
            // shared_ptr keeps the owner alive meanwhile.
            std::lock_guard<std::mutex> hold(lock_);
            for (auto& n : drive ? drives_ : albums_)
                if (n->number == number) owner = n;
        }
        if (!owner) return nullptr;
        if (fileId.empty()) return owner;
        KTRef<IKTMetadataFile> object;
        if (owner->vfs->getFileByID(nullptr, fileId.c_str(), 0, object.put()) != 0 || !object)
            return nullptr;
        return objectNode(*owner, object.get());
    }
    // Only the album list itself brings on a refresh. Ids inside an album, with a dot after the
    // prefix, were answered above, so reading files never waits for the album source.
    if (startsWith(id, kAlbumPrefix)) refreshAlbumsWhenDue();
    auto node = staticNode(id);
    // Opening "15" sets the video view even without a "V." prefix; from there on the prefix
    // written into the ids carries it.
    if (node) *requestFlags |= node->flags & (KTUPNPMS_VIEW_VIDEO | KTUPNPMS_VIEW_PHOTO);
    return node;
}

// Takes refresh_ before lock_, the order used wherever both are held; the reverse could deadlock.
// The source is kept twice: albumSource_ belongs to refresh_, which stays locked during a whole
// listAlbums call, while previewJudge_ is read under lock_ so that a Browse need not wait for
// that.
void KTUPNPMSFeatureFactory::setAlbumSource(IKTUPNPMSAlbumSource* source) {
    std::lock_guard<std::mutex> serial(refresh_);
    albumSource_ = KTRef<IKTUPNPMSAlbumSource>::retain(source);
    refreshed_ = false;
    std::lock_guard<std::mutex> hold(lock_);
    previewJudge_ = albumSource_;
}

// Drops the albums and makes the next refresh due at once. Albums that come back then get new
// numbers, so ids a client kept from before no longer work.
void KTUPNPMSFeatureFactory::clearAlbums() {
    std::lock_guard<std::mutex> serial(refresh_);
    refreshed_ = false;
    std::lock_guard<std::mutex> hold(lock_);
    albums_.clear();
}

// Makes the next refresh due but keeps the albums, so those still listed keep their nodes and ids,
// unlike after clearAlbums.
void KTUPNPMSFeatureFactory::TEST_expireAlbums() {
    std::lock_guard<std::mutex> serial(refresh_);
    refreshed_ = false;
}

// Brings albums_ in line with the source's list, at most once per interval. refresh_ is held
// throughout, so a second request for the album list waits and then finds it fresh. Since albums_
// changes only under refresh_, the copy taken here cannot grow stale before the new list replaces
// it.
void KTUPNPMSFeatureFactory::refreshAlbumsWhenDue() {
    std::lock_guard<std::mutex> serial(refresh_);
    const int64_t now = zrtime__getTicks();
    if (!albumSource_ || (refreshed_ && now - refreshedAt_ <= KTUPNPMS_ALBUM_REFRESH_MS)) return;
    zrlog__print(kTag, ZRLOG_INFO, "+++ Time To Update Shares +++\n");
    // Marked as done before the source is asked, so a source that fails is not asked again by each
    // request but only after the interval. The albums shown until then stay.
    refreshed_ = true;
    refreshedAt_ = now;
    std::vector<std::shared_ptr<KTUPNPMSNode>> shown;
    {
        std::lock_guard<std::mutex> hold(lock_);
        shown = albums_;
    }
    // The ids already shown go to the source with the call. For those, the answer needs no store
    // or root, as the existing node is kept.
    std::set<std::string> known;
    for (auto& node : shown) known.insert(node->albumId);
    std::vector<KTUPNPMSAlbum> answer;
    if (albumSource_->listAlbums(&answer, known) != 0) return;
    std::vector<std::shared_ptr<KTUPNPMSNode>> next;
    std::set<std::string> seen;
    bool changed = false;
    for (KTUPNPMSAlbum& album : answer) {
        // An id that comes twice counts once, at its first place. seen also takes in albums
        // skipped below for lack of a store or root.
        if (!seen.insert(album.albumId).second) continue;
        auto old = std::find_if(shown.begin(), shown.end(),
                                [&](auto& n) { return n->albumId == album.albumId; });
        // Keeping the old node keeps its number, and with it the ids clients hold. The title stays
        // as well, as nothing is copied from the new answer.
        if (old != shown.end()) {
            next.push_back(*old);
            continue;
        }
        // A new album without a store or a root could not be opened, so it is left out for now and
        // can come in with a later refresh.
        if (!album.vfs || !album.root) continue;
        auto node = std::make_shared<KTUPNPMSNode>();
        node->number = ++nodeCounter;
        node->prefix = kAlbumPrefix;
        // Unlike a drive, an album has its root object in its id, as in "XXJS.7.45". Both that id
        // and the short "XXJS.7" can be looked up; the first goes through the store, the second
        // gives this node.
        node->id = std::string(kAlbumPrefix) + "." + std::to_string(node->number) + "." +
                   album.root->getID();
        node->title = album.root->getName() ? album.root->getName() : "";
        node->parentId = kAlbumPrefix;
        node->flags = KTUPNPMS_NODE_SEARCHABLE | KTUPNPMS_NODE_VFS;
        node->vfs = std::move(album.vfs);
        node->object = std::move(album.root);
        node->albumId = album.albumId;
        next.push_back(std::move(node));
        changed = true;
    }
    for (auto& node : shown) {
        if (seen.count(node->albumId)) continue;
        zrlog__print(kTag, ZRLOG_INFO, "Removing album [%s]\n", node->albumId.c_str());
        changed = true;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        albums_ = std::move(next);
    }
    // Only an album added or removed moves the update id that clients read to learn that the
    // directory changed; the same albums in another order do not.
    if (changed) ++systemUpdateId_;
}

int KTUPNPMSFeatureFactory::openObject(const char* id, IKTVFS** vfs, IKTMetadataFile** object) {
    uint32_t flags = 0;
    auto node = id ? lookupObject(id, &flags) : nullptr;
    // A drive's root has no object and is refused, so "XXJL.3" gives ZR_ENOENT while an album's
    // root can be opened. On success the caller owns one reference to each of the two results; on
    // failure neither is touched.
    if (!node || !(node->flags & KTUPNPMS_NODE_VFS) || !node->object || !node->vfs)
        return ZR_ENOENT;
    *vfs = KTRef<IKTVFS>::retain(node->vfs.get()).release();
    *object = KTRef<IKTMetadataFile>::retain(node->object.get()).release();
    return 0;
}

std::vector<std::shared_ptr<KTUPNPMSNode>> KTUPNPMSFeatureFactory::nodeList(
    const KTUPNPMSNode& container) {
    // Returns a copy, so the caller writes its listing without the lock. A container that is
    // neither the drive list nor the album list, such as "F", has no nodes.
    std::lock_guard<std::mutex> hold(lock_);
    if (container.id == kDrivePrefix) return drives_;
    if (container.id == kAlbumPrefix) return albums_;
    return {};
}

// The drive added first wins, so the search nodes and the artist search cover one drive only, even
// when several can be searched.
std::shared_ptr<KTUPNPMSNode> KTUPNPMSFeatureFactory::firstSearchableDrive() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& n : drives_)
        if (n->search) return n;
    return nullptr;
}

// Writes one object of a listing; 1 when the filters leave it out.
int KTUPNPMSFeatureFactory::writeDIDLObject(const KTUPNPMSNode& node, Listing& listing,
                                            const std::string* parentId) {
    IKTMetadataFile* object = node.object.get();
    bool item = node.flags & KTUPNPMS_NODE_ITEM;
    uint32_t views = listing.requestFlags & (KTUPNPMS_VIEW_VIDEO | KTUPNPMS_VIEW_PHOTO);
    const char* mime = object ? object->getMimeType() : nullptr;
    if (node.flags & KTUPNPMS_NODE_VFS) {
        // The views filter items by MIME type, the photo view taking only types that begin with
        // "image/j". Folders and items without a MIME type pass, so a folder can be listed
        // although nothing in it fits the view.
        if (item && mime && *mime) {
            if ((views & KTUPNPMS_VIEW_VIDEO) && !startsWith(mime, "video/")) return 1;
            if ((views & KTUPNPMS_VIEW_PHOTO) && !startsWith(mime, "image/j")) return 1;
        }
        // A drive's root has no object and so never meets a type filter; a filtered search of the
        // drive list comes out empty.
        if (listing.typeFilter >= 0 && (!object || object->getFileType() != listing.typeFilter))
            return 1;
        // Files have an empty class, so this leaves out the album, artist and genre containers,
        // which have no place in a video or photo view.
        if (views && node.cls.find("music") != std::string::npos) return 1;
    }
    // The view prefixes need no escape.
    const char* view = viewPrefix(listing.requestFlags);
    std::string& out = listing.body;
    out += item ? "<item id=\"" : "<container id=\"";
    out += view;
    appendEscaped(out, node.id.c_str());
    out += "\" parentID=\"";
    out += view;
    // A listing passes the container it was asked for, because a node can appear under several:
    // "XXJS" has parent "0" in the table but must say "V.15" when listed under "15".
    // BrowseMetadata passes null and gets the node's own parent.
    appendEscaped(out, (parentId ? *parentId : node.parentId).c_str());
    out += '"';
    if (node.flags & KTUPNPMS_NODE_SEARCHABLE) out += " searchable=\"1\"";
    out += " restricted=\"1\">";
    const char* title = object ? textProperty(object, "title") : nullptr;
    element(out, "dc:title", title ? title : node.title.c_str());
    const char* cls = !node.cls.empty() ? node.cls.c_str()
                      : item            ? itemClassOf(mime)
                                        : "object.container.storageFolder";
    element(out, "upnp:class", cls);
    if (object && object->getFileType() == KTVFS_TYPE_FILE) {
        if (startsWith(mime, "audio/")) {
            static const char* const kTags[][2] = {
                {"artist", "upnp:artist"},
                {"album", "upnp:album"},
                {"genre", "upnp:genre"},
                {"originalTrackNumber", "upnp:originalTrackNumber"}};
            for (const auto& tag : kTags) {
                const char* value = textProperty(object, tag[0]);
                if (value) element(out, tag[1], value);
            }
        }
        unsigned type = KTTYPE_INT64;
        int64_t ms = 0;
        // The original time is used when the store has it as a positive int64; otherwise the time
        // of last change stands in. Both are in milliseconds: 86400999 becomes 86400 seconds, the
        // rest being dropped, and is written as UTC.
        if (object->getProperty("origtime", &type, reinterpret_cast<void**>(&ms)) != 0 ||
            type != KTTYPE_INT64 || ms <= 0)
            ms = object->getModifiedTime();
        time_t seconds = time_t(ms / 1000);
        struct tm tm {};
        char date[32];
        if (gmtime_r(&seconds, &tm) && strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm))
            element(out, "dc:date", date);
        const std::string& base = listing.resourceBase;
        char stream[256], preview[256], thumb[256];
        if (variantId(object, KTVFS_RES_ST, stream))
            variantResource(out, "http-get:*:video/mp4:*", base, node, stream);
        const bool hasPreview =
            startsWith(mime, "image/") && variantId(object, KTVFS_RES_PV, preview);
        // When the judge answers 1, the preview takes the place of the original, which is then not
        // offered at all. Any other answer, no judge or no preview leaves the original as the
        // resource.
        if (hasPreview && listing.previewJudge && listing.previewJudge->previewFirst(object) == 1) {
            variantResource(
                out, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1", base,
                node, preview);
        } else {
            const int64_t size = object->getFileSize();
            // A negative size is written as 0 here, as -1 would drop the attribute. Without a MIME
            // type the protocolInfo becomes "http-get:*:*:*".
            resourceHead(out, "http-get:*:", size >= 0 ? size : 0, mime && *mime ? mime : "*");
            appendEscaped(out, base.c_str());
            appendEscaped(out, node.id.c_str());
            out += kResEnd;
        }
        if (variantId(object, KTVFS_RES_TN, thumb))
            variantResource(
                out, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1", base,
                node, thumb);
    }
    out += item ? "</item>" : "</container>";
    return 0;
}

// Writes the objects of an iterator, 32 at a time; `windowed` applies StartingIndex and
// RequestedCount while writing (a search already applied them), and stops reading once the page
// is full.
int KTUPNPMSFeatureFactory::listObjects(const KTUPNPMSNode& drive, const std::string& parent,
                                        IKTIter* objects, Listing& listing, bool windowed) {
    for (;;) {
        // Matters when the store was given no count because filters are on: without it the whole
        // folder would be read although the page is full.
        if (windowed && listing.count && listing.written >= listing.count) break;
        unsigned tags[kFetch];
        void* values[kFetch];
        for (unsigned& t : tags) t = KTTYPE_ANY;
        // Fills up to 32 values. Zero means the end and a negative number an error; both end the
        // listing with what has been written.
        int n = objects->getNextN(tags, values, kFetch);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            // Takes over the reference that comes with each fetched object, so it is released on
            // each way out of this step, also for objects skipped by the window or the filters.
            KTRef<IKTObj> held(KTTYPE__isObject(tags[i]) ? static_cast<IKTObj*>(values[i])
                                                         : nullptr);
            KTRef<IKTMetadataFile> object;
            if (!held || held->getifc(KTTYPE_IID_IKTMETADATAFILE,
                                      reinterpret_cast<void**>(object.put())) != 0)
                continue;
            if (windowed && (listing.index < listing.start ||
                             (listing.count && listing.written >= listing.count))) {
                zrlog__print(kTag, ZRLOG_DEBUG, "PRE-WINDOW [%s]\n", object->getID());
                ++listing.index;
                continue;
            }
            auto node = objectNode(drive, object.get());
            // Results name the listed container as their parent, not the folder they lie in: a
            // song found through "4" says parentID "4", which is where the client asked for it.
            if (writeDIDLObject(*node, listing, &parent) != 0) continue;
            ++listing.index;
            ++listing.written;
        }
    }
    return 0;
}

int KTUPNPMSFeatureFactory::listChildren(const KTUPNPMSNode& container, Listing& listing) {
    // Items have no children. doBrowse and doSearch refuse them beforehand with a fault, so here
    // they simply give nothing.
    if (container.flags & KTUPNPMS_NODE_ITEM) return 0;
    if (container.flags & (KTUPNPMS_NODE_LIST | KTUPNPMS_NODE_NODELIST)) {
        std::vector<std::shared_ptr<KTUPNPMSNode>> nodes;
        if (container.flags & KTUPNPMS_NODE_LIST) {
            for (const char* const* c = container.children; c && *c; ++c)
                nodes.push_back(staticNode(*c));
        } else {
            nodes = nodeList(container);
        }
        for (auto& node : nodes) {
            if (!node) continue;
            // With StartingIndex 1 and RequestedCount 2 on the root, "1" is passed over, "2" and
            // "3" are written, and the drive and album lists are only counted.
            if (listing.index < listing.start ||
                (listing.count && listing.written >= listing.count)) {
                ++listing.index;
                continue;
            }
            if (writeDIDLObject(*node, listing, &container.id) != 0) continue;
            ++listing.index;
            ++listing.written;
        }
        return 0;
    }
    if (container.flags & KTUPNPMS_NODE_SEARCH) {
        auto drive = firstSearchableDrive();
        if (!drive) return 0;
        KTVFSContext ctx{};
        KTRef<IKTIter> results;
        // The catalogue takes its offset as an int. A start beyond that range lies past anything
        // it could return, so the answer is an empty page instead of a wrapped, negative offset.
        if (listing.start > uint64_t(INT32_MAX)) return 0;
        // 0 means no limit in the request, while the search is given -1 for it. Larger counts are
        // capped to what an int can hold.
        int count = !listing.count ? -1 : int(std::min<uint64_t>(listing.count, INT32_MAX));
        if (drive->search->advSearchFiles(&ctx, container.criteria.c_str(), "+name",
                                          int(listing.start), count, 0, results.put()) != 0)
            return 0;
        // The search applied the window; its results are written as they come.
        return listObjects(*drive, container.id, results.get(), listing, false);
    }
    if (container.flags & KTUPNPMS_NODE_VFS) {
        KTRef<IKTMetadataFile> folder = container.object;
        // Only a drive's node comes without an object; its root is fetched from the store as "0".
        // An album's root and any folder bring their own.
        if (!folder && container.vfs->getFileByID(nullptr, "0", 0, folder.put()) != 0) return 0;
        // A folder that cannot be listed shows as empty.
        listFolder(container, container.id, folder.get(), listing);
    }
    return 0;
}

// The folder's store applies the window: a drive's catalogue makes records for the window alone,
// an album's remote folder asks the other device for the window's pages alone.
// The offset is exact even under the filters: objects before StartingIndex count whether or not
// the filters would leave them out. The count goes down only when no filter can leave one out.
int KTUPNPMSFeatureFactory::listFolder(const KTUPNPMSNode& drive, const std::string& parent,
                                       IKTMetadataFile* folder, Listing& listing) {
    if (listing.start > uint64_t(INT32_MAX)) return 0;
    const int offset = int(listing.start);
    int count = -1;
    const bool filtered = listing.typeFilter >= 0 ||
                          (listing.requestFlags & (KTUPNPMS_VIEW_VIDEO | KTUPNPMS_VIEW_PHOTO));
    if (listing.count && !filtered) count = int(std::min<uint64_t>(listing.count, INT32_MAX));
    KTRef<IKTIter> children;
    int rc = folder->iterateChildren(children.put(), 0, "+type", nullptr, offset, count);
    // Browse drops this code and shows an empty folder, whereas listArtistAlbums makes it a fault.
    if (rc != 0) return rc;
    // The store has already passed over the objects before the window. Starting at 0 would make
    // listObjects skip them a second time: with start 40, objects 40 to 79 would be lost.
    listing.index = uint64_t(offset);
    return listObjects(drive, parent, children.get(), listing, true);
}

int KTUPNPMSFeatureFactory::respond(const char* action, Listing& listing,
                                    IKTRPCEnvelope* response) {
    // The true total is not known, so a full page claims one more page. Start 0, count 10 and 10
    // written give 20, so the client asks again; start 10 with 4 written gives 14, which ends it.
    // Without a limit the total is simply what was reached.
    uint64_t total = listing.start + listing.written;
    if (listing.count && listing.written >= listing.count) total += listing.count;
    listing.body += "</DIDL-Lite>";
    zrlog__print(kTag, ZRLOG_VERBOSE, "%s: %" PRIu64 " returned, %" PRIu64 " total\n", action,
                 listing.written, total);
    response->setString("Result", listing.body.c_str());
    response->setString("NumberReturned", std::to_string(listing.written).c_str());
    response->setString("TotalMatches", std::to_string(total).c_str());
    response->setString("UpdateID", std::to_string(systemUpdateId_.load()).c_str());
    return 0;
}

// The window and the resource host of a request, and the node it names: 0, 402 or 701.
int KTUPNPMSFeatureFactory::beginListing(IKTRPCEnvelope* request, const char* id,
                                         const char* hostPort, Listing& listing,
                                         std::shared_ptr<KTUPNPMSNode>* node) {
    listing.resourceBase = std::string("http://") + (hostPort ? hostPort : "") + "/upnpms/xfiles/";
    listing.body = kDidlHead;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Copied under lock_, so this request keeps the same judge, and keeps it alive, even if
        // the album source is replaced while it runs.
        listing.previewJudge = previewJudge_;
    }
    // The window is read before the lookup: a malformed number gives 402 even when the object does
    // not exist, and no album refresh is started for it.
    if (!readCount(request->getArgument("StartingIndex"), &listing.start) ||
        !readCount(request->getArgument("RequestedCount"), &listing.count))
        return KTUPNPMS_FAULT_INVALID_ARGS;
    *node = lookupObject(id, &listing.requestFlags);
    return *node ? 0 : KTUPNPMS_FAULT_NO_OBJECT;
}

int KTUPNPMSFeatureFactory::doBrowse(IKTRPCEnvelope* request, IKTRPCEnvelope* response,
                                     const char* hostPort) {
    const char* id = request->getArgument("ObjectID");
    if (!id) {
        // Some requests name the object by Search's argument instead; it is used only when
        // ObjectID is missing, not when it is empty.
        id = request->getArgument("ContainerID");
        if (id)
            zrlog__print(kTag, ZRLOG_WARNING, "Browse: ContainerID [%s] taken as ObjectID\n", id);
    }
    const char* flag = request->getArgument("BrowseFlag");
    if (!flag) return KTUPNPMS_FAULT_INVALID_ARGS;
    bool metadata = strcmp(flag, "BrowseMetadata") == 0;
    if (!metadata && strcmp(flag, "BrowseDirectChildren") != 0) return KTUPNPMS_FAULT_INVALID_ARGS;
    if (!id || !*id) return KTUPNPMS_FAULT_INVALID_ARGS;
    Listing listing;
    std::shared_ptr<KTUPNPMSNode> node;
    int rc = beginListing(request, id, hostPort, listing, &node);
    if (rc != 0) return rc;
    if (metadata) {
        // The node alone is written, with its own parent. A filter may leave it out, and the
        // answer is then a valid, empty document with 0 returned.
        if (writeDIDLObject(*node, listing, nullptr) == 0) listing.written = 1;
    } else {
        // An item has no children to list, which is a fault of the request and not an empty
        // result.
        if (node->flags & KTUPNPMS_NODE_ITEM) return KTUPNPMS_FAULT_INVALID_ARGS;
        listChildren(*node, listing);
    }
    return respond("Browse", listing, response);
}

// The albums of one artist: the artist folder found by name on the first searchable drive, then
// its children of type 10. 708 when a step fails.
int KTUPNPMSFeatureFactory::listArtistAlbums(const KTUPNPMSNode& container, const char* artist,
                                             Listing& listing) {
    auto drive = firstSearchableDrive();
    std::string value;
    // Fails when no drive can be searched or when the artist's name cannot be put safely between
    // quotes; the name is part of the criteria, so it must not be able to end its own value.
    if (!drive || !quoted(artist, &value)) return KTUPNPMS_FAULT_SEARCH_FAILED;
    std::string criteria = "(" + typeCriteria(KTVFSFSDB_TYPE_ARTIST) + ") and (name=" + value + ")";
    // A cut text could end inside a value: refused instead.
    if (criteria.size() > kCriteriaMax) return KTUPNPMS_FAULT_SEARCH_FAILED;
    KTVFSContext ctx{};
    KTRef<IKTIter> found;
    // Asks for a single match from offset 0: the first artist of that name is taken.
    if (drive->search->advSearchFiles(&ctx, criteria.c_str(), "+type", 0, 1, 0, found.put()) != 0)
        return KTUPNPMS_FAULT_SEARCH_FAILED;
    unsigned tag = KTTYPE_ANY;
    void* first = nullptr;
    if (found->getNext(&tag, &first) < 0 || !KTTYPE__isObject(tag) || !first)
        return KTUPNPMS_FAULT_SEARCH_FAILED;
    KTRef<IKTObj> held(static_cast<IKTObj*>(first));
    KTRef<IKTMetadataFile> folder;
    if (held->getifc(KTTYPE_IID_IKTMETADATAFILE, reinterpret_cast<void**>(folder.put())) != 0)
        return KTUPNPMS_FAULT_SEARCH_FAILED;
    // Set only now, for the folder's children. As it is a filter, listFolder asks for the children
    // without a count, and listObjects stops once enough albums are written.
    listing.typeFilter = KTVFSFSDB_TYPE_ALBUM;
    if (listFolder(*drive, container.id, folder.get(), listing) != 0)
        return KTUPNPMS_FAULT_SEARCH_FAILED;
    return 0;
}

int KTUPNPMSFeatureFactory::doSearch(IKTRPCEnvelope* request, IKTRPCEnvelope* response,
                                     const char* hostPort) {
    const char* id = request->getArgument("ContainerID");
    if (!id || !*id) return KTUPNPMS_FAULT_INVALID_ARGS;
    Listing listing;
    std::shared_ptr<KTUPNPMSNode> node;
    int rc = beginListing(request, id, hostPort, listing, &node);
    if (rc != 0) return rc;
    if (node->flags & KTUPNPMS_NODE_ITEM) return KTUPNPMS_FAULT_INVALID_ARGS;
    KTSearchNode* tree = nullptr;
    ktsp__parse(request->getArgument("SearchCriteria"), &tree);
    // Keeps the tree until the end of the method, as artist points into it. Criteria that give no
    // tree fall through to the last branch, a plain listing of the container.
    std::unique_ptr<KTSearchNode, int (*)(KTSearchNode*)> held(tree, ktsp__freeTree);
    const char* artist = artistOfAlbumSearch(tree);
    if (artist) {
        rc = listArtistAlbums(*node, artist, listing);
    } else if (isRelation(tree, "upnp:class", KTSP_OP_DERIVEDFROM, "object.item.audioItem")) {
        // Narrows the container's own children to files; the audio class itself is not checked
        // here, and folders below are not entered.
        listing.typeFilter = KTVFS_TYPE_FILE;
        rc = listChildren(*node, listing);
    } else if (isRelation(tree, "upnp:class", KTSP_OP_EQ, "object.item.imageItem.photo")) {
        uint32_t ignored = 0;
        // A photo search ignores the container named and lists node "8", found on the first
        // searchable drive. The lookup cannot fail, as "8" is a row of the static table, and its
        // flags go to a spare variable while the request's own view stays in listing.
        rc = listChildren(*lookupObject(kAllPictures, &ignored), listing);
    } else {
        rc = listChildren(*node, listing);
    }
    if (rc != 0) return rc;
    return respond("Search", listing, response);
}

// ---- action tables ----------------------------------------------------------------------------

const char KTUPNPMS_sourceProtocolInfo[] =
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG,"
    "http-get:*:image/jpeg:*,"
    "http-get:*:image/png:*,"
    "http-get:*:image/gif:*,"
    "http-get:*:image/bmp:*,"
    "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM,"
    "http-get:*:audio/L16;rate=44100;channels=1:DLNA.ORG_PN=LPCM,"
    "http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM,"
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,"
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAPRO,"
    "http-get:*:audio/mp4:*,"
    "http-get:*:audio/aac:*,"
    "http-get:*:audio/mpeg:*,"
    "http-get:*:audio/x-ms-wma:*,"
    "http-get:*:video/mpeg:*,"
    "http-get:*:video/mp4:*,"
    "http-get:*:video/avi:*,"
    "http-get:*:video/x-ms-wmv:*";

// This and the next are named arrays because `answered` takes the service type as a template
// argument, which a string literal cannot be.
const char KTUPNPMS_cmType[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const char KTUPNPMS_cdsType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char KTUPNPMS_mrrType[] = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

// Wraps the answer's arguments in the element SOAP expects, the action's name followed by
// "Response": "Browse" gives u:BrowseResponse in the service's namespace. Action and type are
// written without escaping, so they must be plain names such as those in the method tables.
std::string KTUPNPMS__soapAnswer(const char* serviceType, const char* action,
                                 IKTRPCEnvelope* response) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    out += action;
    out += "Response xmlns:u=\"";
    out += serviceType;
    out += "\">";
    KTRef<IKTMap> arguments(response->getMap());
    KTRPCXML__writeMapContent(&out, arguments.get());
    out += "</u:";
    out += action;
    out += "Response></s:Body></s:Envelope>";
    return out;
}

namespace {

typedef int (KTUPNPMSFeatureFactory::*Action)(IKTRPCEnvelope*, IKTRPCEnvelope*, const char*);

// The factory behind the server and the local address of the client's connection.
int runAction(IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs, Action action) {
    KTRef<IKTObj> server(context->getServerObject());
    // The server object reaches the handler as a plain IKTObj; the cast makes sure it is this
    // factory before a member is called on it, and KTRef keeps it alive during the action.
    auto* factory = dynamic_cast<KTUPNPMSFeatureFactory*>(server.get());
    if (!factory) return ZR_EUNSPEC;
    char hostPort[64] = "";
    zrsockaddr_s local{};
    int length = sizeof local;
    IKTHTTPServerClient* client = context->getClient();
    // Resource URLs are built on the address this client connected to, so on a machine with
    // several networks each client gets one it can reach.
    if (client && client->getLocalAddress(&local, &length) == 0)
        zrsocket_addrtostr(&local, 0, hostPort, sizeof hostPort);
    return (factory->*action)(rq, rs, hostPort);
}

// Sends the arguments `fill` set as the UPnP answer of the service `type`; a fault code goes back
// to the RPC server, which writes the fault.
template <KTRPCHandler_fn fill, const char* type>
int answered(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* rq,
             IKTRPCEnvelope* rs) {
    // The answer is begun only after the handler has succeeded, so up to here a fault can still be
    // sent. ZR_EHANDLED at the end tells the RPC server that the response has been written and
    // that it must not add one of its own.
    int rc = fill(method, context, rq, rs);
    if (rc != 0) return rc;
    const std::string body = KTUPNPMS__soapAnswer(type, method->name, rs);
    IKTHTTPServerResponse* http = context->getResponse();
    http->setStatus(200, "OK");
    http->setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    http->setHeader("Content-Length", std::to_string(body.size()).c_str());
    // Once the answer has begun, a fault can no longer be sent in its place: a failed write
    // (the client gone) ends the exchange as it stands.
    const int written = KTStream__writeAll(http, body);
    if (written != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "%s: answer not sent whole: %d\n", method->name, written);
    return ZR_EHANDLED;
}

int onBrowse(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    return runAction(context, rq, rs, &KTUPNPMSFeatureFactory::doBrowse);
}

int onSearch(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    return runAction(context, rq, rs, &KTUPNPMSFeatureFactory::doSearch);
}

int onSearchCaps(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    return rs->setString("SearchCaps", "dc:title,dc:date");
}

int onSortCaps(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    return rs->setString("SortCaps",
                         "dc:title,upnp:genre,upnp:album,upnp:originalTrackNumber,upnp:artist,"
                         "dc:date");
}

// Reads the counter that refreshAlbumsWhenDue raises; Browse and Search send the same one as
// UpdateID.
int onSystemUpdateId(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope*,
                     IKTRPCEnvelope* rs) {
    KTRef<IKTObj> server(context->getServerObject());
    auto* factory = dynamic_cast<KTUPNPMSFeatureFactory*>(server.get());
    if (!factory) return ZR_EUNSPEC;
    return rs->setString("Id", std::to_string(factory->getSystemUpdateID()).c_str());
}

int onProtocolInfo(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    rs->setString("Source", KTUPNPMS_sourceProtocolInfo);
    return rs->setString("Sink", "");
}

// Connection "0" is the single one reported, and the single one onConnectionInfo knows.
int onConnectionIds(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    return rs->setString("ConnectionIDs", "0");
}

int onConnectionInfo(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    const char* id = rq->getArgument("ConnectionID");
    // A missing id is a malformed request, while one other than "0" is well formed but names no
    // connection, so the two get different faults.
    if (!id || !*id) return KTUPNPMS_FAULT_INVALID_ARGS;
    if (strcmp(id, "0") != 0) return KTUPNPMS_FAULT_NO_CONNECTION;
    static const char* const kInfo[][2] = {{"RcsID", "-1"},
                                           {"AVTransportID", "-1"},
                                           {"ProtocolInfo", ""},
                                           {"PeerConnectionManager", ""},
                                           {"PeerConnectionID", "-1"},
                                           {"Direction", "Input"},
                                           {"Status", "OK"}};
    for (const auto& pair : kInfo) rs->setString(pair[0], pair[1]);
    return 0;
}

// The registrar's actions are answered and logged; nothing is registered.
int onRegistrar(const KTRPCMethod_s* method, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope*) {
    // Sets no arguments and returns 0. The registrar's table names this handler without
    // `answered`, so writing the response is left to the RPC server.
    zrlog__print(kTag, ZRLOG_INFO, "+++ %s +++\n", method->name);
    return 0;
}

// A list holding only its end mark, shared by the methods below. The handlers read what they need
// by name through getArgument and check it themselves.
const KTRPCArgument_s kNoArguments[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

// A Browse goes from its row through answered, onBrowse and runAction to doBrowse, and back to
// answered for the SOAP text. The row's name also names the response element, so it must be the
// action's exact name. The row of nulls ends the table.
const KTRPCMethod_s KTUPNPMS_cdsMethods[] = {
    {"GetSearchCapabilities", 0, kNoArguments, answered<onSearchCaps, KTUPNPMS_cdsType>},
    {"GetSortCapabilities", 0, kNoArguments, answered<onSortCaps, KTUPNPMS_cdsType>},
    {"GetSystemUpdateID", 0, kNoArguments, answered<onSystemUpdateId, KTUPNPMS_cdsType>},
    {"Browse", 0, kNoArguments, answered<onBrowse, KTUPNPMS_cdsType>},
    {"Search", 0, kNoArguments, answered<onSearch, KTUPNPMS_cdsType>},
    {nullptr, 0, nullptr, nullptr},
};

const KTRPCMethod_s KTUPNPMS_cmMethods[] = {
    {"GetProtocolInfo", 0, kNoArguments, answered<onProtocolInfo, KTUPNPMS_cmType>},
    {"GetCurrentConnectionIDs", 0, kNoArguments, answered<onConnectionIds, KTUPNPMS_cmType>},
    {"GetCurrentConnectionInfo", 0, kNoArguments, answered<onConnectionInfo, KTUPNPMS_cmType>},
    {nullptr, 0, nullptr, nullptr},
};

const KTRPCMethod_s KTUPNPMS_mrrMethods[] = {
    {"IsAuthorized", 0, kNoArguments, onRegistrar},
    {"RegisterDevice", 0, kNoArguments, onRegistrar},
    {"IsValidated", 0, kNoArguments, onRegistrar},
    {nullptr, 0, nullptr, nullptr},
};
