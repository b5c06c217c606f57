// The VFS diagnostics page.
#include "vfs/ktvfsdiag.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/ktdiag.h"
#include "runtime/zrcodec.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "vfs/ktmetaapi.h"

namespace {

// Renders one HTML page about a single object of a VFS and its children, and manages the page's
// registration with the diagnostics site. A request's page text is stripped to a path, decoded,
// checked and looked up; the object found fills a table, and its children fill a second one. Fixed
// markup goes out through the raw writer, while everything that comes from the VFS or the request
// goes through the escaping one. Rendering and unregistering share one mutex, which guards the
// borrowed VFS pointer: once that is cleared, a late request still gets a page, but finds no
// object.
const char kLabelCell[] = "<tr><td width=\"200\" bgcolor=\"#e9e9e9\"><b>";
const char kValueCell[] = "</b></td><td width=\"600\" bgcolor=\"#ffffff\" colspan=\"4\">";
const char kTable[] = "<table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">\n";

// Leaves the outer div, the body div and the table open, so each call needs one closeSection
// before the next section or the end of the page.
void openSection(KTDiagWebData_s* data, const char* title) {
    KTDiagWeb__raw(data, "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">");
    KTDiagWeb__text(data, title);
    KTDiagWeb__raw(data, "</div><div class=\"diag_subsectbody\">\n");
    KTDiagWeb__raw(data, kTable);
}

void closeSection(KTDiagWebData_s* data) {
    KTDiagWeb__raw(data, "</table></div></div>\n");
}

// The label constant ends inside an open cell and bold tag, which the value constant closes, so
// the two must be written in this order around the label.
void row(KTDiagWebData_s* data, const char* label, const char* value) {
    KTDiagWeb__raw(data, kLabelCell);
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, kValueCell);
    KTDiagWeb__text(data, value);
    KTDiagWeb__raw(data, "</td></tr>\n");
}

// Gives an empty string when formatting fails, so the row stays with a blank value. The division
// drops the milliseconds: 1700000000999 becomes 1700000000000.
std::string localTime(int64_t ms) {
    char buf[64];
    // Whole seconds, as the page shows them.
    if (zrtime__strftime(ms / 1000 * 1000, "%Y-%m-%d %H:%M:%S", buf, sizeof buf) < 0) return "";
    return buf;
}

std::string typeName(int type) {
    switch (type) {
        case KTVFS_TYPE_FILE:
            return "File";
        case KTVFS_TYPE_DIRECTORY:
            return "Directory";
        case KTVFS_TYPE_SUBSTREAM:
            return "Sub-Stream";
        default: {
            // Large enough for any int: 9 characters of prefix, at most 11 for the number and the
            // terminator make 21.
            char text[32];
            snprintf(text, sizeof text, "UNKNOWN: %d", type);
            return text;
        }
    }
}

std::string typeLetter(int type) {
    switch (type) {
        case KTVFS_TYPE_FILE:
            return "F";
        case KTVFS_TYPE_DIRECTORY:
            return "D";
        case KTVFS_TYPE_SUBSTREAM:
            return "S";
        default:
            return std::to_string(type);
    }
}

// The node key the other page looks objects up by: 'A' and the bytes of the Base64 id, in hex.
// Empty when the id is not Base64 (then no link is drawn).
std::string nodeKey(const char* id) {
    // The first byte holds the 'A', so 255 remain for the decoded id. Example: "AQI=" decodes to
    // 01 02, n is 2, and the three bytes 41 01 02 give "410102", with the terminator set at index
    // 6. A full buffer gives 512 digits, which hex holds with one place for the terminator.
    unsigned char bytes[256];
    bytes[0] = 'A';
    int n = zrbase64__decode(id, -1, bytes + 1, sizeof bytes - 1);
    if (n < 0) return "";
    char hex[2 * sizeof bytes + 1];
    if (zrhex__encode(bytes, (size_t)n + 1, hex, sizeof hex) < 0) return "";
    hex[2 * (n + 1)] = '\0';
    return hex;
}

// Tries to open each variant for reading and writes a row only for those that open. The references
// drop at the end of each round, so no stream outlives its row.
void variantRows(KTDiagWebData_s* data, IKTMetadataFile* file) {
    const std::pair<int, const char*> kinds[] = {
        {KTVFS_RES_TN, "Thumbnail:"}, {KTVFS_RES_PV, "Preview:"}, {KTVFS_RES_ST, "Stream:"}};
    for (const auto& [kind, label] : kinds) {
        KTRef<IKTStream> stream;
        KTRef<IKTMetadataFileStreamInfo> info;
        if (file->openMetadataFileStream(kind, KTVFS_OPEN_READ, stream.put(), nullptr, nullptr,
                                         info.put()) != 0)
            continue;
        // Stays -1 when neither a description nor a stream came back, and a negative size is shown
        // as "unknown". The description is preferred; seeking to the end of the stream is the
        // fallback.
        int64_t size = -1;
        if (info) {
            size = info->getSize();
        } else if (stream) {
            size = stream->seek(0, SEEK_END);
        }
        std::string text = size >= 0 ? std::to_string(size) : std::string("unknown");
        row(data, label, (text + " bytes").c_str());
    }
}

}  // namespace

// Both ids get the same pointer, cast to the one interface the class implements. Other ids are
// refused without a log line.
int KTVFSDiag::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
        return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
    return ZR_ENOENT;
}

const char* KTVFSDiag::getName() {
    return name_.get();
}

int KTVFSDiag::render(KTDiagWebData_s* data) {
    // Held for the whole page so that the VFS cannot unregister (and go) under it.
    ZRMutexLock lock(mutex_);
    IKTDiag* d = data->diag;
    d->beginPage(data, name_.get());

    // With the page name "VFS", "vfs/Music/a%20b?x=1" becomes "/Music/a%20b", and "VFS" alone
    // becomes "/". The text stays URL-encoded here, because the child links are built from it
    // later.
    std::string sub = data->page ? data->page : "";
    size_t nameLen = strlen(name_.get());
    // The site matches page names in any case.
    if (strncasecmp(sub.c_str(), name_.get(), nameLen) == 0) sub.erase(0, nameLen);
    if (size_t q = sub.find('?'); q != std::string::npos) sub.erase(q);
    if (sub.empty()) sub = "/";

    openSection(data, sub.c_str());
    row(data, "VFS Type:", vfs_ ? vfs_->getVFSType() : "");

    char path[4096];
    int decoded = KTURL__decodePath(sub.c_str(), path, sizeof path);
    KTRef<IKTMetadataFile> object;
    char found[384] = {0};
    // Starts as not found, so a lookup skipped by the checks below ends in the same error row as
    // one that fails.
    int rc = ZR_ENOENT;
    // A path that does not decode whole (malformed escape, cut, or an embedded zero byte) names
    // nothing; nor does one through a name no request may use. The page only looks at what the
    // VFS has recorded, beneath its folder: looking records nothing.
    if (vfs_ && decoded >= 0 && (size_t)decoded == strlen(path) && KTMetaApiRPC__isValidPath(path))
        rc = vfs_->getFileByPath(nullptr, path, KTVFS_LOOKUP_EXISTING, nullptr, object.put(), found,
                                 sizeof found);
    if (rc != 0 || !object) {
        KTDiagWeb__raw(data, "<tr><td colspan=\"4\" bgcolor=\"#e90909\"><b>");
        KTDiagWeb__text(data, "No Such File: ");
        // The path buffer is only shown when decoding succeeded; otherwise the request's own
        // encoded text is.
        KTDiagWeb__text(data, decoded >= 0 ? path : sub.c_str());
        KTDiagWeb__raw(data, "</b></td></tr>\n");
        closeSection(data);
        return d->endPage(data);
    }

    const char* id = object->getID();
    KTDiagWeb__raw(data, kLabelCell);
    KTDiagWeb__text(data, "File Name:");
    KTDiagWeb__raw(data, kValueCell);
    KTDiagWeb__text(data, found);
    KTDiagWeb__raw(data, " <font size=\"-1\">");
    // Empty without a link prefix or when the id is not Base64; the id is then plain text. The
    // closing tag below tests the same key, so the anchor is opened and closed together.
    std::string key = linkPrefix_.get() ? nodeKey(id ? id : "") : "";
    if (!key.empty()) {
        std::string href = std::string(d->getURLBase(data)) + linkPrefix_.get() + "?nkey=" + key;
        KTDiagWeb__raw(data, "<a href=\"");
        KTDiagWeb__text(data, href.c_str());
        KTDiagWeb__raw(data, "\">");
    }
    KTDiagWeb__text(data, (std::string("[") + (id ? id : "") + "]").c_str());
    if (!key.empty()) KTDiagWeb__raw(data, "</a>");
    KTDiagWeb__raw(data, "</font></td></tr>\n");

    row(data, "File Type:", typeName(object->getFileType()).c_str());
    row(data, "File Size:", std::to_string((long long)object->getFileSize()).c_str());
    variantRows(data, object.get());
    row(data, "Mime Type:", object->getMimeType());
    row(data, "Creation Time:", localTime(object->getCreationTime()).c_str());
    row(data, "Modified Time:", localTime(object->getModifiedTime()).c_str());

    KTRef<IKTIter> children;
    bool opened = false;
    if (object->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1) == 0 && children) {
        // Built from the encoded request path, not the decoded one, so special characters in
        // parent names remain valid in the links. The slash is added only when missing: "/" stays,
        // "/Music" becomes "/Music/".
        std::string base = std::string(d->getURLBase(data)) + name_.get() + sub;
        if (base.back() != '/') base += '/';
        for (;;) {
            // Tag and value are set afresh each round because getNext receives their addresses.
            // The KTRef takes over the returned reference and releases it on every way out of the
            // round, including the continues.
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* value = nullptr;
            if (children->getNext(&tag, &value) != 0) break;
            KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(value));
            if (!child) continue;
            // The second section opens only at the first child, after the object's own table is
            // closed. Without children that table is still open, so the single closeSection after
            // the loop fits both cases.
            if (!opened) {
                closeSection(data);
                openSection(data, "Children:");
                opened = true;
            }
            const char* name = child->getName() ? child->getName() : "";
            // A name that no request may use gets no row, since its link could not be followed.
            if (!KTMetaApiRPC__isValidName(name)) continue;
            int type = child->getFileType();
            // The first call only measures. The string gets one byte more for the terminator,
            // which the resize then removes: a need of 7 allocates 8 and keeps 7.
            int need = KTURL__encodePath(name, nullptr, 0, KTURL_COMPONENT);
            std::string encoded((size_t)need + 1, '\0');
            KTURL__encodePath(name, encoded.data(), encoded.size(), KTURL_COMPONENT);
            encoded.resize((size_t)need);
            // Directory links end in a slash, file links do not.
            std::string href = base + encoded + (type == KTVFS_TYPE_DIRECTORY ? "/" : "");
            KTDiagWeb__raw(data, "<tr><td width=\"400\" bgcolor=\"#ffffff\">");
            KTDiagWeb__text(data, typeLetter(type).c_str());
            KTDiagWeb__raw(data, " <a href=\"");
            KTDiagWeb__text(data, href.c_str());
            KTDiagWeb__raw(data, "\">");
            KTDiagWeb__text(data, name);
            KTDiagWeb__raw(data, "</a></td><td width=\"150\" align=\"right\" bgcolor=\"#ffffff\">");
            KTDiagWeb__text(data, std::to_string((long long)child->getFileSize()).c_str());
            KTDiagWeb__raw(data,
                           "</td><td width=\"250\" align=\"right\" colspan=\"2\" "
                           "bgcolor=\"#ffffff\">");
            KTDiagWeb__text(data, localTime(child->getModifiedTime()).c_str());
            KTDiagWeb__raw(data, "</td></tr>\n");
        }
    }
    closeSection(data);
    return d->endPage(data);
}

// Takes the mutex, so it waits for a render in progress, and clears the flag under it, so only one
// call goes on to the site.
int KTVFSDiag::unregister() {
    bool wasRegistered;
    {
        ZRMutexLock lock(mutex_);
        wasRegistered = registered_;
        registered_ = false;
        vfs_ = nullptr;
    }
    // Done after the mutex is released. A render that starts in between finds no VFS and ends with
    // the "No Such File" row.
    if (wasRegistered) KTDiag__unregisterWebUI(this);
    return 0;
}

KTVFSDiag::~KTVFSDiag() {
    // The site references a registered page, so the last reference only goes once it is out.
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTVFSDiag__new(KTVFSDiag** out, IKTVFS* vfs, const char* name, const char* linkPrefix) {
    if (!out || !vfs) return ZR_EINVAL;
    KTRef<KTVFSDiag> page(new KTVFSDiag());
    // The VFS, mutex and texts are all in place before registration, because the site may render
    // the page as soon as it knows it.
    page->vfs_ = vfs;
    if (zrmutex__new(&page->mutex_) != 0 || page->name_.set(name ? name : "VFS") != 0 ||
        page->linkPrefix_.set(linkPrefix) != 0)
        return ZR_ENOMEM;
    int rc = KTDiag__registerWebUI(page.get());
    if (rc != 0) {
        zrlog__print("VFS", ZRLOG_WARNING, "Diagnostics page [%s] not registered: %d\n",
                     page->name_.get(), rc);
        // The local reference is dropped on return, which discards the page, and the caller's out
        // is left untouched.
        return rc;
    }
    page->registered_ = true;
    *out = page.release();
    return 0;
}
