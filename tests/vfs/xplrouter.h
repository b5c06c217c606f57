// A stand-in for the service multiplexer in tests: "/svc/xpl/<service id>/api/..." goes to the
// service's file API, "/svc/xpl/<service id>/files/<file id>[/<name>]" to its downloads (GET,
// HEAD; a folder answers its feed), uploads (PUT to a file, or to a folder with a new name) and
// multipart POSTs into a folder. File ids are percent-encoded (the test VFS's ids hold "/").
// Access: local peers pass; others need a valtoken (header, cookie or "valtoken" query) that
// the validator accepts, else 403.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "core/ktrpcserver.h"
#include "runtime/zrhttputil.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktrest.h"
#include "vfs/ktrssstreamer.h"

namespace xpltest {

// One service's file system with the handlers built on it. The references keep them alive as long
// as the map entry.
struct Service {
    KTRef<IKTVFS> vfs;
    KTRef<IKTRPCServer> api;
    KTRef<IKTRESTDownloadHandler> download;
    KTRef<IKTRESTUploadHandler> upload;
};

// Takes a request path apart, finds the service it names and hands the request to that service's
// API, download, upload or feed code. Requests read the service map without a lock, so add the
// services before the server starts to answer.
class Router : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    // Keeps its own reference to the file system, so the caller may drop its one afterwards. The
    // id is the path segment after "/svc/xpl/", and is compared as it stands, without decoding.
    void add(const std::string& id, IKTVFS* vfs, const KTMetaApiRPCSettings& settings = {}) {
        Service& s = services[id];
        s.vfs = KTRef<IKTVFS>::retain(vfs);
        KTMetaApiRPC__createServer(s.api.put(), vfs, nullptr, nullptr, id.c_str(), nullptr, nullptr,
                                   settings);
        KTRESTDownloadHandler__create(s.download.put(), vfs);
        KTRESTUploadHandler__create(s.upload.put(), vfs);
    }
    // Lets each request through to handle, where access is decided once the path has been split.
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }

    // Example: "/svc/xpl/a/files/d%2Fx/new.txt?valtoken=t" gives the service "a", the file id
    // "d/x", the name "new.txt" and the query "valtoken=t". A return of 0 means that the request
    // was answered, error statuses included.
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        std::string path = rq->getPath();
        const std::string query =
            path.find('?') == std::string::npos ? "" : path.substr(path.find('?') + 1);
        path = path.substr(0, path.find('?'));
        const std::string prefix = "/svc/xpl/";
        if (path.rfind(prefix, 0) != 0) return notFound(rs);
        std::string rest = path.substr(prefix.size());
        const std::string id = rest.substr(0, rest.find('/'));
        auto found = services.find(id);
        // The length test makes sure that a slash follows the id. For "/svc/xpl/a" the substr
        // below would start past the end of the text and throw.
        if (found == services.end() || rest.size() <= id.size()) return notFound(rs);
        Service& s = found->second;
        rest = rest.substr(id.size() + 1);
        if (rest.rfind("api/", 0) == 0) {
            KTRef<IKTHTTPServerHandler> h;
            h.query(s.api.get(), KTTYPE_IID_IKTHTTPSERVERHANDLER);
            return h->handle(client, rq, rs);
        }
        if (rest.rfind("files/", 0) != 0) return notFound(rs);
        if (!allowed(client, rq, query)) {
            rs->setStatus(403, nullptr);
            rs->setHeader("Content-Length", "0");
            return 0;
        }
        rest = rest.substr(6);
        // Split at the slash first and decode afterwards, so an encoded slash stays part of the id
        // instead of ending it.
        const std::string fileId = decode(rest.substr(0, rest.find('/')));
        const std::string name =
            rest.find('/') == std::string::npos ? "" : decode(rest.substr(rest.find('/') + 1));
        KTRef<IKTMetadataFile> file;
        // An empty id also stands for one that could not be decoded, so it is turned away before
        // the lookup.
        if (fileId.empty() || s.vfs->getFileByID(nullptr, fileId.c_str(), 0, file.put()) < 0)
            return notFound(rs);
        // Zeroed, so object and folder are null until a branch sets them; the cleanup after an
        // upload relies on that.
        KTRestContext ctx{};
        ctx.client = client;
        ctx.request = rq;
        ctx.response = rs;
        ctx.requestPath = path.c_str();
        const int method = rq->getMethod();
        if (method == KTHTTP_GET || method == KTHTTP_HEAD) {
            if (file->getFileType() == KTVFS_TYPE_DIRECTORY)
                return feed(s, file.get(), path, rq, rs);
            // Lent for the download: file keeps the reference, and this branch returns before the
            // dnref below.
            ctx.object = file.get();
            rs->setStatus(200, nullptr);
            rs->setHeader("Content-Type", KTVFS__getMimeType(file.get()));
            int rc = s.download->acceptDownload(&ctx);
            // A failed download becomes a 404 if the status can still be changed. If setStatus
            // refuses, the error goes back to the server instead.
            if (rc < 0 && rs->setStatus(404, nullptr) == 0) {
                rs->setHeader("Content-Length", "0");
                return 0;
            }
            return rc < 0 ? rc : 0;
        }
        int rc;
        if (method == KTHTTP_PUT) {
            if (file->getFileType() == KTVFS_TYPE_DIRECTORY) {
                // The name must fit its field with the closing NUL, so the snprintf below never
                // cuts it short.
                if (!KTMetaApiRPC__isValidName(name.c_str()) || name.size() >= sizeof ctx.fileName)
                    return notFound(rs);
                KTRef<IKTMetadataFile> existing;
                // Children of the root, id "0", are known by their bare name: "a.txt" in the root
                // is "a.txt", and in folder "d" it is "d/a.txt".
                const std::string childId = fileId == "0" ? name : fileId + "/" + name;
                // A name already present is uploaded as that file; a new one is passed on as
                // folder plus name.
                if (s.vfs->getFileByID(nullptr, childId.c_str(), 0, existing.put()) == 0) {
                    // Hands the reference over to the context, and the dnref after the upload
                    // gives it back. The folder below is only lent and must not be dropped there.
                    ctx.object = existing.release();
                } else {
                    ctx.folder = file.get();
                    snprintf(ctx.fileName, sizeof ctx.fileName, "%s", name.c_str());
                }
            } else {
                ctx.object = file.release();
            }
            rc = s.upload->acceptUpload(&ctx, nullptr, -1, nullptr);
        } else if (method == KTHTTP_POST && file->getFileType() == KTVFS_TYPE_DIRECTORY) {
            ctx.folder = file.get();
            rc = KTRESTUploadHandler__acceptMultipart(s.upload.get(), &ctx, nullptr);
        } else {
            // Also reached by a POST to something that is not a folder. No object has been set by
            // then, so returning early leaks no reference.
            rs->setStatus(405, nullptr);
            rs->setHeader("Content-Length", "0");
            return 0;
        }
        if (ctx.object) ctx.object->dnref();
        // An upload that failed answers no 2xx: 413 for no space, 400 for a body cut short or
        // a malformed form, else 404.
        const int status = rc == 0                                           ? 201
                           : rc == ZR_ENOSPC                                 ? 413
                           : rc == ZR_EOF || rc == ZR_EINVAL || rc == ZR_EIO ? 400
                                                                             : 404;
        rs->setStatus(status, nullptr);
        rs->setHeader("Content-Length", "0");
        // With the connection closed, body bytes left unread by a failed upload cannot be taken
        // for the next request.
        rs->setHeader("Connection", "close");
        return 0;
    }

    // Accepts a non-local caller's token; set by the test.
    int (*validate)(const char* valtoken) = nullptr;
    // Treat every peer as remote (the tests run on loopback).
    bool everyoneRemote = false;
    std::map<std::string, Service> services;

  private:
    // Private, because the object is reference counted: it goes with its last reference and cannot
    // be placed on the stack.
    ~Router() override = default;

    // Decoding never lengthens a text, so its size plus one byte for the NUL is enough room.
    // Malformed input gives "", and so does an encoded NUL: "a%00b" would otherwise reach the C
    // string calls as "a".
    static std::string decode(const std::string& text) {
        std::string out(text.size() + 1, '\0');
        const int n = KTURL__decodePath(text.c_str(), out.data(), out.size());
        if (n < 0 || memchr(out.data(), 0, size_t(n)) != nullptr) return "";
        out.resize(size_t(n));
        return out;
    }
    static int notFound(IKTHTTPServerResponseExt* rs) {
        rs->setStatus(404, nullptr);
        rs->setHeader("Content-Length", "0");
        return 0;
    }
    bool allowed(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* rq,
                 const std::string& query) {
        zrsockaddr_s peer{};
        int length = ZRSOCKADDR_LEN;
        // A peer whose address cannot be read counts as remote and needs a token.
        if (!everyoneRemote && client->getPeerAddress(&peer, &length) == 0 &&
            KTRPC__isLocalPeer(&peer, length))
            return true;
        if (!validate) return false;
        std::string token;
        // The header wins over the cookie and the cookie over the query; each is tried only while
        // the token is still empty. The query is used when it begins with "valtoken=", nine
        // characters long.
        if (const char* h = rq->getHeader("X-XJVALTOKEN")) token = h;
        char cookie[161];
        if (token.empty() && rq->getCookie("valtoken", cookie, sizeof cookie) > 0) token = cookie;
        if (token.empty() && query.rfind("valtoken=", 0) == 0) token = decode(query.substr(9));
        return validate(token.c_str()) >= 0;
    }
    int feed(Service& s, IKTMetadataFile* folder, const std::string& path,
             IKTHTTPServerRequestExt* rq, IKTHTTPServerResponseExt* rs) {
        rs->setStatus(200, nullptr);
        // Cuts the path just after "/files/", seven characters, which gives the base for the
        // feed's links.
        const std::string base = path.substr(0, path.find("/files/") + 7);
        KTRef<KTRSSStreamer> rss;
        int rc = KTRSSStreamer__new(rss.put(), rs, rq, nullptr, rs, base.c_str());
        if (rc < 0) return rc;
        rss->begin(folder->getName(), s.vfs.get(), folder);
        KTRef<IKTIter> children;
        KTRef<KTMetaApiFileFilter> hidden(new KTMetaApiFileFilter());
        // If the children cannot be listed, the feed is still begun and ended, just without
        // entries.
        if (folder->iterateChildren(children.put(), 1, nullptr, nullptr, 0, -1) == 0) {
            for (;;) {
                // Set again on each round, since getNext receives its address and may change it.
                unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
                void* value = nullptr;
                if (children->getNext(&tag, &value) < 0) break;
                KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(value));
                if (child && !hidden->filter(tag, child.get()))
                    rss->addFile(s.vfs.get(), child.get());
            }
        }
        rc = rss->end(s.vfs.get(), folder);
        return rc < 0 ? rc : 0;
    }
};

}  // namespace xpltest
