// ktrest: the REST download and upload handlers that turn one HTTP exchange for a file of a VFS
//   into an answer (cache lifetime and HEAD here; validators, conditional GET and one byte range
//   by net/kthttpfile, which every file server shares) or into the file's bytes (PUT bodies,
//   offsets from "Range", variants), and the request context KTRestContext the file server
//   fills for them. A download is the one place that answers and sends: the VFS hands it an
//   open file and its status (IKTVFSFileOpener) or a stream, never a response.
// Threads: one call runs on the thread of its exchange (a pool thread, or the HTTP server's event
//   loop for a small download the file server serves there); the handlers keep no per-call
//   state, so any number of exchanges run through one handler at once.
// Ownership: both handlers start with one reference and hold their VFS. The context and every
//   reference in it belong to the caller; the handlers only borrow them for the call (an upload
//   that creates a file stores it into ctx->object with a reference the caller drops).
// Errors: acceptDownload answers 0 once the answer is complete (200, 206, 304, 412, 416, HEAD)
//   and a negative code when the bytes could not be sent; acceptUpload answers 0 once the body
//   is written and committed, else the failing step's code: -24 (ZR_EOF) a body that ended
//   before its announced length, -12 (ZR_ENOSPC) no space, the VFS's codes otherwise.
// Why a whole upload goes through the VFS's pushStream even for a new file: a VFS that can
//   writes the content beside the file and puts it in place only once complete, so a failed
//   upload keeps the file it would have replaced and a new file appears only whole; the handler
//   deletes only a file it made itself. A ranged upload writes in place and keeps its part, so
//   that the client resumes.
#pragma once

#include <cstdint>

#include "core/kthttpifc.h"
#include "vfs/ktvfs.h"
#include "vfs/ktvfsdownloadifc.h"

// Filled by the caller: the VFS's own context (handed to pushStream and pullStream as it is),
// then the exchange. Every field but fileName starts null; fileName is zeroed by
// `KTRestContext ctx{}` and left unset by `KTRestContext ctx;`, as a download never reads it.
struct KTRestContext : KTVFSContext {
    const char* requestPath = nullptr;
    IKTHTTPServerClient* client = nullptr;
    IKTHTTPServerRequest* request = nullptr;
    // The server's own face of the response: a file leaves through its sendfile path without
    // the download asking for that face again.
    IKTHTTPServerResponseExt* response = nullptr;
    char fileName[384];                               // uploads: the name of a new file
    IKTStream* stream = nullptr;                      // an opened variant to send, or a source
    IKTMetadataFileStreamInfo* streamInfo = nullptr;  // describes stream
    int32_t resourceType = 0;                         // uploads: IKTVFSResourceType_e
};

// Interface of the download handler.
class IKTRESTDownloadHandler : public IKTObj {
  public:
    // Requires: the status is 200 (a new response's, or set by the caller) and, where the caller
    // wants them, "Content-Type" and "Content-Disposition" are set.
    virtual int acceptDownload(KTRestContext* ctx) = 0;
};

class IKTRESTUploadHandler : public IKTObj {
  public:
    // mimeType null: the request's "Content-Type"; size -1: the request's "Content-Length" (when
    // the body is the source, not ctx->stream), or until the body ends. The request's "Range"
    // gives the offset only of its own body: ctx->stream (a form's file part) is written whole,
    // from the start. Without ctx->object the file ctx->fileName is made in ctx->folder: for a
    // whole primary upload by the VFS's pushStream once written, else first. Sets no status and
    // no header.
    virtual int acceptUpload(KTRestContext* ctx, const char* mimeType, int64_t size,
                             IKTVFSProgressTracker* tracker) = 0;
};

// getifc answers IKTObj only, else -3.
class KTRESTDownloadHandler : public KTObjImpl<IKTRESTDownloadHandler> {
  public:
    int getifc(unsigned iid, void** out) override;
    int acceptDownload(KTRestContext* ctx) override;

  private:
    friend int KTRESTDownloadHandler__create(IKTRESTDownloadHandler** out, IKTVFS* vfs);
    explicit KTRESTDownloadHandler(IKTVFS* vfs);
    ~KTRESTDownloadHandler() override = default;
    // The bytes of a download the VFS could not open as a plain file, from one open: a local
    // file through the server's sendfile path, a VFS's own stream through sendStream, anything
    // else through the VFS's copy.
    int sendBody(KTRestContext* ctx, int64_t offset, int64_t length);
    // `length` bytes of a stream from where it stands: from its descriptor through the server's
    // sendfile path when the stream offers one (IKTVFSFileBytes), else by its sendTo.
    static int64_t sendStream(IKTStream* in, IKTHTTPServerResponseExt* response, int64_t length);

    KTRef<IKTVFS> vfs_;
    // The VFS's open of a plain file for a download, when it has one: borrowed, vfs_ holds it.
    IKTVFSFileOpener* opener_ = nullptr;
};

int KTRESTDownloadHandler__create(IKTRESTDownloadHandler** out, IKTVFS* vfs);

class KTRESTUploadHandler : public KTObjImpl<IKTRESTUploadHandler> {
  public:
    int getifc(unsigned iid, void** out) override;
    int acceptUpload(KTRestContext* ctx, const char* mimeType, int64_t size,
                     IKTVFSProgressTracker* tracker) override;

  private:
    friend int KTRESTUploadHandler__create(IKTRESTUploadHandler** out, IKTVFS* vfs);
    explicit KTRESTUploadHandler(IKTVFS* vfs) : vfs_(KTRef<IKTVFS>::retain(vfs)) {}
    ~KTRESTUploadHandler() override = default;

    KTRef<IKTVFS> vfs_;
};

int KTRESTUploadHandler__create(IKTRESTUploadHandler** out, IKTVFS* vfs);

// The offset an upload writes at: the first position of its "bytes=" Range, else -1 (the whole
// content from the start).
int64_t KTREST__uploadOffset(IKTHTTPServerRequest* rq);
