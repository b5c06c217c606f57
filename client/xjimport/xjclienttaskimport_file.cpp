// Sending one local file to a device: create, send (with the older firmware's media help), and
// remove again when the send fails.
#include "client/xjimport/xjclienttaskimport_file.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjclienttask.h"
#include "core/ktfault.h"
#include "core/ktfilestream.h"
#include "core/kthttpconnpoolifc.h"
#include "core/ktproperties_posix.h"
#include "core/ktrpcgeneric.h"
#include "core/ktsystemactivitymonitor.h"
#include "media/ktfmtparser.h"
#include "media/ktimg.h"
#include "media/kttranscode_ffmpeg_win32.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Copies one local file to a device in two stages: a create stage that opens the file, reads its
// metadata and makes an entry on the device, and a send stage that uploads the content with any
// pictures or reduced versions made from it. The stages share an XJImportCreated, which carries
// the open stream, the metadata and the new file id; an empty one means there is nothing to send.
// JSON-style settings play no part here: the request holds the flags, credential, progress words
// and cancel check for both stages. Each upload ends in one streaming routine, and a failed send
// removes the entry made for it.
const char kTag[] = "IMPORT";
// With none of these bits set in the request there is no filter by media type, and files of other
// types are sent as they are. With at least one set, a file whose type is known must match a set
// bit.
constexpr unsigned kMediaBits = XJTASK_FLAG_AUDIO | XJTASK_FLAG_IMAGE | XJTASK_FLAG_VIDEO;
constexpr int kMaxArguments = 64;
constexpr size_t kBlock = 128 * 1024;
constexpr int kResponseWaitMs = 120000;
constexpr int kPreviewSize = 1024;
constexpr int kThumbnailSize = 160;
constexpr int kStreamSize = 480;
constexpr int kJPEGQuality = 80;

const char* orEmpty(const char* text) {
    return text ? text : "";
}

bool startsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The progress word belongs to the caller and may be absent, as may the cancel check below; a
// request without them runs unreported and uncancelled.
void setProgress(XJImportFileRequest* r, int state) {
    if (r->progressState) r->progressState->store(state);
}

bool canceled(XJImportFileRequest* r) {
    return r->canceled && r->canceled();
}

bool olderFirmware(XJImportFileRequest* r) {
    return (r->flags & XJIMPORT_FLAG_OLDFIRMWARE) != 0;
}

// Name and value texts of one call, at most 64 in all.
class Args {
  public:
    // Answers false and changes nothing once 64 pairs are held, so a caller that must know of a
    // dropped argument has to look at the result. Names and values are pushed together, because
    // the other methods pair them by index.
    bool add(const char* name, const std::string& value) {
        if (names_.size() >= kMaxArguments) return false;
        names_.emplace_back(name);
        values_.push_back(value);
        return true;
    }
    size_t size() const { return names_.size(); }
    // Replaces the value of a name that is already there and keeps its position; a name that was
    // not added before is ignored, not appended.
    void set(const char* name, const std::string& value) {
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) values_[i] = value;
    }
    void truncate(size_t n) {
        names_.resize(n);
        values_.resize(n);
    }
    // Lays the texts out as name, value, name, value and a closing null, which marks the end of
    // the list for the call. The pointers point into this object's own strings, so it must stay
    // unchanged until the call returns.
    int call(KTRPCGeneric* rpc, const char* method) const {
        std::vector<const char*> pairs;
        for (size_t i = 0; i < names_.size(); ++i) {
            pairs.push_back(names_[i].c_str());
            pairs.push_back(values_[i].c_str());
        }
        pairs.push_back(nullptr);
        return rpc->invoke(method, 0, nullptr, pairs.data());
    }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
};

// The negated fault code of a failed call, or the local error.
int refusal(KTRPCGeneric* rpc, int rc) {
    const int fault = rpc->getErrorCode();
    return fault < 0 ? rc : -fault;
}

// The same, logged with the RPC error lines.
int failure(KTRPCGeneric* rpc, int rc) {
    const int fault = rpc->getErrorCode();
    if (fault < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, zrstrerror(rc));
        return rc;
    }
    KTRef<IKTMap> result(rpc->getResultMap());
    const char* text = result ? result->getString("errorDescription") : nullptr;
    zrlog__print(kTag, ZRLOG_ERROR, "   RPC Error Code: %d '%s'\n", fault, text ? text : "");
    return -fault;
}

// The "fileid" of the answer's file; empty without one, or when the device answered an id that
// would be other parts of the files URL it goes into (logged).
std::string fileIdOf(KTRPCGeneric* rpc) {
    KTRef<IKTMap> file(rpc->getArgmentMap("file"));
    const char* id = file ? file->getString("fileid") : nullptr;
    if (id && !KTVFSRPC__isSafeId(id)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refused a file id that is not one part of a path\n");
        return "";
    }
    return id ? id : "";
}

// A URL given in the request wins over the one the services know for the device. An empty or
// unparsable text gives an empty reference, which the creating, path and sending routines turn
// into ZR_EACCES.
KTRef<KTURL> apiURL(XJImportFileRequest* r) {
    std::string text =
        r->apiUrl && *r->apiUrl ? r->apiUrl : r->services->getAPIURL(r->deviceId, r->serviceId);
    KTRef<KTURL> url;
    if (text.empty() || KTURL__newFromString(url.put(), text.c_str()) != 0) return {};
    return url;
}

// Through the pool the PUTs use, so that the calls ride the connection they keep open.
KTRef<KTRPCGeneric> client(XJImportFileRequest* r) {
    KTRef<KTURL> url = apiURL(r);
    if (!url) return {};
    KTRef<IKTHTTPConnPool> pool = KTRef<IKTHTTPConnPool>::retain(r->pool);
    if (!pool) KTHTTPConnPool__getInstance(pool.put());
    return KTRef<KTRPCGeneric>(new KTRPCGeneric(url.get(), 0, nullptr, pool.get(), 0));
}

void reportActivity() {
    // Made at the first report and kept for the life of the process. Initialization of a local
    // static is thread-safe in C++, so two threads that report first at the same time still share
    // one object. If it cannot be made, reports are skipped.
    static IKTSystemActivity* activity = [] {
        IKTSystemActivity* a = nullptr;
        KTGenericSystemActivity__new("xjimport", &a);
        return a;
    }();
    if (activity) KTSystemActivityMonitor__notifyDiskIO(activity);
}

// True for dotted-decimal text only; a host name, an IPv6 literal or null gives false. The upload
// uses it to decide how the credential travels.
bool isNumericIPv4(const char* host) {
    in_addr a{};
    return host && inet_pton(AF_INET, host, &a) == 1;
}

// The result is used as one element of a path, so it must not be empty or step to another folder:
// a name that cannot be sanitized, or that ends up empty, "." or "..", becomes "_". The buffer
// allows four output bytes for each input byte, and some spare.
std::string safeName(const char* name) {
    std::vector<char> out(strlen(name) * 4 + 8);
    if (zrpath__sanitizeName(name, out.data(), out.size()) < 0) return "_";
    std::string s(out.data());
    return s.empty() || s == "." || s == ".." ? "_" : s;
}

// The stream's length (it is rewound to where it was); -1 when it cannot tell.
int64_t streamSize(IKTStream* stream) {
    const int64_t here = stream->seek(0, KTSTREAM_SEEK_CUR);
    if (here < 0) return -1;
    const int64_t end = stream->seek(0, KTSTREAM_SEEK_END);
    if (stream->seek(here, KTSTREAM_SEEK_SET) != here) return -1;
    return end < 0 ? -1 : end - here;
}

std::string metaText(IKTMap* meta, const char* key) {
    const char* v = meta ? meta->getString(key) : nullptr;
    return v ? v : "";
}

// The whole text must be a decimal number: "1700" gives 1700, while "1700x", an empty text and a
// missing key give 0. Callers for whom a real 0 matters must check separately that the key is
// there.
int64_t metaNumber(IKTMap* meta, const char* key) {
    const char* v = meta ? meta->getString(key) : nullptr;
    if (!v || !*v) return 0;
    char* end = nullptr;
    long long n = strtoll(v, &end, 10);
    return end && *end == '\0' ? n : 0;
}

// The older firmware's folder for a file of `mime` with `meta`.
std::string datedFolder(const char* mime, IKTMap* meta) {
    if (startsWith(mime, "audio/")) {
        std::string artist = metaText(meta, "albumArtist");
        if (artist.empty()) artist = metaText(meta, "artist");
        std::string path = "Music/";
        if (!artist.empty()) path += safeName(artist.c_str()) + "/";
        std::string album = metaText(meta, "album");
        if (!album.empty()) path += safeName(album.c_str()) + "/";
        return path.substr(0, path.size() - 1);
    }
    std::string path = startsWith(mime, "video/")   ? "Videos/"
                       : startsWith(mime, "image/") ? "Photos/"
                                                    : "Documents/";
    int64_t ms = 0;
    // The first positive time wins, from the moment of capture down to the file's modification,
    // with the present time as the last resort. Times are milliseconds and the month is taken in
    // UTC: 1700000000000 on a picture gives "Photos/2023/11" whatever the local time zone.
    for (const char* key : {"EXIF-DateTimeOriginal", "origtime", "ctime", "mtime"}) {
        ms = metaNumber(meta, key);
        if (ms > 0) break;
    }
    if (ms <= 0) ms = zrtime__getTimeMs();
    const time_t secs = time_t(ms / 1000);
    struct tm t {};
    gmtime_r(&secs, &t);
    char dated[32];
    snprintf(dated, sizeof dated, "%04d/%02d/", t.tm_year + 1900, t.tm_mon + 1);
    path += dated;
    return path.substr(0, path.size() - 1);
}

// Flag 0x10000 for firmware older than 3.2 (logged as the cache's version is read).
void checkFirmware(XJImportFileRequest* r) {
    const std::string version = r->services->getServiceVersion(r->deviceId, r->serviceId);
    if (version.empty()) return;
    unsigned v[4] = {0, 0, 0, 0};
    if (KTVersion__parse(version.c_str(), v) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Invalid version string '%s'\n", version.c_str());
        v[0] = v[1] = v[2] = v[3] = 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n",
                 version.c_str(), v[0], v[1], v[2], v[3]);
    if (v[0] < 3) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
        r->flags |= XJIMPORT_FLAG_OLDFIRMWARE;
    } else if (v[0] == 3 && v[1] < 2) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older 3.x firmware!\n");
        r->flags |= XJIMPORT_FLAG_OLDFIRMWARE;
    }
}

// A JPEG of `image` at the quality the device expects, in a temporary file deleted at close.
int encodeToTemp(KTImg* image, KTRef<IKTStream>* out) {
    KTRef<IKTStream> temp;
    int rc = KTStreamWin32Temp__new(temp.put(), KTSTREAM_O_READ | KTSTREAM_O_WRITE, nullptr, 0);
    if (rc != 0) return rc;
    rc = KTImg__encodeJPEG(image, temp.get(), kJPEGQuality);
    if (rc == 0 && temp->seek(0, KTSTREAM_SEEK_SET) != 0) rc = ZR_EIO;
    if (rc != 0) {
        temp->close();
        return rc;
    }
    *out = temp;
    return 0;
}

// Encodes `image` and sends it as `part` (null: the content) of the file.
int sendEncoded(XJImportFileRequest* r, const char* label, const char* fileId, const char* part,
                KTImg* image) {
    setProgress(r, XJTASK_PROGRESS_TRANSCODING);
    KTRef<IKTStream> jpeg;
    int rc = encodeToTemp(image, &jpeg);
    if (rc != 0) return rc;
    setProgress(r, XJTASK_PROGRESS_SENDING_TRANSCODE);
    rc = XJClientImportTask__sendStream(r, label, fileId, part, jpeg.get());
    jpeg->close();
    return rc;
}

int sendOriginal(XJImportFileRequest* r, const char* path, const char* fileId, IKTStream* stream) {
    setProgress(r, XJTASK_PROGRESS_SENDING_ORIGINAL);
    // The format parser, the image decoder or the transcoder may have moved the stream, and the
    // upload sends only what lies after the current position.
    if (stream->seek(0, KTSTREAM_SEEK_SET) != 0) return ZR_EIO;
    return XJClientImportTask__sendStream(r, path, fileId, nullptr, stream);
}

// A preview of at most 1024 pixels and a 160-pixel thumbnail of the picture in `picture`.
int sendPreviewAndThumbnail(XJImportFileRequest* r, const char* path, const char* fileId,
                            IKTStream* picture, bool crop) {
    setProgress(r, XJTASK_PROGRESS_TRANSCODING);
    KTRef<KTImg> decoded;
    int rc = KTImg__decode(decoded.put(), picture, kPreviewSize, kPreviewSize, 0);
    if (rc != 0) return rc;
    rc = sendEncoded(r, path, fileId, "pv", decoded.get());
    if (rc != 0) return rc;
    KTRef<KTImg> thumb;
    rc = KTImg__scale(thumb.put(), decoded.get(), kThumbnailSize, kThumbnailSize,
                      crop ? unsigned(KTIMG_FLAG_CROP) : 0u);
    if (rc != 0) return rc;
    return sendEncoded(r, path, fileId, "tn", thumb.get());
}

// What the video transcoder makes of the file at `path` (a JPEG frame or an MP4 of `size`
// pixels, quality "medium"), sent as `part` (null: the content) of the file.
int sendTranscoded(XJImportFileRequest* r, const char* path, const char* fileId, const char* part,
                   IKTStream* source, const char* mime, int size) {
    setProgress(r, XJTASK_PROGRESS_TRANSCODING);
    KTXCodeFFMPEGParams params;
    params.dstMimeType = mime;
    params.width = params.height = size;
    params.quality = "medium";
    params.sourcePath = path;
    KTRef<IKTTranscode> transcoder;
    int rc = KTXCodeFFMPEGWin32__create(transcoder.put(), params, source);
    if (rc != 0) return rc;
    KTRef<IKTStream> temp;
    rc = KTStreamWin32Temp__new(temp.put(), KTSTREAM_O_READ | KTSTREAM_O_WRITE, nullptr, 0);
    if (rc == 0) rc = transcoder->prepare();
    XJIXCodeEvtSink sink(r);
    if (rc == 0) rc = transcoder->run(&sink, temp.get());
    transcoder->close();
    if (rc == 0 && temp->seek(0, KTSTREAM_SEEK_SET) != 0) rc = ZR_EIO;
    if (rc == 0) {
        setProgress(r, XJTASK_PROGRESS_SENDING_TRANSCODE);
        rc = XJClientImportTask__sendStream(r, path, fileId, part, temp.get());
    }
    // The stream is missing when creating the temporary file was the step that failed.
    if (temp) temp->close();
    return rc;
}

}  // namespace

// Keeps a bare pointer, so the request must outlive the sink.
XJIXCodeEvtSink::XJIXCodeEvtSink(XJImportFileRequest* request) : request_(request) {}

int XJIXCodeEvtSink::started(IKTTranscode*) {
    return 0;
}

// The return value is the way a cancelled task reaches a running transcode, which may last far
// longer than any single upload block. The progress data may be null; the cancel check is made all
// the same.
int XJIXCodeEvtSink::progress(IKTTranscode*, const KTTranscodeProgress* p) {
    if (p)
        zrlog__print(kTag, ZRLOG_INFO, "%d of %d\n", int(p->positionSeconds),
                     int(p->durationSeconds));
    return canceled(request_) ? ZR_ECANCELED : 0;
}

int XJIXCodeEvtSink::finished(IKTTranscode*) {
    return 0;
}

int XJIXCodeEvtSink::failed(IKTTranscode*) {
    return 0;
}

// A non-zero answer means there was no embedded picture to use, or bad arguments; the video path
// then makes a frame of its own. Once a picture was found the answer is 0 even if it could not be
// decoded or sent: that is logged, and the file goes on without failing.
int XJClientImportTask__sendEmbeddedThumbnail(XJImportFileRequest* r, const char* path,
                                              const char* fileId, IKTMap* meta, bool crop) {
    if (!r || !r->services || !fileId) return ZR_EINVAL;
    unsigned tag = KTTYPE_IID_IKTSTREAM;
    void* value = nullptr;
    int rc = meta ? meta->get(KTFMT_ITEM_THUMBNAIL, &tag, &value) : ZR_ENOENT;
    if (rc != 0 || value == nullptr) return rc != 0 ? rc : ZR_ENOENT;
    KTRef<IKTStream> picture(static_cast<IKTStream*>(value));
    picture->seek(0, KTSTREAM_SEEK_SET);
    rc = sendPreviewAndThumbnail(r, path, fileId, picture.get(), crop);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to import embedded thumbnail, ignoring: %d\n",
                     rc);
    return 0;
}

// With whole files, the reduced JPEG goes up as the preview "pv" and the original follows as the
// content; without, the JPEG itself is the content. Older firmware gets no thumbnail, and with
// whole files just the original. An image that cannot be decoded returns its error before the
// original is sent, unless decoding was skipped.
int XJClientImportTask__sendImage(XJImportFileRequest* r, const char* path, const char* fileId,
                                  IKTStream* stream) {
    if (!r || !r->services || !fileId || !stream) return ZR_EINVAL;
    const bool whole = r->flags & XJTASK_FLAG_WHOLEFILES;
    if (olderFirmware(r) && whole) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        setProgress(r, XJTASK_PROGRESS_TRANSCODING);
        if (stream->seek(0, KTSTREAM_SEEK_SET) != 0) return ZR_EIO;
        KTRef<KTImg> decoded;
        int rc = KTImg__decode(decoded.put(), stream, kPreviewSize, kPreviewSize, 0);
        if (rc != 0) return rc;
        rc = sendEncoded(r, path, fileId, whole ? "pv" : nullptr, decoded.get());
        if (rc != 0) return rc;
        if (olderFirmware(r)) {
            zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
        } else {
            setProgress(r, XJTASK_PROGRESS_TRANSCODING);
            KTRef<KTImg> thumb;
            rc = KTImg__scale(thumb.put(), decoded.get(), kThumbnailSize, kThumbnailSize,
                              KTIMG_FLAG_CROP);
            if (rc != 0) return rc;
            rc = sendEncoded(r, path, fileId, "tn", thumb.get());
            if (rc != 0) return rc;
        }
    }
    return whole ? sendOriginal(r, path, fileId, stream) : 0;
}

// Sends the thumbnail first, then the MP4, then the original if whole files are wanted. The MP4 is
// the stream part "st" beside an original, or the content itself without one. An error in a
// transcoded part ends the work before the original is sent.
int XJClientImportTask__sendVideo(XJImportFileRequest* r, const char* path, const char* fileId,
                                  IKTStream* stream, IKTMap* meta) {
    if (!r || !r->services || !path || !fileId || !stream) return ZR_EINVAL;
    const bool whole = r->flags & XJTASK_FLAG_WHOLEFILES;
    if (olderFirmware(r) && whole) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        if (XJClientImportTask__sendEmbeddedThumbnail(r, path, fileId, meta, false) != 0) {
            const int rc =
                sendTranscoded(r, path, fileId, "tn", stream, "image/jpeg", kThumbnailSize);
            if (rc != 0) return rc;
        }
        const int rc = sendTranscoded(r, path, fileId, whole ? "st" : nullptr, stream, "video/mp4",
                                      kStreamSize);
        if (rc != 0) return rc;
    }
    return whole ? sendOriginal(r, path, fileId, stream) : 0;
}

namespace {

// The items of the format parser for the file, the stream rewound; null when it has none.
KTRef<IKTMap> parseMetadata(IKTStream* stream, const char* mime) {
    KTRef<IKTFormatParser> parser;
    if (KTFmtParser__create(stream, mime, parser.put()) != 0) {
        stream->seek(0, KTSTREAM_SEEK_SET);
        return {};
    }
    KTRef<IKTMap> items;
    if (parser->parseAll() == 0) parser->getResults(items.put());
    // The stream stays ours; the close then lets the implementation go, which holds the parser.
    parser->releaseSource();
    parser->close();
    stream->seek(0, KTSTREAM_SEEK_SET);
    return items;
}

// Passes on text items only, under the parser's own key names; pictures and other objects are
// skipped. The arguments that the create stage adds before this number at most 11, so at least 53
// of the 64 places are left for metadata; items beyond that are logged and dropped.
void addMetadata(Args* args, IKTMap* meta) {
    KTMap__forEach(meta, [&](const char* key, unsigned kttype, void* value) {
        if (kttype != KTTYPE_STRING || !value) return;
        if (!args->add(key, static_cast<const char*>(value)))
            zrlog__print(kTag, ZRLOG_WARNING, "          TOO-MANY '%s' -> '%s'\n", key,
                         static_cast<const char*>(value));
    });
}

// The key of a dated folder in the run's list: the folder it lies below, and its path.
std::string datedKey(XJImportFileRequest* r, const std::string& folder) {
    // The same dated path below two different parents is two folders, so the parent is part of the
    // key. Without a parent the id "0" stands in, as it does in the path calls: "0", a newline,
    // "Photos/2023/11".
    return std::string(r->parentId && *r->parentId ? r->parentId : "0") + "\n" + folder;
}

// The id of the dated folder `folder`: the one the run already found, else looked up (and made)
// on the device and kept. *kept tells which.
int datedParent(XJImportFileRequest* r, const std::string& folder, std::string* id, bool* kept) {
    *kept = false;
    if (r->datedFolders) {
        auto found = r->datedFolders->find(datedKey(r, folder));
        if (found != r->datedFolders->end()) {
            *id = found->second;
            *kept = true;
            return 0;
        }
    }
    const int rc = XJClientImportTask__lookupPath(r, folder.c_str(), id);
    if (rc == 0 && r->datedFolders) (*r->datedFolders)[datedKey(r, folder)] = *id;
    return rc;
}

// A create refused because its parent is not there (any more).
bool parentGone(int rc) {
    return rc == -KTFAULT_NO_FILE || rc == -KTFAULT_NAMED_FILE_MISSING || rc == ZR_ENOENT;
}

// The reply is not looked at: removal happens after something else has gone wrong, and that first
// error is the one to report.
void removeCreated(XJImportFileRequest* r, KTRPCGeneric* rpc, const std::string& fileId) {
    KTRPCGeneric__call(rpc, "removeFile", "valtoken", orEmpty(r->valtoken), "deviceid", r->deviceId,
                       "serviceid", r->serviceId, "fileid", fileId.c_str(), nullptr);
}

}  // namespace

int XJClientImportTask__importFile(XJImportFileRequest* request, const char* path) {
    if (!request || !request->services || !path) return ZR_EINVAL;
    // Only the seven characters of the prefix are cut off; escapes in the rest of the path are not
    // decoded.
    std::string local = startsWith(path, "file://") ? std::string(path + 7) : std::string(path);
    zrfile_stat_s st{};
    int rc = zrfile__statMs(local.c_str(), &st);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to stat file: '%s'\n", local.c_str());
        return rc;
    }
    // These are the file type bits of a POSIX mode, and 0x4000 is a directory.
    if ((st.mode & 0xF000) == 0x4000) {
        zrlog__print(kTag, ZRLOG_ERROR, "Directories are traversed above this layer!\n");
        return ZR_EINVAL;
    }
    return XJClientImportTask__importFileStream(request, local.c_str(), &st);
}

// Runs both stages one after the other on the calling thread. A file that was skipped or is
// already there gives 0 from the first stage and an empty result, for which the second stage
// answers 0 as well.
int XJClientImportTask__importFileStream(XJImportFileRequest* r, const char* path,
                                         const zrfile_stat_s* st) {
    XJImportCreated created;
    const int rc = XJClientImportTask__createForSend(r, path, st, &created);
    return rc != 0 ? rc : XJClientImportTask__sendCreated(r, path, &created);
}

// Fills *out only at the very end, so every early return, whether a skip with 0 or an error,
// leaves it empty. The stream is closed on each way out after it was opened, except on success,
// when it passes to the caller for sending or removal.
int XJClientImportTask__createForSend(XJImportFileRequest* r, const char* path,
                                      const zrfile_stat_s* st, XJImportCreated* out) {
    if (!r || !r->services || !path || !st || !out) return ZR_EINVAL;
    *out = XJImportCreated{};
    setProgress(r, XJTASK_PROGRESS_PARSING);
    const char* mime = zrmime__typeForPath(path);
    const unsigned media = r->flags & kMediaBits;
    const bool audio = startsWith(mime, "audio/"), image = startsWith(mime, "image/"),
               video = startsWith(mime, "video/");
    // A file whose type is unknown passes even when media bits are set, since there is nothing to
    // compare. With only the image bit set, a "video/mp4" file ends here with 0, before it is
    // opened.
    if (media && mime &&
        !((audio && (media & XJTASK_FLAG_AUDIO)) || (image && (media & XJTASK_FLAG_IMAGE)) ||
          (video && (media & XJTASK_FLAG_VIDEO)))) {
        zrlog__print(kTag, ZRLOG_INFO, "Skipping '%s' file: '%s'\n", mime, path);
        return 0;
    }
    checkFirmware(r);

    KTRef<IKTStream> stream;
    int rc = KTStreamWin32__open(stream.put(), path, KTSTREAM_O_READ);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open file for reading: '%s'\n", path);
        return rc;
    }
    const char* slash = strrchr(path, '/');
    const std::string name = safeName(slash ? slash + 1 : path);
    zrlog__print(kTag, ZRLOG_INFO, "        Parsing file: '%s'\n", path);
    KTRef<IKTMap> meta = parseMetadata(stream.get(), mime);

    std::string parentId, folder;
    bool keptFolder = false;
    // A folder import that has a parent uses it directly. Otherwise older firmware gets a dated
    // folder, looked up below the request's parent if there is one, and newer firmware gets no
    // "parentid" at all.
    if ((r->flags & XJTASK_FLAG_FOLDERS) && r->parentId && *r->parentId) {
        parentId = r->parentId;
    } else if (olderFirmware(r)) {
        folder = datedFolder(mime, meta.get());
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- creating path ('%s')\n",
                     folder.c_str());
        rc = datedParent(r, folder, &parentId, &keptFolder);
        if (rc != 0) {
            stream->close();
            return rc;
        }
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- created parent id ('%s')\n",
                     parentId.c_str());
    }

    Args args;
    args.add("valtoken", r->valtoken ? r->valtoken : "");
    args.add("deviceid", r->deviceId ? r->deviceId : "");
    args.add("serviceid", r->serviceId ? r->serviceId : "");
    if (!parentId.empty()) args.add("parentid", parentId);
    args.add("filename", name);
    // Marks the end of the arguments that name the file: credential, device, service, parent if
    // any, and name. The lookup for an identical file uses just these, so anything that describes
    // the content must be added after this point.
    const size_t lookupArgs = args.size();
    char computer[64] = "";
    zrsys__getComputerName(computer, sizeof computer);
    args.add("origin", computer);
    args.add("type", "0");
    // The size on disk is announced only if the original will be the content. For an image or
    // video sent reduced, the content is a JPEG or MP4 whose length is not known yet.
    if ((r->flags & XJTASK_FLAG_WHOLEFILES) || !(image || video))
        args.add("size", std::to_string(st->size));
    args.add("mtime", std::to_string(st->mtime));
    if (mime) args.add("mimetype", mime);
    if (video) args.add("streamtype", "full");
    addMetadata(&args, meta.get());
    if (meta) {
        // A creation time that is not positive is replaced by the modification time. Values the
        // parser supplied win, so both keys are added only where the metadata lacks them.
        const int64_t when = st->ctime > 0 ? st->ctime : st->mtime;
        if (!meta->getString("ctime")) args.add("ctime", std::to_string(when));
        if (!meta->getString("origtime")) args.add("origtime", std::to_string(when));
    }

    KTRef<KTRPCGeneric> rpc = client(r);
    if (!rpc) {
        stream->close();
        return ZR_EACCES;
    }
    if (r->flags & XJTASK_FLAG_SKIPSAME) {
        Args lookup = args;
        lookup.truncate(lookupArgs);
        rc = lookup.call(rpc.get(), "getFile");
        if (rc == 0) {
            KTRef<IKTMap> file(rpc->getArgmentMap("file"));
            const char* id = file ? file->getString("fileid") : nullptr;
            // A missing number reads as 0, which would equal the size of an empty file, so the
            // match also needs both texts to be there. Both time and size must agree; otherwise
            // the file is created as if nothing had been found.
            if (id && metaNumber(file.get(), "mtime") == st->mtime &&
                metaNumber(file.get(), "size") == st->size && file->getString("mtime") &&
                file->getString("size")) {
                zrlog__print(kTag, ZRLOG_VERBOSE2, "Exact match: '%s' --> %s (%llub, %llu)\n", path,
                             id, (unsigned long long)st->size, (unsigned long long)st->mtime);
                stream->close();
                return 0;
            }
        } else {
            rc = failure(rpc.get(), rc);
            // These two faults concern the access or the service rather than this file, so the
            // import of the file ends. Other lookup failures, such as a name that is not there
            // yet, lead on to the create.
            if (rc == XJIMPORT_FAULT_NOTAUTHORIZED || rc == XJIMPORT_FAULT_NOSERVICE) {
                stream->close();
                return rc;
            }
        }
    }

    rc = args.call(rpc.get(), "createFile");
    // Tested with the unlogged form, because this refusal can be repaired. The stale entry must be
    // erased first, or the lookup would hand back the same dead id. A second refusal is reported
    // like any other.
    if (rc != 0 && keptFolder && parentGone(refusal(rpc.get(), rc))) {
        // The run's dated folder was removed on the device: find or make it again, once.
        r->datedFolders->erase(datedKey(r, folder));
        rc = datedParent(r, folder, &parentId, &keptFolder);
        if (rc != 0) {
            stream->close();
            return rc;
        }
        args.set("parentid", parentId);
        rc = args.call(rpc.get(), "createFile");
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
        stream->close();
        return failure(rpc.get(), rc);
    }
    const std::string fileId = fileIdOf(rpc.get());
    if (fileId.empty()) {
        stream->close();
        return ZR_ENOENT;
    }

    out->stream = std::move(stream);
    out->meta = std::move(meta);
    out->fileId = fileId;
    return 0;
}

// Works out the type and the media bits again, so the path and flags must be the same as in the
// create stage. The stream is closed and released before returning, which makes a second call with
// the same object answer 0 without sending.
int XJClientImportTask__sendCreated(XJImportFileRequest* r, const char* path, XJImportCreated* c) {
    if (!r || !path || !c) return ZR_EINVAL;
    if (!c->stream) return 0;  // skipped, or already there
    const char* mime = zrmime__typeForPath(path);
    const unsigned media = r->flags & kMediaBits;
    const bool audio = startsWith(mime, "audio/"), image = startsWith(mime, "image/"),
               video = startsWith(mime, "video/");
    const std::string& fileId = c->fileId;
    IKTStream* stream = c->stream.get();
    IKTMap* meta = c->meta.get();
    int rc = 0;
    if (!mime) {
        rc = sendOriginal(r, path, fileId.c_str(), stream);
    } else if (image && (!media || (media & XJTASK_FLAG_IMAGE))) {
        rc = XJClientImportTask__sendImage(r, path, fileId.c_str(), stream);
    } else if (video && (!media || (media & XJTASK_FLAG_VIDEO))) {
        rc = XJClientImportTask__sendVideo(r, path, fileId.c_str(), stream, meta);
    } else if (audio && (!media || (media & XJTASK_FLAG_AUDIO))) {
        setProgress(r, XJTASK_PROGRESS_SENDING_ORIGINAL);
        // Its result is dropped on purpose: cover art is an extra, and the audio file itself
        // decides whether the import worked.
        XJClientImportTask__sendEmbeddedThumbnail(r, path, fileId.c_str(), meta, true);
        rc = sendOriginal(r, path, fileId.c_str(), stream);
    } else if (!media) {
        rc = sendOriginal(r, path, fileId.c_str(), stream);
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "Skipping '%s' file: '%s'\n", mime, path);
    }
    stream->close();
    c->stream.reset();
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Failed to send some data to file %s (%d), deleting it...\n", fileId.c_str(),
                     rc);
        // Any failed part, not just the content, removes the whole entry, so that no file with
        // missing data stays on the device. The original error is still the one returned.
        XJClientImportTask__removeCreated(r, c);
    }
    return rc;
}

// Serves a failed send and also a file that was created but never sent, whose stream is still
// open. Without a file id there is nothing to remove. It makes its own client, so it needs nothing
// left over from the create stage.
void XJClientImportTask__removeCreated(XJImportFileRequest* r, XJImportCreated* c) {
    if (!r || !c || c->fileId.empty()) return;
    if (c->stream) c->stream->close();
    c->stream.reset();
    if (KTRef<KTRPCGeneric> rpc = client(r)) removeCreated(r, rpc.get(), c->fileId);
}

namespace {

// One PUT on a connection of the pool; the request is destroyed and the connection given back.
class Upload {
  public:
    Upload(XJImportFileRequest* r, KTURL* url) : r_(r), url_(url) {}
    ~Upload() {
        // The request was made on the connection, so it must go before the connection returns to
        // the pool, where another user may take it. Either pointer is null if that step of begin
        // did not succeed.
        if (request_) ZRHTTPRequest__destroy(request_);
        if (connection_) {
            if (r_->pool)
                r_->pool->releaseConnection(url_, connection_);
            else
                KTHTTPConnPool__releaseConnection(url_, connection_);
        }
    }
    int begin(const char* path) {
        int rc = r_->pool ? r_->pool->getConnection(url_, &connection_)
                          : KTHTTPConnPool__getConnection(url_, &connection_);
        if (rc != 0) return rc;
        return ZRHTTPConnection__newRequest(connection_, &request_, "PUT", path, "HTTP/1.1");
    }
    int header(const char* name, const std::string& value) {
        return ZRHTTPRequest__addRequestHeader(request_, name, value.c_str());
    }
    int write(const void* data, size_t n) {
        return ZRHTTPRequest__writeRequestBody(request_, data, n);
    }
    // The response status, read with the long wait an upload's answer may need.
    int answer(char* reason, size_t size) {
        // The connection's own timeouts are saved and put back, because it returns to the pool and
        // must not carry the 120-second wait to its next user. Reading the reply's body keeps
        // leftover bytes from being taken for the start of the next reply.
        int connectMs = 0, readMs = 0, writeMs = 0;
        ZRHTTPConnection__getTimeouts(connection_, &connectMs, &readMs, &writeMs);
        ZRHTTPConnection__setTimeouts(connection_, connectMs, kResponseWaitMs, writeMs);
        int status = ZRHTTPRequest__receiveResponseHeader(request_, nullptr, 0, reason, size);
        ZRHTTPConnection__setTimeouts(connection_, connectMs, readMs, writeMs);
        if (status > 0) ZRHTTPRequest__receiveResponseBody(request_, nullptr, 1 << 20);
        return status;
    }

  private:
    XJImportFileRequest* r_;
    KTURL* url_;
    ZRHTTPConnection_s* connection_ = nullptr;
    ZRHTTPRequest_s* request_ = nullptr;
};

}  // namespace

// Sends from the stream's current position to its end and leaves the stream open for the caller.
// Answers 0 only for a 2xx status; another status becomes ZR_EFAULT, and a negative result of the
// wait for the answer is passed on.
int XJClientImportTask__sendStream(XJImportFileRequest* r, const char* label, const char* fileId,
                                   const char* part, IKTStream* stream) {
    if (!r || !r->services || !fileId || !stream) return ZR_EINVAL;
    if (canceled(r)) return ZR_ECANCELED;
    KTRef<KTURL> url = apiURL(r);
    if (!url) return ZR_EACCES;
    // The credential normally goes in headers. For older firmware reached by a numeric IPv4
    // address it is left out of them, and the URL of the content carries it as a path element,
    // which is why the path is masked before it is logged.
    const bool cookie = !(olderFirmware(r) && isNumericIPv4(url->getHost()));
    if (!cookie)
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n",
                     url->getHost());

    std::string path = url->getPath() ? url->getPath() : "";
    if (path.size() > 255) path.resize(255);
    // The files URL replaces everything from "/api" on: "/x/api/rpc" becomes "/x/files", followed
    // by device, service and file id, then the part if there is one. A path without "/api" simply
    // gets "/files" at its end.
    const size_t api = path.find("/api");
    path = (api == std::string::npos ? path : path.substr(0, api)) + "/files";
    const std::string token = r->valtoken ? r->valtoken : "";
    if (part)
        path += std::string("/") + r->deviceId + "/" + r->serviceId + "/" + fileId + "/" + part;
    else if (cookie)
        path += std::string("/") + r->deviceId + "/" + r->serviceId + "/" + fileId;
    else
        path += "/" + token + "/" + r->deviceId + "/" + r->serviceId + "/" + fileId;
    zrlog__print(kTag, ZRLOG_INFO, "Sending Stream '%s' to %s://%s:%u%s\n", label ? label : "",
                 url->getScheme(), url->getHost(), unsigned(url->getPort()),
                 KTVFSRPC__maskURL(path.c_str(), token.c_str()).c_str());

    Upload upload(r, url.get());
    int rc = upload.begin(path.c_str());
    if (rc != 0) return rc;

    const int64_t size = streamSize(stream);
    if (size < 0) {
        rc = upload.header("Transfer-Encoding", "chunked");
    } else {
        int64_t space = r->services->getSpace(r->deviceId, r->serviceId);
        // An unknown or too small figure may be out of date, so it is refreshed once before it
        // counts. With 700 bytes to send and 500 on record, a refresh to 900 lets the upload go
        // on. If the space is still unknown, negative, the upload is tried anyway.
        if (space < 0 || space < size) {
            r->services->updateService(r->deviceId, r->serviceId);
            space = r->services->getSpace(r->deviceId, r->serviceId);
        }
        if (space >= 0 && space < size) {
            zrlog__print(kTag, ZRLOG_INFO, "   -- BAIL -- Insufficient free space: %lld < %lld\n",
                         (long long)space, (long long)size);
            return ZR_ENOSPC;
        }
        zrlog__print(kTag, ZRLOG_INFO, "   -- Stream Content-Length: %s\n",
                     std::to_string(size).c_str());
        rc = upload.header("Content-Length", std::to_string(size));
    }
    if (rc == 0 && cookie) {
        rc = upload.header("Cookie", "valtoken=" + token);
        if (rc == 0) rc = upload.header("X-XJVALTOKEN", token);
    }
    char agent[256] = "";
    ZRHTTP__getUserAgent(agent, sizeof agent);
    if (rc == 0 && *agent) rc = upload.header("X-WVUser-Agent", agent);
    if (rc == 0) {
        char clientType[64];
        snprintf(clientType, sizeof clientType, "%d; purpose=import", int(KTVFSRPC_CLIENTTYPE));
        rc = upload.header("X-WVClientType", clientType);
    }
    if (rc != 0) return rc;

    // Starts again for every stream, so for a picture with preview, thumbnail and original the
    // counter runs up three times.
    if (r->bytesDone) r->bytesDone->store(0);
    std::vector<char> block(kBlock);
    int64_t sent = 0;
    int64_t lastReport = zrtime__getTicks();
    int failed = 0;
    for (;;) {
        const int n = stream->read(block.data(), int(block.size()));
        if (n == 0 || n == ZR_EOF) break;
        if (n < 0) {
            failed = n;
            break;
        }
        const int w = upload.write(block.data(), size_t(n));
        if (w < 0) {
            failed = w;
            break;
        }
        // Counts the bytes the connection accepted, not the bytes read, so the comparison with the
        // announced size below reflects what was really sent.
        sent += w;
        if (zrtime__getTicks() - lastReport > 1000) {
            reportActivity();
            lastReport = zrtime__getTicks();
        }
        if (r->bytesDone) r->bytesDone->store(sent);
        if (canceled(r)) {
            failed = ZR_ECANCELED;
            break;
        }
        if (w < n) break;  // the announced length is reached
    }
    reportActivity();
    // Checked first, since a cancelled upload is usually short as well and would otherwise be
    // reported as a lack of space or a timeout.
    if (failed == ZR_ECANCELED) return failed;

    // A stream of unknown length has nothing to compare with, so any end without an error counts
    // as complete. With a known length every byte must have been accepted before the answer is
    // waited for.
    if (size < 0 || sent == size) {
        if (failed != 0) return failed;
        r->services->useSpace(r->deviceId, r->serviceId, sent);
        char reason[128] = "";
        const int status = upload.answer(reason, sizeof reason);
        if (status < 0) return status;
        zrlog__print(kTag, status >= 200 && status < 300 ? ZRLOG_INFO : ZRLOG_WARNING,
                     "   -- Stream Response: %d %s\n", status, reason);
        return status >= 200 && status < 300 ? 0 : ZR_EFAULT;
    }
    const int64_t space = r->services->getSpace(r->deviceId, r->serviceId);
    // clang-format off
    zrlog__print(kTag, ZRLOG_WARNING,
                 "   -- Short send - we may have timed out or run out of space: [%lld/%lld - %lld free]\n",
                 (long long)sent, (long long)size, (long long)space);
    // clang-format on
    if (space < 0) return ZR_EIO;
    // The bytes still missing are compared with the space left: with 100 announced, 40 sent and 50
    // free, the missing 60 do not fit and the answer is ZR_ENOSPC. With 80 free the space would
    // have sufficed, so it counts as a timeout. The difference matters to the task's out-of-space
    // rule.
    return space < size - sent ? ZR_ENOSPC : ZR_ETIMEDOUT;
}

// Asks for the whole path in one call, which is enough when the folder exists. Any failure, or a
// reply without a usable id, falls back to walking the path element by element. *id is written
// only on success.
int XJClientImportTask__lookupPath(XJImportFileRequest* r, const char* folderPath,
                                   std::string* id) {
    if (!r || !r->services || !folderPath || !id) return ZR_EINVAL;
    KTRef<KTRPCGeneric> rpc = client(r);
    if (!rpc) return ZR_EACCES;
    const char* parent = r->parentId && *r->parentId ? r->parentId : "0";
    zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", parent,
                 folderPath);
    int rc = KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", orEmpty(r->valtoken), "deviceid",
                                r->deviceId, "serviceid", r->serviceId, "parentid", parent,
                                "filename", folderPath, nullptr);
    if (rc == 0) {
        std::string found = fileIdOf(rpc.get());
        if (!found.empty()) {
            *id = found;
            return 0;
        }
    }
    return XJClientImportTask__createPath(r, folderPath, id);
}

int XJClientImportTask__createPath(XJImportFileRequest* r, const char* folderPath,
                                   std::string* id) {
    if (!r || !r->services || !folderPath || !id) return ZR_EINVAL;
    KTRef<KTRPCGeneric> rpc = client(r);
    if (!rpc) return ZR_EACCES;
    std::string parent = r->parentId && *r->parentId ? r->parentId : "0";
    std::string rest = folderPath;
    // Takes one element at a time, each below the id found for the one before: "Photos/2023/11"
    // asks for "Photos", then "2023" in it, then "11" in that. Folders that already exist are
    // reused, so a path that is partly there is only completed.
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string element = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", parent.c_str(),
                     element.c_str());
        int rc =
            KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", orEmpty(r->valtoken), "deviceid",
                               r->deviceId, "serviceid", r->serviceId, "parentid", parent.c_str(),
                               "filename", element.c_str(), "type", "1", nullptr);
        // An id that is refused as unsafe counts as not found, so the folder is then created.
        if (rc != 0 || fileIdOf(rpc.get()).empty()) {
            zrlog__print(kTag, ZRLOG_INFO, "  -- Older firmware -- createDirectory(%s, '%s')\n",
                         parent.c_str(), element.c_str());
            rc = KTRPCGeneric__call(rpc.get(), "createFile", "valtoken", orEmpty(r->valtoken),
                                    "deviceid", r->deviceId, "serviceid", r->serviceId, "parentid",
                                    parent.c_str(), "filename", element.c_str(), "type", "1",
                                    nullptr);
            if (rc != 0) return failure(rpc.get(), rc);
        }
        // Reads the reply of whichever call came last, the lookup that found the folder or the
        // create that made it. Without an id the walk cannot go deeper and stops, leaving the
        // folders made so far on the device.
        parent = fileIdOf(rpc.get());
        if (parent.empty()) return ZR_ENOENT;
    }
    *id = parent;
    return 0;
}
