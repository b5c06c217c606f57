// ktsvcexp: the details record of an exported service (type, id, display name, version, API
//   path, and the queue of messages the service wants its owner to see) that the service node
//   reports in its heartbeat, and the message record. KTSVCExpDetails is the base of the VFS
//   service's record; derived records add a status record and feature names.
// Threads: any thread. The message queue is guarded by the record's mutex ("ktsvcexp:225");
//   the texts never change after construction except the name (see setName).
// Ownership: records start with one reference. The queue holds one reference per message, a
//   message one on its details object. getMessages and getDetails hand out new references;
//   texts are borrowed and valid while the record lives.
// Errors: -3 (ZR_ENOENT) no such message, no description, no details, no status record or no
//   feature names; -6 (ZR_EINVAL) a text field asked as an object or the reverse; -19 (ZR_ENOMEM).
// Why a renamed record keeps its old names: the heartbeat and the multiplexer read the name as
//   a borrowed text on other threads, so a rename must not free a text a reader may still hold;
//   old copies are freed with the record.
#pragma once

#include <cstdint>

#include "core/ktiter.h"
#include "core/ktobj.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcserial.h"
#include "core/ktsvcexpifc.h"
#include "net/ktsvcnode.h"

enum { KTSVCEXP_SERVICE_CLASS = 1 };
#define KTSVCEXP_VERSION "4.5.5.26"

struct zrmutex_s;
struct KTSVCExpDetailsState;

// Answers IKTObj and IKTExportedService (the primary face), else -3 (ZR_ENOENT).
class KTSVCExpDetails : public KTObjImpl<IKTExportedService> {
  public:
    int getifc(unsigned iid, void** out) override;
    uint32_t getServiceClass() override { return KTSVCEXP_SERVICE_CLASS; }
    const char* getType() override;
    const char* getID() override;
    const char* getName() override;
    const char* getVersion() override { return KTSVCEXP_VERSION; }
    const char* getAPIPath() override;
    KTPKTMessage* getStatusRecord(KTPKTMessage*) override { return nullptr; }
    int getMessageCount() override;
    int getMessages(IKTIter** out) override;
    int removeMessage(int index) override;
    int setName(const char* name) override;
    int getFeatureNames(IKTIter**) override { return ZR_ENOENT; }

    // Queues a message (description copied, details referenced; both may be null). 0 or
    // -19 (ZR_ENOMEM).
    int addMessage(int32_t code, const char* description, IKTObj* details);

  protected:
    // Each text copied (null stays absent). Check isValid() after construction.
    KTSVCExpDetails(const char* type, const char* id, const char* name, const char* apiPath);
    KTSVCExpDetails();
    // Derived records release their own members first; this body then releases the messages.
    ~KTSVCExpDetails() override;
    bool isValid() const { return state_ != nullptr && mutex_ != nullptr; }

  private:
    friend int KTSVCExpDetails__new(KTSVCExpDetails** out, const char* type, const char* id,
                                    const char* name, const char* apiPath);
    void init(const char* type, const char* id, const char* name, const char* apiPath);

    zrmutex_s* mutex_ = nullptr;  // "ktsvcexp:225"; guards the queue and the name
    KTSVCExpDetailsState* state_ = nullptr;
};

// The record of the WebDAV service: every answer is a constant (type "xxj:webdav", id "0",
// name "Tessmar", API path "/svc/api", no messages); getifc answers IKTObj only, and the
// message and rename operations -3 (ZR_ENOENT).
class KTSVCWebDavDetails : public KTObjImpl<IKTExportedService> {
  public:
    int getifc(unsigned iid, void** out) override;
    uint32_t getServiceClass() override { return KTSVCEXP_SERVICE_CLASS; }
    const char* getType() override { return "xxj:webdav"; }
    const char* getID() override { return "0"; }
    const char* getName() override { return "Tessmar"; }
    const char* getVersion() override { return KTSVCEXP_VERSION; }
    const char* getAPIPath() override { return "/svc/api"; }
    KTPKTMessage* getStatusRecord(KTPKTMessage*) override { return nullptr; }
    int getMessageCount() override { return 0; }
    int getMessages(IKTIter**) override { return ZR_ENOENT; }
    int removeMessage(int) override { return ZR_ENOENT; }
    int setName(const char*) override { return ZR_ENOENT; }
    int getFeatureNames(IKTIter**) override { return ZR_ENOENT; }

  private:
    friend int KTSVCWebDavDetails__new(KTSVCWebDavDetails** out);
    KTSVCWebDavDetails() = default;
    ~KTSVCWebDavDetails() override = default;
};

// A new WebDAV record with one reference in *out. 0, or -19 (ZR_ENOMEM) with *out null.
int KTSVCWebDavDetails__new(KTSVCWebDavDetails** out);

// A service node that announces the WebDAV service: KTSVCNode__new with only these arguments
// (no API or file URL, tunnel index 0, no tunnel address or device type, no flags), then a new
// WebDAV record added to its exported services. Nothing in the engine calls it. *out gets the
// node with one reference; it is null after a failure, which answers as KTSVCNode__new or
// -19 (ZR_ENOMEM).
int KTSVCWebDavDetails__newServiceNode(IKTSVCNode** out, const char* nodeId, IKTHTTPServer* http,
                                       IKTTCPServer* tcp, zrem_s* em, zrtp_s* pool,
                                       const char* serviceUrl, const char* serviceUdp,
                                       const KTSVCNodeSettings& settings);

// A new base record with one reference in *out. 0, or -19 (ZR_ENOMEM) with *out null.
int KTSVCExpDetails__new(KTSVCExpDetails** out, const char* type, const char* id, const char* name,
                         const char* apiPath);
