// qbserver_ktcore: the desktop shell's one view of the engine (QBServerKTCore, log tag
//   "KTCORE"): pre-initialises the engine and runs it on the thread "KTCORE", follows the
//   engine's "ktcore.status.change" events into the tray state, signs the user in (registers the
//   PC to the account on the thread "LOGIN" and fetches the screen name) and out.
// Threads: the UI thread calls the operations; onEvent runs on the event bus's thread and only
//   touches the status bits; the sign-in thread works on its own copy of the valtoken. Status,
//   valtoken and screen name are guarded by the object's mutex.
// Ownership: born with one reference (the creator's). The engine thread and the sign-in thread
//   each hold one while they run; the bus holds one while subscribed: stop() or, when the engine
//   never ran, the owner's KTEvent__unsubscribeAll ends that before the last dnref.
// Errors: -5 (ZR_EBADSTATE) a call in the wrong state (see each call); -3 (ZR_ENOENT) no valtoken;
//   -4 (ZR_ENOTIMPL) an engine entry point the program was built without.
// Why the engine is a table of entry points: the engine's composition root is the program's
//   business; the wrapper reaches it only through these calls, so the program decides what runs.
#pragma once

#include <cstddef>
#include <string>

#include "client/ktcore/ktcore_ctrlrpc.h"
#include "core/ktevent.h"
#include "core/ktiter.h"
#include "runtime/zrthread.h"

// The engine's entry points as the composition root offers them. A null entry is an engine
// this program does not have: the calls that need it answer -4 (ZR_ENOTIMPL).
struct QBServerEngine {
    int (*preInit)(int argc, const char* const* argv) = nullptr;
    int (*run)() = nullptr;   // the body of the thread "KTCORE"; its answer is the exit code
    int (*stop)() = nullptr;  // stops the loop and waits for the engine's tear-down
    // The multiplexer's device-id text into buf: 0, or -3 (ZR_ENOENT) while the multiplexer does
    // not exist.
    int (*getDeviceId)(char* buf, size_t size) = nullptr;
    // New references to the engine's objects: 0, or -3 (ZR_ENOENT) while the object does not exist.
    int (*getServiceNode)(IKTSVCNode** out) = nullptr;
    int (*getManager)(IKTCoreManager** out) = nullptr;
    int (*getMultiplex)(IKTSVCMultiplex** out) = nullptr;
    // Writes ktcore.enabled and brings the service node on or off line: the node's answer.
    int (*setEnabled)(int enabled) = nullptr;
};

// Called on the thread "KTCORE" when the engine's run ended, with its exit code.
typedef void (*QBServerEngineEndFn)(void* arg, int code);

// The built-in PC service API endpoint of the cloud service.
#define QBSERVER_SERVICE_ENDPOINT "https://api.quillbox.example/svc/api"

// Filled by the program from the user's property store.
struct QBServerKTCoreSettings {
    std::string svcurl;             // overrides the service API URL (255 characters at most)
    std::string xconnecturlsecure;  // overrides the secure URL
    std::string serviceEndpoint = QBSERVER_SERVICE_ENDPOINT;
    std::string secureEndpoint = "https://secure.quillbox.example/svc/xconnect";
    int loginWaitStepMs = 250;  // the sign-in's wait between two looks for the multiplexer
};

enum : unsigned {
    QBSERVER_STATUS_INIT = 0x1,
    QBSERVER_STATUS_ENGINE = 0x2,
    QBSERVER_STATUS_LOGIN = 0x20,
    QBSERVER_STATE_SHIFT = 8,  // bits 8 to 11: the tray state
    QBSERVER_STATE_MASK = 0xf00,
};
enum {
    QBSERVER_STARTING = 0,
    QBSERVER_CONNECTING = 1,
    QBSERVER_RUNNING = 2,
    QBSERVER_FIREWALLED = 3
};
enum { QBSERVER_UI_PREFERENCES = 1, QBSERVER_UI_SIGNIN = 2 };

// Called with QBSERVER_UI_*; from the sign-in thread or the caller of logout.
typedef void (*QBServerUICallback)(void* arg, int what);

class QBServerKTCore : public KTObjImpl<IKTEventSink> {
  public:
    QBServerKTCore(const QBServerKTCoreSettings& settings, const QBServerEngine& engine);

    int getifc(unsigned iid, void** out) override;
    // "ktcore.status.change" with a map value: errcode (shown and logged), else svcflags moves
    // the tray state. Other events are ignored. 0.
    int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) override;

    // Pre-initialises the engine and subscribes to "ktcore". The status; -5 (ZR_EBADSTATE) when
    // already done.
    int init(int argc, const char* const* argv, QBServerUICallback callback, void* callbackArg);
    // Starts "KTCORE". 0; -5 (ZR_EBADSTATE) unless initialised and not yet started;
    // -4 (ZR_ENOTIMPL) without an engine.
    int startEngineThread();
    // Unsubscribes, stops the engine and joins its thread. 0; -5 (ZR_EBADSTATE) when never started.
    int stop();

    unsigned getStatus();
    int getRegistrationStatus();
    // Replaces the stored valtoken and starts "LOGIN" with a copy. 0; -5 (ZR_EBADSTATE) unless
    // initialised and no sign-in runs.
    int startLoginThread(const char* valtoken);
    // Waits for a running sign-in thread to end (the program's exit, tests).
    void joinLoginThread();
    // Forgets the valtoken, unregisters the device from the user, shows the sign-in window.
    // 0 only when the unregistration succeeded; -5 (ZR_EBADSTATE) without a valtoken.
    int logout();
    int getValtoken(std::string* out);
    // The "go" URLs of the user's web pages from the cloud (generateGoURL with path "view" or
    // "view?help=1"): a new string object, or null when signed out or the call failed (logged).
    IKTStr* getWebAccessURL();
    IKTStr* getHelpURL();
    std::string getScreenName();

    // The engine thread's end: the hook runs on "KTCORE" with the exit code (set before
    // startEngineThread). getEngineExit answers 0 with the code once the run ended, else
    // -5 (ZR_EBADSTATE).
    void setEngineEndHook(QBServerEngineEndFn fn, void* arg);
    int getEngineExit(int* code);

    // 1 when the service node exists and remote access is on (flag 0x1000 clear), else 0.
    int isEnabled();
    // Writes ktcore.enabled and brings the node on or off line: the node's answer;
    // -5 (ZR_EBADSTATE) without a service node.
    int setEnabled(int enabled);
    // The multiplexer's device id: 0, or -5 (ZR_EBADSTATE) without a multiplexer or device id.
    int getDeviceId(std::string* out);
    // Shares the folder at path under name and saves the shared folders: the add's status;
    // -5 (ZR_EBADSTATE) without the service manager.
    int addService(const char* path, const char* name);
    // Stops sharing the service: 0, -3 (ZR_ENOENT) for an unknown id; -5 (ZR_EBADSTATE) without the
    // service manager.
    int removeService(const char* serviceId);
    // One "service" record per exported service: 0; -5 (ZR_EBADSTATE) unless the service node, the
    // service manager and the multiplexer exist.
    int listServices(IKTIter** out);
    const std::string& getServiceURL() const { return serviceURL_; }
    const std::string& getSecureURL() const { return secureURL_; }

  private:
    ~QBServerKTCore() override;
    static void* runEngineThread(void* arg);
    static void* loginThreadMain(void* arg);
    void login(const std::string& valtoken);
    int registerDevice(const std::string& valtoken, const char* devtoken);
    void setTrayState(int state);
    IKTStr* goURL(const char* path, bool help);

    QBServerEngine engine_;
    int loginWaitStepMs_;
    std::string serviceURL_;
    std::string secureURL_;
    QBServerUICallback callback_ = nullptr;
    void* callbackArg_ = nullptr;
    zrmutex_s* mutex_ = nullptr;
    unsigned status_ = 0;     // guarded by mutex_
    int registration_ = -1;   // guarded by mutex_
    std::string valtoken_;    // guarded by mutex_
    std::string screenName_;  // guarded by mutex_
    zrthread_s* engineThread_ = nullptr;
    zrthread_s* loginThread_ = nullptr;  // guarded by mutex_
    std::string loginCopy_;              // handed to the sign-in thread at its start
    QBServerEngineEndFn endHook_ = nullptr;
    void* endHookArg_ = nullptr;
    bool engineEnded_ = false;  // guarded by mutex_
    int engineExit_ = 0;        // guarded by mutex_
};

// One exported service as the web UI's service list shows it: the control RPC's "service"
// record (deviceid from the multiplexer, the service's details, the shared folder's path as
// mountpoint), made from the multiplexer rather than from the control RPC.
class KTSvcWrapper : public KTCoreCtrlRPCService {
  public:
    // record may be null (a service the manager does not know: no mountpoint); service null
    // takes the record's.
    KTSvcWrapper(IKTSVCMultiplex* mux, IKTExportedService* service, IKTPluggedVFSData* record)
        : KTCoreCtrlRPCService(mux, service, record) {}

  private:
    ~KTSvcWrapper() override = default;
};
