// The REST download and upload handlers.
#include "vfs/ktrest.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "core/ktfilestream.h"
#include "net/kthttpfile.h"
#include "net/kthttpserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrmime.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"

namespace {

const char kMasked[] = "XXXXXXXXXXXX";

const char* masked(const char* valtoken) {
    return valtoken && *valtoken ? kMasked : "";
}

// Skips `count` bytes of a stream that cannot seek. 0 or the read's error (-24 when it ends).
int skipBytes(IKTStream* stream, int64_t count) {
    std::vector<char> buf(65536);
    while (count > 0) {
        const int n =
            stream->read(buf.data(), int(count < int64_t(buf.size()) ? count : buf.size()));
        if (n < 0) return n;
        if (n == 0) return ZR_EOF;
        count -= n;
    }
    return 0;
}

// Passes reads through and keeps the first read error, so that a copy that reports only the
// bytes it moved cannot hide a body that broke off.
class ReadCheck : public KTObjImpl<IKTStream> {
  public:
    explicit ReadCheck(IKTStream* source) : source_(source) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_EUNSUPP;
    }
    int read(void* buf, int len) override {
        const int n = source_->read(buf, len);
        if (n < 0 && n != ZR_EAGAIN && error == 0) error = n;
        return n;
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t offset, int whence) override { return source_->seek(offset, whence); }
    int sync() override { return 0; }
    int close() override { return 0; }
    // A body that broke off fails the copy, before a VFS puts what it wrote in place.
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        const int64_t n = KTStream__genericSendTo(this, dst, size);
        return error < 0 ? error : n;
    }
    int error = 0;

  private:
    ~ReadCheck() override = default;
    IKTStream* source_;  // borrowed for the upload
};

// An HTTP date of a whole second, formatted once per second and thread: the Date and Expires
// values of the downloads within one second are the same text.
struct DateCache {
    int64_t second = -1;
    char text[40] = {};
};

const char* httpDate(DateCache& cache, int64_t ms) {
    if (ms / 1000 != cache.second) {
        if (zrhttp__formatDate(ms, cache.text, sizeof cache.text) < 0) cache.text[0] = '\0';
        cache.second = ms / 1000;
    }
    return cache.text;
}

// A decimal number, NUL-terminated, into a buffer of at least 24 bytes.
const char* decimal(int64_t value, char* out, size_t room) {
    const auto end = std::to_chars(out, out + room - 1, value).ptr;
    *end = '\0';
    return out;
}

// The plain file stream a VFS opened, or null. A cast that fails walks the stream's whole class
// tree, and a VFS opens streams of one class for every download: the exact class found not to be
// a file stream is remembered (per thread; another class only costs the cast).
KTStreamWin32* fileStreamOf(IKTStream* stream) {
    thread_local const std::type_info* other = nullptr;
    const std::type_info& type = typeid(*stream);
    if (&type == other) return nullptr;
    auto* file = dynamic_cast<KTStreamWin32*>(stream);
    if (!file) other = &type;
    return file;
}

void peerText(IKTHTTPServerClient* client, char* out, size_t room) {
    out[0] = '\0';
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    if (client && client->getPeerAddress(&peer, &length) == 0)
        zrsocket_addrtostr(&peer, 0, out, room);
}

}  // namespace

// ---- download ---------------------------------------------------------------------------------

KTRESTDownloadHandler::KTRESTDownloadHandler(IKTVFS* vfs) : vfs_(KTRef<IKTVFS>::retain(vfs)) {
    KTRef<IKTVFSFileOpener> opener;
    if (vfs && opener.query(vfs, KTTYPE_IID_IKTVFSFILEOPENER) == 0) opener_ = opener.get();
}

int KTRESTDownloadHandler__create(IKTRESTDownloadHandler** out, IKTVFS* vfs) {
    *out = new KTRESTDownloadHandler(vfs);
    return 0;
}

int KTRESTDownloadHandler::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTRESTDownloadHandler::acceptDownload(KTRestContext* ctx) {
    if (!ctx || !ctx->request || !ctx->response || (!ctx->object && !ctx->stream)) return ZR_EINVAL;
    IKTHTTPServerRequest* rq = ctx->request;
    IKTHTTPServerResponse* rs = ctx->response;
    const bool variant = ctx->stream && ctx->streamInfo;
    // A plain file is opened first, so that its answer is made of the status of what is sent.
    KTVFSOpenedFile opened;
    const bool open = !variant && ctx->object && opener_ &&
                      KTHTTPServer__responseOf(ctx->response) &&
                      opener_->openForDownload(ctx->object, &opened) == 0;
    const int64_t size = variant ? ctx->streamInfo->getSize()
                         : open  ? opened.size
                                 : ctx->object->getFileSize();
    KTHTTPFileConditions conditions;
    KTHTTPFile__readConditions(rq, &conditions);
    KTHTTPFileSpan span;
    char text[48];
    if (size >= 0) {
        const int64_t mtime = variant ? ctx->streamInfo->getModifiedTime()
                              : open  ? opened.modifiedMs
                                      : ctx->object->getModifiedTime();
        const int64_t now = zrtime__getTimeMs();
        thread_local DateCache dates, expiries;
        rs->setHeader("Date", httpDate(dates, now));
        if (now - mtime > 30000) {
            const int64_t age = now - mtime;
            const int64_t lifetime = age < 28800000 ? age / 10 : 3600000;
            rs->setHeader("Expires", httpDate(expiries, now + lifetime));
            memcpy(text, "max-age=", 8);
            decimal(lifetime / 1000, text + 8, sizeof text - 8);
            rs->setHeader("Cache-Control", text);
        }
        char etag[128];
        if (KTHTTPFile__validate(&conditions, rs, mtime, size, etag, sizeof etag) != 0 ||
            KTHTTPFile__chooseSpan(&conditions, rs, etag, mtime, size, "RESTDL", &span) != 0)
            return 0;
    }
    const int64_t offset = span.offset;
    const int64_t length = span.length;
    // Asked once: the lines below are of verbose levels that a serving node seldom logs.
    if (zrlog__wanted(ZRLOG_VERBOSE)) {
        if (length >= 0)
            zrlog__print("WEBDAV", ZRLOG_VERBOSE4, "  -- CLEN: '%s'\n",
                         decimal(length, text, sizeof text));
        const char* id = ctx->object ? ctx->object->getID() : "";
        const char* name = ctx->object ? ctx->object->getName() : "";
        if (variant) {
            zrlog__print("RESTDL", ZRLOG_VERBOSE,
                         "ACCEPTING DOWNLOAD (METADATA FILE STREAM:%d) [%s][%s][%s] @ %lld %lld\n",
                         ctx->streamInfo->getResourceType(), masked(ctx->valtoken), id, name,
                         (long long)offset, (long long)length);
        } else {
            zrlog__print("RESTDL", ZRLOG_VERBOSE, "ACCEPTING DOWNLOAD [%s][%s][%s] @ %lld %lld\n",
                         masked(ctx->valtoken), id, name, (long long)offset, (long long)length);
        }
    }
    if (rq->getMethod() == KTHTTP_HEAD) return 0;
    if (variant) {
        if (offset > 0 && ctx->stream->seek(offset, KTSTREAM_SEEK_SET) != offset) {
            int rc = skipBytes(ctx->stream, offset);
            if (rc < 0) return rc;
        }
        const int64_t sent = sendStream(ctx->stream, ctx->response, length);
        if (sent < 0) return int(sent);
        return length >= 0 && sent < length ? ZR_ENOCONN : 0;
    }
    if (open && length > 0) {
        opener_->noteDownloadOpened(ctx->object, ctx->caller);
        // A small unchanged file the open-file cache holds in memory is sent without a read.
        const char* content = nullptr;
        size_t held = 0;
        const int64_t sent = KTFileShared__content(opened.hold, &content, &held) == 0 &&
                                     uint64_t(offset) + uint64_t(length) <= held
                                 ? KTHTTPServer__sendBytes(ctx->response, content + offset, length)
                                 : KTHTTPServer__sendFile(ctx->response, opened.fd, offset, length);
        opener_->noteDownloadClosed(ctx->object, sent, ctx->caller);
        if (sent < 0) return int(sent);
        return sent == length ? 0 : ZR_ENOCONN;
    }
    return sendBody(ctx, offset, length);
}

int64_t KTRESTDownloadHandler::sendStream(IKTStream* in, IKTHTTPServerResponseExt* response,
                                          int64_t length) {
    KTRef<IKTVFSFileBytes> bytes;
    if (length > 0 && KTHTTPServer__responseOf(response) &&
        bytes.query(in, KTTYPE_IID_IKTVFSFILEBYTES) == 0) {
        int64_t position = 0;
        const int fd = bytes->getReadDescriptor(&position);
        if (fd >= 0) {
            const int64_t sent = KTHTTPServer__sendFile(response, fd, position, length);
            bytes->noteSent(sent);
            return sent;
        }
    }
    return in->sendTo(response, length);
}

int KTRESTDownloadHandler::sendBody(KTRestContext* ctx, int64_t offset, int64_t length) {
    if (length > 0) {
        KTRef<IKTStream> in;
        const int opened =
            opener_ ? opener_->openStreamFor(ctx->object, KTVFS_OPEN_READ, ctx->caller, in.put())
                    : vfs_->openStream(ctx->object, KTVFS_OPEN_READ, in.put());
        if (opened == 0 && in) {
            KTStreamWin32* file = fileStreamOf(in.get());
            int64_t sent;
            if (file && file->getDescriptor() >= 0) {
                sent = KTHTTPServer__sendFile(ctx->response, file->getDescriptor(), offset, length);
            } else {
                // The VFS's own stream (a catalogue's keeps its row in step) sends itself, opened
                // once; one that cannot leaves the copy to the VFS below.
                sent = offset > 0 && in->seek(offset, KTSTREAM_SEEK_SET) != offset
                           ? int64_t(ZR_EUNSUPP)
                           : sendStream(in.get(), ctx->response, length);
                if (sent == ZR_EUNSUPP || sent == ZR_ENOTIMPL) {
                    in->close();
                    return vfs_->pullStream(ctx, ctx->response, offset, length, 0);
                }
            }
            in->close();
            if (sent < 0) return int(sent);
            return sent == length ? 0 : ZR_ENOCONN;
        }
    }
    return vfs_->pullStream(ctx, ctx->response, offset, length, 0);
}

// ---- upload -----------------------------------------------------------------------------------

int64_t KTREST__uploadOffset(IKTHTTPServerRequest* rq) {
    const char* range = rq ? rq->getHeader("Range") : nullptr;
    zrhttp_range_s r{-1, -1};
    if (range && zrhttp__parseRange(range, &r, 1) >= 1 && r.first >= 0) return r.first;
    return -1;
}

int KTRESTUploadHandler__create(IKTRESTUploadHandler** out, IKTVFS* vfs) {
    *out = new KTRESTUploadHandler(vfs);
    return 0;
}

int KTRESTUploadHandler::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTRESTUploadHandler::acceptUpload(KTRestContext* ctx, const char* mimeType, int64_t size,
                                      IKTVFSProgressTracker* tracker) {
    if (!ctx || !ctx->request) return ZR_EINVAL;
    IKTHTTPServerRequest* rq = ctx->request;
    const char* referer = rq->getHeader("referer");
    const char* agent = rq->getHeader("X-WVUser-Agent");
    if (!agent) agent = rq->getHeader("user-agent");
    if (!mimeType) mimeType = rq->getHeader("Content-type");
    if (mimeType && strcasecmp(mimeType, "image/pjpeg") == 0) mimeType = "image/jpeg";
    // The request's length describes its body, not a stream handed in instead of it.
    if (size == -1 && !ctx->stream) {
        const char* contentLength = rq->getHeader("Content-Length");
        if (contentLength && isdigit((unsigned char)contentLength[0]))
            size = strtoll(contentLength, nullptr, 10);
    }
    // So does its Range: a stream handed in is a whole content.
    const int64_t offset = ctx->stream ? -1 : KTREST__uploadOffset(rq);
    const char* parentId = ctx->folder ? ctx->folder->getID() : "0";
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "ACCEPTING UPLOAD [%s][%s] @ %lld\n",
                 masked(ctx->valtoken), ctx->fileName, (long long)offset);
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- VALTOKEN:     %s\n", masked(ctx->valtoken));
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- FILENAME:     %s\n", ctx->fileName);
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- PARENT ID:    %s\n", parentId);
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- MIME TYPE:    %s\n", mimeType ? mimeType : "");
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- OFFSET:       %lld\n", (long long)offset);
    zrlog__print("RESTUP", ZRLOG_VERBOSE, "   -- SIZE:         %lld\n", (long long)size);

    const int kind = ctx->resourceType;
    // A whole new file is made by the VFS once its content is complete, so that no crash or
    // failure leaves a part of it under its name; any other write needs the file first.
    const bool deferred = !ctx->object && kind == KTVFS_RES_PRIMARY && offset < 0;
    bool created = false;
    KTRef<IKTMetadataFile> made;
    if (!ctx->object && !deferred) {
        int rc = vfs_->createObject(ctx->valtoken, ctx->folder, ctx->fileName, KTVFS_TYPE_FILE,
                                    KTVFS_CREATE_RESERVED, nullptr, made.put());
        if (rc < 0) return rc;
        rc = made->commitChanges(0);
        if (rc < 0) {
            zrlog__print("RESTUP", ZRLOG_ERROR, "Failed to commit file metadata: %d\n", rc);
            zrlog__print("RESTUP", ZRLOG_ERROR, "Killing new file '%s'\n", ctx->fileName);
            vfs_->deleteObject(ctx->valtoken, ctx->folder, made.get(), 0);
            return rc;
        }
        made->upref();
        ctx->object = made.get();
        created = true;
    }
    IKTMetadataFile* file = ctx->object;  // null until a deferred new file is written
    const bool generic =
        !mimeType || !*mimeType || strcasecmp(mimeType, "application/octet-stream") == 0;
    const char* existing = file ? file->getMimeType() : nullptr;
    const bool typed = existing && *existing && strcmp(existing, "application/octet-stream") != 0;
    if (generic && typed) {
        mimeType = nullptr;
    } else if (generic && kind == KTVFS_RES_PRIMARY) {
        // A body sent without a type of its own is typed by its name, as a file found on disk
        // is: the media work and the streams of the new file go by its type.
        const char* name = file ? file->getName() : ctx->fileName;
        const char* named = name ? zrmime__typeForPath(name) : nullptr;
        if (named && strcmp(named, "application/octet-stream") != 0) mimeType = named;
    }
    ctx->mimetype = mimeType;
    const char* kindName = KTVFS__resourceName(kind) ? KTVFS__resourceName(kind) : "?";
    char peer[64];
    peerText(ctx->client, peer, sizeof peer);
    zrlog__print("UPLOAD", ZRLOG_INFO,
                 " +++ Starting \"%s\" %s \"%s\" (%s) \"%s\" %lld @ %lld \"%s\" \"%s\"\n", peer,
                 rq->getMethodName(), file ? file->getID() : "", kindName,
                 file ? file->getName() : ctx->fileName, (long long)size, (long long)offset,
                 referer ? referer : "", agent ? agent : "");

    KTRef<ReadCheck> checked(new ReadCheck(ctx->stream ? ctx->stream : rq));
    IKTStream* source = checked.get();
    int rc;
    if (kind == KTVFS_RES_PRIMARY) {
        // Without an object the VFS makes the file named ctx->path, once it is whole.
        if (deferred) ctx->path = ctx->fileName;
        rc = vfs_->pushStream(ctx, source, offset, size, 0, tracker);
        if (deferred) ctx->path = nullptr;
        file = ctx->object;
        created = created || (deferred && file);
    } else {
        KTRef<IKTStream> out;
        rc = file->openMetadataFileStream(kind, KTVFS_OPEN_WRITE_NEW, out.put(), mimeType, nullptr,
                                          nullptr);
        if (rc == 0) {
            if (offset > 0 && out->seek(offset, KTSTREAM_SEEK_SET) < 0) rc = ZR_EIO;
            if (rc == 0) {
                const int64_t n = source->sendTo(out.get(), size);
                if (n < 0)
                    rc = int(n);
                else if (size >= 0 && n < size)
                    rc = ZR_EOF;
            }
            const int closed = out->close();
            if (rc == 0 && closed < 0) rc = closed;
        }
    }
    if (rc == 0 && checked->error < 0) rc = checked->error;
    const int level = ctx->client ? ctx->client->getAccessLogLevel() : 8;
    const int64_t started = ctx->response ? ctx->response->getStartTime() : zrtime__getTicks();
    zrlog__print("UPLOAD", level,
                 "%lld \"%s\" %s \"%s\" (%s) \"%s\" %d/%lld @ %lld \"%s\" \"%s\"\n",
                 (long long)(zrtime__getTicks() - started), peer, rq->getMethodName(),
                 file ? file->getID() : "", kindName, file ? file->getName() : ctx->fileName, rc,
                 (long long)size, (long long)offset, referer ? referer : "", agent ? agent : "");
    // A whole write that failed never reached the file: the VFS wrote beside it.
    if (!file) return rc;
    const int committed = file->commitChanges(0);
    if (committed < 0)
        zrlog__print("RESTUP", ZRLOG_ERROR, "Failed to commit file metadata: %d\n", committed);
    const int result = rc < 0 ? rc : committed;
    if (result < 0 && created) {
        zrlog__print("RESTUP", ZRLOG_ERROR, "Killing new file '%s'\n", ctx->fileName);
        vfs_->deleteObject(ctx->valtoken, ctx->folder, file, 0);
    }
    return result;
}
