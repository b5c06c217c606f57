// ktqburi: names of files anywhere in the personal cloud ("xxjqb://device:service:file[:part]"
//   and a path; "qb://" accepted on input), and the client class of an HTTP client by its
//   User-Agent.
// Threads: a KTQBURI never changes after construction; any thread may read it.
// Ownership: the constructors hand out a new URI with one reference (null after a failure);
//   getters return borrowed text valid while the object lives; toStringObject and toHTTPURL
//   hand out new objects.
// Errors: -6 (ZR_EINVAL) text that is not a qb URI (logged "Invalid URI: '%s'\n"); -19 (ZR_ENOMEM)
// no memory.
// Why the path is printed whenever it is set: the parser gives URIs with a path and no fourth
//   part (device:service:file/path), and printing must give back what was parsed.
#pragma once

#include "core/kturl.h"

// Interface id KTTYPE_IID_IKTQBURI.
class IKTQBURI : public IKTURI {
  public:
    virtual const char* getDeviceID() = 0;
    virtual const char* getServiceID() = 0;
    virtual const char* getFileID() = 0;
    virtual const char* getPart() = 0;
    virtual const char* getPath() = 0;
    // The "/files" URL of the file on a service whose URL is `base` (its first "/api" becomes
    // "/files" and the rest is cut), ids and path escaped. A new URL, or null.
    virtual IKTURL* toHTTPURL(IKTURL* base) = 0;
};

// Answers IKTObj, IKTURI and IKTQBURI (one face).
class KTQBURI : public KTObjImpl<IKTQBURI> {
  public:
    int getifc(unsigned iid, void** out) override;
    // "xxjqb://", then the set parts joined by ":" (each only when the one before is set),
    // then the path: directly when it begins with "/", else behind ":".
    IKTStr* toStringObject() override;
    const char* getScheme() override { return "xxjqb"; }
    const char* getDeviceID() override { return parts_[0]; }
    const char* getServiceID() override { return parts_[1]; }
    const char* getFileID() override { return parts_[2]; }
    const char* getPart() override { return parts_[3]; }
    const char* getPath() override { return path_; }
    IKTURL* toHTTPURL(IKTURL* base) override;

  private:
    friend int KTQBURI__newFromString(KTQBURI** out, const char* text);
    friend int KTQBURI__newForFile(KTQBURI** out, const char* deviceID, const char* serviceID,
                                   const char* fileID);
    KTQBURI() = default;
    ~KTQBURI() override;
    char* parts_[4] = {};  // device, service, file, fourth part
    char* path_ = nullptr;
};

int KTQBURI__newFromString(KTQBURI** out, const char* text);
// Copies the ids (null allowed). 0, or -19 (ZR_ENOMEM).
int KTQBURI__newForFile(KTQBURI** out, const char* deviceID, const char* serviceID,
                        const char* fileID);
// Device and service of `uri`, and `fileID`. 0, or -19 (ZR_ENOMEM) (-6 (ZR_EINVAL) for a null uri).
int KTQBURI__newForFileInService(KTQBURI** out, IKTQBURI* uri, const char* fileID);

enum {
    KTCLIENTCLASS_MOBILE = 256,
    KTCLIENTCLASS_DEVICE = 512,  // our own client software on another device
    KTCLIENTCLASS_BROWSER = 1024,
    KTCLIENTCLASS_OWN = 2048,  // our own client software
};
// The class of an HTTP client from its User-Agent: "RIDODE" first and "QUILLBOX" after it:
// 2048; "RIDODE" and "DIZEVEVO": 512; not "RIDODE" first and "iPhone", "Android", "BlackBerry"
// or "webOS" anywhere: 256; else (also null) 1024. Words compare case-sensitively.
int KTClientClass__fromUserAgent(const char* userAgent);
