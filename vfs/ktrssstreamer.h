// ktrssstreamer: the interface through which a folder walk feeds a listing to a writer
//   (IKTFileListStreamer), and KTRSSStreamer, the writer that answers a folder as an RSS 2.0
//   feed with Media RSS links to each file, its preview and its thumbnail.
// Threads: a streamer serves one request on its thread.
// Ownership: KTRSSStreamer__new hands out one reference; the streamer holds the output stream,
//   request, client and response (each may be null but the output and the request) and a copy
//   of the base URL.
// Errors: begin, addFile and end answer the bytes they wrote, or the output's negative code.
// Why every text is made valid: file names are whatever the disk holds; a name that is not
//   UTF-8 or holds control characters must not make the whole feed unreadable, so such bytes
//   are replaced before escaping, and links are percent-encoded from the raw bytes.
#pragma once

#include <string>

#include "core/kthttpifc.h"
#include "vfs/ktvfs.h"

// What the folder walk feeds a listing to (a feed, a zip archive): begin once with the folder's
// name, addFile for every visible object (a folder's contents before the folder), end once.
class IKTFileListStreamer : public IKTObj {
  public:
    virtual int begin(const char* title, IKTVFS* vfs, IKTMetadataFile* folder) = 0;
    virtual int addFile(IKTVFS* vfs, IKTMetadataFile* object) = 0;
    virtual int end(IKTVFS* vfs, IKTMetadataFile* folder) = 0;
};

// The maker's web address in the generator element and the item descriptions.
#define KTRSS_MAKER_URL "https://quillbox.example/"

// getifc answers -16 (ZR_EUNSUPP) for every id.
class KTRSSStreamer : public KTObjImpl<IKTFileListStreamer> {
  public:
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    // Sets "Content-Type" and writes the channel head.
    int begin(const char* title, IKTVFS* vfs, IKTMetadataFile* folder) override;
    int addFile(IKTVFS* vfs, IKTMetadataFile* object) override;
    // Closes the channel and syncs the output.
    int end(IKTVFS* vfs, IKTMetadataFile* folder) override;

    const std::string& getBaseURL() const { return baseURL_; }

  private:
    friend int KTRSSStreamer__new(KTRSSStreamer** out, IKTStream* output,
                                  IKTHTTPServerRequest* request, IKTHTTPServerClient* client,
                                  IKTHTTPServerResponse* response, const char* prefix);
    KTRSSStreamer() = default;
    ~KTRSSStreamer() override = default;
    int write(const std::string& text);

    KTRef<IKTStream> output_;
    KTRef<IKTHTTPServerRequest> request_;
    KTRef<IKTHTTPServerClient> client_;
    KTRef<IKTHTTPServerResponse> response_;
    std::string baseURL_;
};

// The base URL is "http://" + "X-WVOrigHost" + "X-WVOrigURL" when the request has both, else
// `prefix` (the file server's prefix) with a "/" added when it lacks one. 0, or -6 (ZR_EINVAL)
// without output/request.
int KTRSSStreamer__new(KTRSSStreamer** out, IKTStream* output, IKTHTTPServerRequest* request,
                       IKTHTTPServerClient* client, IKTHTTPServerResponse* response,
                       const char* prefix);
