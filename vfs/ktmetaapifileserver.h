// ktmetaapifileserver: the file server of one exported VFS service: the HTTP handler behind the
//   service's "files" and "albums" paths. It reads a file id, a verb, a name and the caller's
//   identity from the URL, finds the object in the service's VFS and downloads it (a file, a
//   variant, a folder as a zip archive or an RSS feed, a link as a redirect), writes a PUT body
//   or the first file of a multipart POST into it, or answers a CORS preflight.
// Threads: handle runs on the pool thread of its exchange, many at once; the server keeps no
//   per-request state (its settings are swapped whole, so setSettings may run at any time).
//   Registered as a loop handler, it serves on the event loop only a GET or HEAD of a regular
//   file of at most kLoopBytes from a local or trusted caller, over a VFS whose lookups never
//   wait; it declines every other request there (-2 (ZR_EAGAIN)) before it answers anything, so
//   uploads, folders, variants, large files and token checks run on a pool thread. A request
//   declined on the loop keeps what the loop read, admitted and found with its exchange
//   (KTHTTP_KEPT_FOUND): the pool's pass serves it and reads, admits and looks up nothing again.
// Ownership: KTMetaApiFileServer__create hands out one reference; the server holds the VFS, the
//   tracker (may be null) and its download and upload handlers, and copies the prefix.
// Errors: handle answers 0 once the exchange is answered (404 unknown or hidden file, 403 a
//   caller the access rule refuses, 400 a malformed path or form, 405 a refused preflight, 413
//   no space); -16 (ZR_EUNSUPP) another method; a negative code when a download or a streamed
//   archive broke off after its headers went out (the connection then closes).
// Trust: the admission rule (KTRPC__admit): local peers (pipe, loopback) and the trusted subnet
//   pass; any other caller needs a valtoken (path, "X-XJVALTOKEN" or cookie, in that order) the
//   validator accepts. Private files go to local
//   callers, the device owner and the file's own user only, in downloads and in every folder
//   walk. A name from a URL creates an object only as one plain path component; CORS answers
//   only origins on the allow-list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kthttpifc.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktrest.h"
#include "vfs/ktvfs.h"

class IKTFileListStreamer;

// Settings of a file server, filled by the composition root.
struct KTMetaApiFileServerSettings {
    // The access rule shared with the file API: the valtoken validator and the trusted subnet.
    // Without a validator every caller that is not local or trusted is refused (403).
    KTMetaApiRPCSettings access;
    // Origins ("scheme://host[:port]", compared exactly) whose pages may call the server from a
    // browser; others get no CORS header [none].
    std::vector<std::string> allowedOrigins;
    // The VFS finds, stats and opens files without waiting on anything but the local file
    // system (no catalogue writer, no peer): only then may a small download be served on the
    // HTTP server's event loop when the server is registered as a loop handler [false: every
    // request goes to a pool thread].
    bool lookupsNeverWait = false;
};

class KTMetaApiFileServer : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    // Answers IKTObj (0x10000000) and IKTHTTPServerHandler (0x10000012), -3 (ZR_ENOENT) otherwise.
    int getifc(unsigned iid, void** out) override;
    // Every request passes; the access rule is applied in handle, after the path is read.
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override;
    // Replaces the settings; exchanges that start afterwards use the new ones.
    void setSettings(const KTMetaApiFileServerSettings& settings);
    // Replaces the access settings alone, keeping the rest.
    void setAccess(const KTRPCAccess& access);
    // The one question a gate on the event loop asks, before anything is answered: may this
    // exchange be served there? Reads the URL, admits the caller by its peer alone and finds the
    // object, and keeps what it read, the admission verdict and the object with the exchange
    // (KTHTTP_KEPT_FOUND), so that the pass that serves it (handle, on the loop right after or
    // on a pool thread) reads, admits and finds nothing again. 0: handle may serve it on the
    // loop (a malformed or unknown path is answered here already); -2 (ZR_EAGAIN): to the pool
    // (not a GET or HEAD, a VFS whose lookups may wait, a caller who needs a token checked, a
    // folder, link, variant or file larger than kLoopBytes). Requires: on the loop, holding the
    // VFS's no-wait reads when it has them.
    int prepareOnLoop(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                      IKTHTTPServerResponseExt* response);
    // What one exchange read from its URL and found (defined in the .cpp).
    struct Request;
    // The largest file a download on the event loop sends: with its headers it stays within
    // the loop's 256 KiB of output kept for a slow reader.
    static constexpr int64_t kLoopBytes = 192 * 1024;

  private:
    friend int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                           IKTVFSProgressTracker* tracker, const char* prefix,
                                           const KTMetaApiFileServerSettings& settings);
    KTMetaApiFileServer() = default;
    ~KTMetaApiFileServer() override = default;

    // The settings in force, borrowed: valid while the server lives.
    const KTMetaApiFileServerSettings* settings() const {
        return settings_.load(std::memory_order_acquire);
    }
    int preflight(IKTHTTPServerRequestExt* request, IKTHTTPServerResponseExt* response);
    static bool originAllowed(const KTMetaApiFileServerSettings& s, const char* origin);
    // The RPC context of a request (a Request), for KTRPCContext__setCurrentMaker.
    static int makeContext(void* request, IKTRPCContext** out);
    // The exchange after its path was read: admission (unless decided), lookup and the step.
    int serve(Request& r);
    int readPath(Request& r);
    bool admit(Request& r);
    int find(Request& r);
    int download(Request& r);
    // Whether the object answers as a folder (an archive or a feed) rather than as a file.
    static bool answersAsFolder(const Request& r);
    int folder(Request& r);
    int walk(Request& r, IKTMetadataFile* folder, IKTFileListStreamer* streamer, bool recursive,
             int depth);
    // One file's content, the request's body (source null) or a stream, into the found object
    // or the new file the request names, through the upload handler: it logs the upload, types
    // the content and makes the file. The handler's code; a file it made becomes r.object.
    int accept(Request& r, int kind, IKTStream* source, const char* mimeType,
               IKTVFSProgressTracker* tracker);
    int upload(Request& r);
    int multipart(Request& r);
    bool hiddenFrom(Request& r, IKTMetadataFile* file);

    KTRef<IKTRESTDownloadHandler> download_;
    KTRef<IKTRESTUploadHandler> upload_;
    KTRef<IKTVFS> vfs_;
    KTRef<IKTVFSProgressTracker> tracker_;
    std::string prefix_;
    std::string albumsPrefix_;  // the prefix with "files" replaced by "albums/", or ""
    // Every settings object set stays until the server ends (settings change a few times per
    // run), so that a request reads the one in force with one load, writing no count that
    // every serving thread shares.
    std::mutex settingsMutex_;
    std::vector<std::unique_ptr<const KTMetaApiFileServerSettings>>
        allSettings_;  // guarded by settingsMutex_
    std::atomic<const KTMetaApiFileServerSettings*> settings_{nullptr};
};

// A server for the service whose URL prefix is `prefix` ("/svc/xpl/" + service id + "/files",
// no trailing "/"), with one reference in *out; it references vfs and tracker (null allowed:
// no progress reports). 0; -6 (ZR_EINVAL) without out or prefix (*out null); -19 (ZR_ENOMEM).
// A server without a VFS answers 404 to every request. This form refuses every caller that is
// neither local nor trusted until setSettings gives it a validator.
int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                IKTVFSProgressTracker* tracker, const char* prefix);
// The same with its settings.
int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                IKTVFSProgressTracker* tracker, const char* prefix,
                                const KTMetaApiFileServerSettings& settings);
