// Camera raw files: the embedded preview through dcraw, camera data through TIFF.
#include "media/ktfmtraw.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "core/ktfilestream.h"
#include "core/ktstream.h"
#include "media/ktfmtimpl_exif.h"
#include "media/ktmediaprog.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Gets a raw photo's items from two independent sources, both working from the file name. The
// factory picks files by extension and needs the external program; the table entry it matches also
// decides whether the second source is used. One parseSlice call runs the program and wraps its
// output as a typed memory stream, then, for the flagged formats, runs a nested TIFF parser and
// passes its items to the same sink. Later calls do nothing.
const char kTag[] = "RAW";

// Extensions have no dot and match in any letter case: "a.CR2" gets a preview and TIFF items,
// "a.raf" a preview only.
const struct {
    const char* extension;
    bool tiff;  // TIFF-based: camera data through the TIFF implementation
} kRawExtensions[] = {{"cr2", true}, {"nef", true}, {"pef", true}, {"raf", false}};

class KTFmtImplRaw : public KTFmtImplBase {
  public:
    KTFmtImplRaw(IKTFormatImplSink* sink, bool tiff, std::string dcraw)
        : KTFmtImplBase(sink), tiff_(tiff), dcraw_(std::move(dcraw)) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    void reportPreview(const char* path);
    int reportTiffItems(const char* path);
    void forward(const char* key, unsigned kttype, void* value);

    // Copied from the matching table row when the factory creates the object.
    bool tiff_;
    std::string dcraw_;
    bool ran_ = false;
};

void KTFmtImplRaw::reportPreview(const char* path) {
    zrlog__print(kTag, ZRLOG_VERBOSE, "--- USING DCRAW: \"%s\" \"%s\"\n", dcraw_.c_str(), path);
    // With dcraw, -e extracts the embedded thumbnail and -c writes it to standard output instead
    // of a file beside the photo. The list must end with a null.
    const char* argv[] = {dcraw_.c_str(), "-v", "-c", "-e", path, nullptr};
    KTMediaProgOutput output;
    // Bytes of a run cut off at a bound are no whole picture.
    if (KTMediaProg__run(kTag, argv, KTMediaProg__settings(), &output) != 0 || output.bytes.empty())
        return;
    // The picture is copied into a stream with its own growable buffer, because output is
    // destroyed on return while the sink is given a stream.
    KTMemStream* memory = nullptr;
    if (KTMemStream__new(&memory, nullptr, 65536,
                         KTMEMSTREAM_READ | KTMEMSTREAM_WRITE | KTMEMSTREAM_OWNBUFFER |
                             KTMEMSTREAM_GROWABLE | KTMEMSTREAM_ALLOCATE) != 0)
        return;
    KTRef<IKTStream> bytes(memory);
    KTRef<IKTStream> typed;
    // A short write drops the preview rather than reporting a cut picture. The seek must follow
    // the write, or a reader would start at the end of the data. The MIME type is assigned here,
    // not detected from the bytes.
    if (bytes->write(output.bytes.data(), int(output.bytes.size())) != int(output.bytes.size()) ||
        bytes->seek(0, KTSTREAM_SEEK_SET) != 0 ||
        KTStreamWithMimeType__new(bytes.get(), "image/jpeg", typed.put()) != 0)
        return;
    zrlog__print(kTag, ZRLOG_VERBOSE, "RAW Embedded Thumbnail: '%s' --> '%s' ('image/jpeg'?)\n",
                 KTFMT_ITEM_THUMBNAIL, path);
    sink_->notifyItemFound(KTFMT_ITEM_THUMBNAIL, KTTYPE_IID_IKTSTREAM, typed.get());
}

// Passes one TIFF item to this object's sink with key, type and value unchanged. The branches by
// type only choose the log text; a null value is the one case dropped.
void KTFmtImplRaw::forward(const char* key, unsigned kttype, void* value) {
    if (!value) {
        zrlog__print(kTag, ZRLOG_WARNING, "  WEIRD: No value for key '%s'\n", key);
        return;
    }
    if (kttype == KTTYPE_STRING) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RAW (VIA TIFF_PARSER) String: '%s' --> '%s'\n", key,
                     static_cast<const char*>(value));
    } else if (!KTTYPE__isObject(kttype)) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RAW (VIA TIFF_PARSER) UNKNOWN(%d): '%s' --> '?' (%p)\n",
                     int(kttype), key, value);
    } else {
        // Queried for the log alone; the sink receives the original object even when it has no
        // MIME type.
        KTRef<IKTObjWithMimeType> typed;
        typed.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTOBJWITHMIMETYPE);
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RAW (VIA TIFF_PARSER) Embedded Stream: '%s' --> '%s'\n",
                     key, typed ? typed->getMimeType() : "?");
    }
    sink_->notifyItemFound(key, kttype, value);
}

// Only a failed open returns an error. If the nested parser cannot be created, the file is closed
// and the result is still 0, with no items forwarded.
int KTFmtImplRaw::reportTiffItems(const char* path) {
    zrlog__print(kTag, ZRLOG_VERBOSE, "--- ALSO USING TIFF_PARSER: \"%s\"\n", path);
    KTRef<IKTStream> file;
    if (KTFile__openStream(file.put(), path, 0, KTSTREAM_O_READ) != 0) return ZR_ENOENT;
    KTRef<IKTFormatParser> tiff;
    if (KTFmtParser__createWithImpl(file.get(), KTFmtImplFactTiff__get(), tiff.put()) == 0) {
        tiff->parseAll();
        KTRef<IKTMap> items;
        tiff->getResults(items.put());
        // Runs after parseAll, when the results are collected, and before the parser and file are
        // closed.
        KTMap__forEach(items.get(), [&](const char* key, unsigned kttype, void* value) {
            forward(key, kttype, value);
        });
        tiff->releaseSource();
        tiff->close();
    }
    file->close();
    return 0;
}

int KTFmtImplRaw::parseSlice(KTFormatImplInfo_t* ctx) {
    // A missing file name ends the parse without setting ran_.
    if (ran_ || !ctx->fileName) return KTFMT_DONE;
    ran_ = true;
    reportPreview(ctx->fileName);
    // The preview is independent of the camera data: a file TIFF cannot open still keeps it.
    if (tiff_ && reportTiffItems(ctx->fileName) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Cannot open '%s' for its camera data\n", ctx->fileName);
    return KTFMT_DONE;
}

class KTFmtImplFactRaw : public IKTFormatImplFact {
  public:
    const char* name() override { return "RAW"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        std::string dcraw;
        if (KTMediaProg__locate("dcraw.exe", &dcraw) != 0) return ZR_EINVAL;
        // Only the text after the last dot is compared, so "IMG.1.NEF" counts as nef; a name
        // without a dot is refused.
        const char* dot = ctx->fileName ? std::strrchr(ctx->fileName, '.') : nullptr;
        if (!dot) return ZR_EINVAL;
        for (const auto& raw : kRawExtensions) {
            if (strcasecmp(dot + 1, raw.extension) != 0) continue;
            *out = new KTFmtImplRaw(ctx->sink, raw.tiff, dcraw);
            return 0;
        }
        return ZR_EINVAL;
    }
};

}  // namespace

IKTFormatImplFact* KTFmtImplFactRaw__get() {
    // Built on the first call and shared by later ones; C++ makes this initialisation happen once
    // even with concurrent callers.
    static KTFmtImplFactRaw factory;
    return &factory;
}
