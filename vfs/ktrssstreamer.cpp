// The RSS feed of a folder.
#include "vfs/ktrssstreamer.h"

#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrwin32.h"
#include "runtime/zrxml.h"

namespace {

// Length of the valid UTF-8 sequence at p (1-4), or 0 when it is not one.
int utf8Length(const unsigned char* p) {
    if (p[0] < 0x80) return 1;
    // The lead byte gives the length: 0xE2 masked with 0xF0 is 0xE0, so three bytes are expected.
    // A stray continuation byte such as 0x82 matches no pattern and leaves n at 0.
    int n = (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 could only spell ASCII in two bytes, and 0xF5 to 0xF7 would lie
    // above U+10FFFF, so the first byte alone is enough to refuse them.
    if (n == 0 || (n == 2 && p[0] < 0xC2) || (n == 4 && p[0] > 0xF4)) return 0;
    // The text's closing zero fails this test too, so a sequence cut off at the end stops here and
    // no byte past the terminator is read.
    for (int i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (n == 3 && p[0] == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (n == 3 && p[0] == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    // F0 followed by less than 90 is an overlong form of a character below U+10000; F4 followed by
    // 90 or more lies above U+10FFFF.
    if (n == 4 && ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] >= 0x90))) return 0;
    return n;
}

// Escaped text for XML, with bytes that are not valid UTF-8 as U+FFFD.
std::string xmlText(const char* text) {
    std::string valid;
    if (text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        while (*p) {
            const int n = utf8Length(p);
            // A bad sequence costs one byte only, so valid text right after it is kept: the bytes
            // E2 82 41 give two replacement characters and then "A".
            if (n == 0) {
                valid += "\xEF\xBF\xBD";
                ++p;
            } else {
                valid.append(reinterpret_cast<const char*>(p), size_t(n));
                p += n;
            }
        }
    }
    std::string out;
    zrxml__escapeTo(
        valid.c_str(),
        [](void* context, const char* bytes, size_t length) {
            static_cast<std::string*>(context)->append(bytes, length);
            return 0;
        },
        &out);
    return out;
}

std::string encodePath(const char* text, int flags) {
    if (!text) return "";
    // The first call has no buffer and only measures. The second fills a string with one byte more
    // for the terminator, which the resize cuts off again: for n = 5 the string is made 6 long and
    // ends as 5.
    const int n = KTURL__encodePath(text, nullptr, 0, flags);
    std::string out(size_t(n) + 1, '\0');
    KTURL__encodePath(text, out.data(), out.size(), flags);
    out.resize(size_t(n));
    return out;
}

// An object id as it goes into a link: ids of this system are plain; any other byte is encoded.
std::string linkId(const char* id) {
    return encodePath(id, KTURL_COMPONENT);
}

// The same id of a variant as the file server finds it ("XXJPV-" + id), or null.
KTRef<IKTMetadataFile> variantObject(IKTVFS* vfs, const char* prefix, IKTMetadataFile* object) {
    KTRef<IKTMetadataFile> found;
    const std::string id = std::string(prefix) + (object->getID() ? object->getID() : "");
    // A failed lookup becomes null and not an error, so a file without this variant still gets its
    // item and the caller leaves the variant's link out.
    if (vfs->getFileByID(nullptr, id.c_str(), 0, found.put()) < 0) found.reset();
    return found;
}

}  // namespace

int KTRSSStreamer__new(KTRSSStreamer** out, IKTStream* output, IKTHTTPServerRequest* request,
                       IKTHTTPServerClient* client, IKTHTTPServerResponse* response,
                       const char* prefix) {
    if (!out || !output || !request) return ZR_EINVAL;
    auto* s = new KTRSSStreamer();
    s->output_ = KTRef<IKTStream>::retain(output);
    s->request_ = KTRef<IKTHTTPServerRequest>::retain(request);
    s->client_ = KTRef<IKTHTTPServerClient>::retain(client);
    s->response_ = KTRef<IKTHTTPServerResponse>::retain(response);
    const char* host = request->getHeader("X-WVOrigHost");
    const char* url = request->getHeader("X-WVOrigURL");
    // One of the two headers alone is not used. With neither the pair nor a prefix the base stays
    // empty, and links then begin with the file id.
    s->baseURL_ = host && url ? std::string("http://") + host + url : (prefix ? prefix : "");
    // Links are the base followed by a file id: a prefix without its closing "/" would run the
    // two together ("/svc/xpl/<id>/files<file id>").
    if (!(host && url) && !s->baseURL_.empty() && s->baseURL_.back() != '/') s->baseURL_ += '/';
    *out = s;
    return 0;
}

int KTRSSStreamer::write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // The output may take less than it is offered: if it takes 60 of 100 bytes, the next turn
        // offers the remaining 40 from offset 60.
        const int n = output_->write(text.data() + done, int(text.size() - done));
        if (n < 0) return n;
        // An output that takes nothing would leave done unchanged and the loop endless, so this
        // counts as an error.
        if (n == 0) return ZR_EIO;
        done += size_t(n);
    }
    return int(done);
}

int KTRSSStreamer::begin(const char* title, IKTVFS*, IKTMetadataFile*) {
    // Set before the first write, because a header has to be in place before the body starts.
    if (response_) response_->setHeader("Content-Type", "application/rss+xml; charset=utf-8");
    const std::string t = xmlText(title);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<channel><title>" +
        t + "</title><link>" + xmlText(baseURL_.c_str()) + "</link>\n" +
        "<description>My Quillbox Feed: " + t + "</description>\n" + "  <generator>" +
        KTRSS_MAKER_URL + "</generator>\n";
    return write(text);
}

int KTRSSStreamer::addFile(IKTVFS* vfs, IKTMetadataFile* object) {
    if (!object) return ZR_EINVAL;
    const char* mime = object->getMimeType();
    if (!mime || !*mime) mime = zrmime__typeForPath(object->getName());
    KTRef<IKTMetadataFile> preview;
    if (vfs && mime && strncmp(mime, "image", 5) == 0)
        preview = variantObject(vfs, KTVFS_PREFIX_PV, object);
    const std::string name = xmlText(object->getName());
    // Encoded from the raw name and not from the escaped one: entities or replacement characters
    // in the path would make it a different name.
    const std::string encoded = encodePath(object->getName(), 0);
    const std::string base = baseURL_;
    const std::string link = base + linkId(object->getID()) + "/" + encoded;
    const std::string previewURL =
        preview ? base + linkId(preview->getID()) + "/pv_" + encoded : std::string();
    const std::string maker =
        std::string("Direct from my <a href=\"") + KTRSS_MAKER_URL + "\">Quillbox</a>";
    // The description is HTML carried as XML text. It is built here with real tags and escaped
    // once as a whole below, so a reader that unescapes the element gets the markup back.
    std::string html = maker + "<br/>";
    if (preview) html += "<a href=\"" + link + "\"><img src=\"" + previewURL + "\"/></a>";
    // The guid is built from the base and the id alone, so a new name under the same id changes
    // the link but not the guid.
    std::string text = "<item><title>" + name + "</title>\n  <link>" + xmlText(link.c_str()) +
                       "</link>\n  <description>" + xmlText(html.c_str()) + "</description>" +
                       "<guid isPermaLink=\"true\">" +
                       xmlText((base + linkId(object->getID())).c_str()) + "</guid>\n";
    // An image with a preview offers the preview as its media content, with the preview's own
    // type; the item's link still leads to the file itself.
    if (preview) {
        const char* type = preview->getMimeType();
        text += "  <media:content url=\"" + xmlText(previewURL.c_str()) + "\" type=\"" +
                xmlText(type && *type ? type : "image/jpeg") + "\"/>\n";
    } else {
        text += "  <media:content url=\"" + xmlText(link.c_str()) + "\" type=\"" +
                xmlText(mime && *mime ? mime : "image/jpeg") + "\"/>\n";
    }
    text += "  <media:title>" + name + "</media:title>\n  <media:description type=\"html\">" +
            xmlText(maker.c_str()) + "</media:description>";
    if (vfs) {
        // Looked up for every type of file, whereas the preview above is tried for images only.
        KTRef<IKTMetadataFile> thumbnail = variantObject(vfs, KTVFS_PREFIX_TN, object);
        if (thumbnail)
            text += "\n  <media:thumbnail url=\"" +
                    xmlText((base + linkId(thumbnail->getID()) + "/tn_" + encoded).c_str()) +
                    "\"/>";
    }
    text += "</item>\n";
    return write(text);
}

int KTRSSStreamer::end(IKTVFS*, IKTMetadataFile*) {
    // The sync runs even after a failed write, and the write's result is kept across it so that
    // the caller still learns of the failure.
    int rc = write("</channel></rss>\n");
    output_->sync();
    return rc;
}
