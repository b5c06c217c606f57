// The desktop shell's engine wrapper: engine thread, status, sign-in and sign-out.
#include "shell/qbserver_ktcore.h"

#include <cstring>

#include "client/ktcore/ktcore_main.h"
#include "client/ktcore/ktcoremgr.h"
#include "client/ktcore/ktsvc_plex.h"
#include "client/ktcore/ktsysfp.h"
#include "core/ktfault.h"
#include "core/ktmap.h"
#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "KTCORE";
const char* const kStatusTopic = "ktcore.status.change";
const int kLoginLooks = 41;  // 40 waits between them: about 10 s at the default step
const int kFaultOwnedElsewhere = KTFAULT_NOT_AVAILABLE;

// Builds an RPC object for an endpoint. When the URL cannot be made, *rpc is left as it was, so
// callers test it before asking for an error code and log -1 without one.
int newRPC(const std::string& endpoint, KTRef<KTRPCGeneric>* rpc) {
    KTRef<KTURL> url;
    int rc = KTURL__newFromString(url.put(), endpoint.c_str());
    if (rc != 0) return rc;
    return KTRPCGeneric__new(url.get(), rpc->put());
}

const char* stateLine(int state) {
    switch (state) {
        case QBSERVER_FIREWALLED:
            return "--- STATE: Firewalled\n";
        case QBSERVER_RUNNING:
            return "--- STATE: Running\n";
        default:
            return "--- STATE: Connecting\n";
    }
}

}  // namespace

// An override from the settings replaces the given endpoint and is logged; the service override is
// cut to 255 characters, the secure one is taken whole. No thread starts and no engine hook runs
// here: init must succeed before either thread can be started.
QBServerKTCore::QBServerKTCore(const QBServerKTCoreSettings& settings, const QBServerEngine& engine)
    : engine_(engine), loginWaitStepMs_(settings.loginWaitStepMs) {
    zrmutex__new(&mutex_);
    if (!settings.svcurl.empty()) {
        serviceURL_ = settings.svcurl.substr(0, 255);
        zrlog__print("MAIN", ZRLOG_INFO, "SVCURL Override: '%s'\n", serviceURL_.c_str());
    } else {
        serviceURL_ = settings.serviceEndpoint;
    }
    if (!settings.xconnecturlsecure.empty()) {
        secureURL_ = settings.xconnecturlsecure;
        zrlog__print("MAIN", ZRLOG_INFO, "XCONNECTURLSECURE Override: '%s'\n", secureURL_.c_str());
    } else {
        secureURL_ = settings.secureEndpoint;
    }
}

namespace {
// The last reference may go on the engine or sign-in thread itself: that one cannot be joined.
void endThread(zrthread_s* thread) {
    if (thread == zrthread__self())
        zrthread__detach(thread);
    else
        zrthread__destroy(thread);
}
}  // namespace

// Each running thread holds a reference, so by now a thread has either ended or is the one
// executing this destructor. The mutex goes last, after both threads are dealt with.
QBServerKTCore::~QBServerKTCore() {
    endThread(engineThread_);
    endThread(loginThread_);
    zrmutex__destroy(mutex_);
}

int QBServerKTCore::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTEventSink*>(this), out);
    return ZR_ENOENT;
}

// Answers the status word rather than 0, so success shows as QBSERVER_STATUS_INIT in it. Without a
// preInit hook rc stays ZR_ENOTIMPL and the bit stays clear, and startEngineThread and
// startLoginThread then answer ZR_EBADSTATE. A call after a successful one is refused with the
// same code.
int QBServerKTCore::init(int argc, const char* const* argv, QBServerUICallback callback,
                         void* callbackArg) {
    {
        ZRMutexLock lock(mutex_);
        if (status_ & QBSERVER_STATUS_INIT) return ZR_EBADSTATE;
    }
    callback_ = callback;
    callbackArg_ = callbackArg;
    zrlog__print(kTag, ZRLOG_INFO, "Initializing ktcore bits...\n");
    int rc = ZR_ENOTIMPL;
    if (engine_.preInit)
        rc = engine_.preInit(argc, argv);
    else
        zrlog__print(kTag, ZRLOG_ERROR, "The engine is not part of this program: not started\n");
    KTEvent__subscribe(&KTEVENT_TOPIC_KTCORE, this, 0);
    ZRMutexLock lock(mutex_);
    if (rc == 0) status_ |= QBSERVER_STATUS_INIT;
    return static_cast<int>(status_);
}

void* QBServerKTCore::runEngineThread(void* arg) {
    // Takes over the reference that startEngineThread added with upref, so the wrapper outlives
    // the engine's run even if its other owners let go.
    KTRef<QBServerKTCore> self(static_cast<QBServerKTCore*>(arg));
    zrlog__print(kTag, ZRLOG_INFO, "Running ktcore on this thread\n");
    int code = self->engine_.run();
    {
        // The exit code is stored before the hook runs, so the hook may call getEngineExit; the
        // lock is released by then because that method takes it too.
        ZRMutexLock lock(self->mutex_);
        self->engineEnded_ = true;
        self->engineExit_ = code;
    }
    if (self->endHook_) self->endHook_(self->endHookArg_, code);
    return nullptr;
}

// Set the hook before startEngineThread: the engine thread reads both fields without the mutex.
void QBServerKTCore::setEngineEndHook(QBServerEngineEndFn fn, void* arg) {
    endHook_ = fn;
    endHookArg_ = arg;
}

int QBServerKTCore::getEngineExit(int* code) {
    ZRMutexLock lock(mutex_);
    if (!engineEnded_) return ZR_EBADSTATE;
    if (code) *code = engineExit_;
    return 0;
}

// The ENGINE bit is claimed under the lock before the thread exists, so of two callers one gets
// ZR_EBADSTATE. It is taken back when the thread cannot be created, together with the extra
// reference. After the engine has run to its end the bit stays set, so one object runs its engine
// at most once.
int QBServerKTCore::startEngineThread() {
    {
        ZRMutexLock lock(mutex_);
        if (!(status_ & QBSERVER_STATUS_INIT) || (status_ & QBSERVER_STATUS_ENGINE))
            return ZR_EBADSTATE;
        if (!engine_.run) return ZR_ENOTIMPL;
        status_ |= QBSERVER_STATUS_ENGINE;
    }
    upref();
    zrlog__print(kTag, ZRLOG_INFO, "Starting ktcore thread...\n");
    if (zrthread__new(&engineThread_, runEngineThread, this, "KTCORE") != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create thread for ktcore!\n");
        {
            ZRMutexLock lock(mutex_);
            status_ &= ~QBSERVER_STATUS_ENGINE;
        }
        dnref();
        return ZR_EUNSPEC;
    }
    return 0;
}

int QBServerKTCore::stop() {
    {
        ZRMutexLock lock(mutex_);
        if (!(status_ & QBSERVER_STATUS_INIT) || !(status_ & QBSERVER_STATUS_ENGINE))
            return ZR_EBADSTATE;
    }
    // Events are cut off first, then the engine is told to end, then its thread is awaited. The
    // mutex is not held across the join, since the engine thread needs it to store its exit code.
    KTEvent__unsubscribe(&KTEVENT_TOPIC_KTCORE, this);
    if (engine_.stop) engine_.stop();
    zrthread__join(engineThread_);
    return 0;
}

unsigned QBServerKTCore::getStatus() {
    ZRMutexLock lock(mutex_);
    return status_;
}

int QBServerKTCore::getRegistrationStatus() {
    ZRMutexLock lock(mutex_);
    return registration_;
}

int QBServerKTCore::getValtoken(std::string* out) {
    ZRMutexLock lock(mutex_);
    if (valtoken_.empty()) return ZR_ENOENT;
    *out = valtoken_;
    return 0;
}

std::string QBServerKTCore::getScreenName() {
    ZRMutexLock lock(mutex_);
    return screenName_;
}

// Replaces just the state field inside status_ and leaves the INIT, ENGINE and LOGIN bits alone.
// An unchanged state returns early, so the log gets one line per change.
void QBServerKTCore::setTrayState(int state) {
    unsigned bits = static_cast<unsigned>(state) << QBSERVER_STATE_SHIFT;
    {
        ZRMutexLock lock(mutex_);
        if ((status_ & QBSERVER_STATE_MASK) == bits) return;
        status_ = (status_ & ~QBSERVER_STATE_MASK) | bits;
    }
    zrlog__print(kTag, ZRLOG_INFO, "%s", stateLine(state));
}

int QBServerKTCore::onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) {
    const char* topic = domain ? domain->getString() : nullptr;
    KTRef<IKTMap> map;
    if (!topic || strcmp(topic, kStatusTopic) != 0 || !value ||
        map.query(value, KTTYPE_IID_IKTMAP) != 0)
        return 0;
    const char* errcode = map->getString("errcode");
    const char* svcflags = map->getString("svcflags");
    zrlog__print(kTag, ZRLOG_INFO, ">>> EVENT domain: %s\n", topic);
    zrlog__print(kTag, ZRLOG_INFO, ">>> EVENT value: errcode=%s svcflags=%s\n",
                 errcode ? errcode : "(NULL)", svcflags ? svcflags : "(NULL)");
    // An event with a non-zero errcode is only logged; its svcflags do not touch the state.
    if (errcode && *errcode && strcmp(errcode, "0") != 0) {
        // Without a desktop layer the error box is this log line.
        const char* message = map->getString("message");
        zrlog__print(kTag, ZRLOG_ERROR, "Quillbox Error: %s\n", message ? message : "(NULL)");
        return 0;
    }
    unsigned bits = svcflags ? zrstrtoul(svcflags, nullptr, 0) & 0xffu : 0;
    int current;
    {
        ZRMutexLock lock(mutex_);
        current = static_cast<int>((status_ & QBSERVER_STATE_MASK) >> QBSERVER_STATE_SHIFT);
    }
    // 0xc1 contains the bits of 0x41, so it must be tested first: flags 0xc1 give Firewalled, 0x41
    // gives Running. With 0x40 alone neither matches: Starting moves to Connecting, Connecting
    // stays without a log line, and Running or Firewalled keeps its state with a warning.
    if ((bits & 0xc1u) == 0xc1u) {
        setTrayState(QBSERVER_FIREWALLED);
    } else if ((bits & 0x41u) == 0x41u) {
        setTrayState(QBSERVER_RUNNING);
    } else if (current == QBSERVER_STARTING) {
        setTrayState(QBSERVER_CONNECTING);
    } else if (current != QBSERVER_CONNECTING) {
        zrlog__print(kTag, ZRLOG_WARNING, "--- UNHANDLED FLAG STATE: %s\n",
                     svcflags ? svcflags : "(NULL)");
    }
    return 0;
}

int QBServerKTCore::startLoginThread(const char* valtoken) {
    {
        ZRMutexLock lock(mutex_);
        // One sign-in at a time: the LOGIN bit is claimed here and cleared by the thread near its
        // end, or below when the thread cannot be created.
        if (!(status_ & QBSERVER_STATUS_INIT) || (status_ & QBSERVER_STATUS_LOGIN))
            return ZR_EBADSTATE;
        status_ |= QBSERVER_STATUS_LOGIN;
        // The token is kept twice: valtoken_ serves later calls, while loginCopy_ is handed to the
        // thread, so a logout that empties valtoken_ cannot take it from a sign-in that is just
        // starting. A null token becomes the empty string.
        valtoken_ = valtoken ? valtoken : "";
        loginCopy_ = valtoken_;
        zrthread__destroy(loginThread_);  // an earlier sign-in thread has ended: 0x20 was clear
        loginThread_ = nullptr;
    }
    upref();
    zrlog__print(kTag, ZRLOG_INFO, "Starting login thread...\n");
    zrthread_s* thread = nullptr;
    if (zrthread__new(&thread, loginThreadMain, this, "LOGIN") != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create thread for login!\n");
        {
            ZRMutexLock lock(mutex_);
            status_ &= ~QBSERVER_STATUS_LOGIN;
        }
        dnref();
        return ZR_EUNSPEC;
    }
    ZRMutexLock lock(mutex_);
    loginThread_ = thread;
    return 0;
}

void QBServerKTCore::joinLoginThread() {
    zrthread_s* thread;
    {
        // The handle is moved out under the lock but destroyed outside it, because the sign-in
        // thread locks mutex_ before it can end.
        ZRMutexLock lock(mutex_);
        thread = loginThread_;
        loginThread_ = nullptr;
    }
    zrthread__destroy(thread);
}

void* QBServerKTCore::loginThreadMain(void* arg) {
    KTRef<QBServerKTCore> self(static_cast<QBServerKTCore*>(arg));
    std::string valtoken;
    {
        ZRMutexLock lock(self->mutex_);
        valtoken.swap(self->loginCopy_);
    }
    // login answers nothing: the bit is cleared and the preferences page is asked for whether or
    // not the registration worked.
    self->login(valtoken);
    {
        ZRMutexLock lock(self->mutex_);
        self->status_ &= ~QBSERVER_STATUS_LOGIN;
    }
    zrlog__print(kTag, ZRLOG_INFO,
                 "LOGIN: Done trying to register device, displaying main UI...\n");
    if (self->callback_) self->callback_(self->callbackArg_, QBSERVER_UI_PREFERENCES);
    return nullptr;
}

// Waits for the engine's device id, registers the device under the token, then fetches the screen
// name. A missing name is only logged and does not undo the registration. mutex_ is not held while
// sleeping or calling the service, so the status getters stay responsive.
void QBServerKTCore::login(const std::string& valtoken) {
    char devtoken[64] = "";
    bool reached = false;
    for (int look = 1; look <= kLoginLooks; ++look) {
        if (engine_.getDeviceId && engine_.getDeviceId(devtoken, sizeof devtoken) == 0 &&
            devtoken[0] != '\0') {
            reached = true;
            break;
        }
        if (look == kLoginLooks) break;
        // Logs at looks 1, 5, 9 and so on up to 37, so a full wait writes ten lines instead of
        // forty.
        if ((look - 1) % 4 == 0)
            zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Waiting [%dx] for ktcore to initialize...\n",
                         look);
        zrtime__sleep(loginWaitStepMs_);
    }
    if (!reached) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Waited too long for ktcore to initialize!\n");
        return;
    }
    if (registerDevice(valtoken, devtoken) == 0) {
        KTRef<KTRPCGeneric> rpc;
        int rc = newRPC(serviceURL_, &rpc);
        if (rc == 0)
            rc = KTRPCGeneric__call(rpc.get(), "getUser", "valtoken", valtoken.c_str(), nullptr);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "LOGIN: Failed to get user details %d %d\n", rc,
                         rpc ? rpc->getErrorCode() : -1);
        } else {
            KTRef<IKTMap> user(rpc->getArgmentMap("user"));
            const char* name = user ? user->getString("screenname") : nullptr;
            if (!user) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "LOGIN: User details oddly missing in response...\n");
            } else if (!name) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "LOGIN: Screen name oddly missing in response...\n");
            } else {
                ZRMutexLock lock(mutex_);
                screenName_ = name;
            }
        }
    }
    ZRMutexLock lock(mutex_);
    registration_ = 0;
}

// Registers the device, and if the service says someone else owns it, unregisters it at the secure
// endpoint with the system fingerprint and registers once more. Another fault ends the attempt at
// once, and the second registration is not retried. Answers 0 or the code of the step that failed.
int QBServerKTCore::registerDevice(const std::string& valtoken, const char* devtoken) {
    KTRef<KTRPCGeneric> rpc;
    int rc = newRPC(serviceURL_, &rpc);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Failed %d %d -- Giving up\n", rc, -1);
        return rc;
    }
    zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Try to register device to myself...\n");
    rc = KTRPCGeneric__call(rpc.get(), "registerDevice", "valtoken", valtoken.c_str(), "devtoken",
                            devtoken, nullptr);
    if (rc == 0) {
        zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Successfully registered device to myself\n");
        return 0;
    }
    int code = rpc->getErrorCode();
    if (code != kFaultOwnedElsewhere) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Failed %d %d -- Giving up\n", rc, code);
        return rc;
    }
    zrlog__print(kTag, ZRLOG_WARNING,
                 "LOGIN: Failed -- Owned by someone else, try to unregister...\n");
    char fingerprint[64] = "";
    KTRef<KTRPCGeneric> secure;
    rc = KTSysFP__get(fingerprint, sizeof fingerprint);
    // KTSysFP__get counts as successful from 0 upwards, unlike the calls around it, which must
    // answer exactly 0. newRPC then overwrites rc, so a positive value does not block the call
    // below.
    if (rc >= 0) rc = newRPC(secureURL_, &secure);
    if (rc == 0)
        rc = KTRPCGeneric__call(secure.get(), "unregisterDevice", "system_fingerprint", fingerprint,
                                "deviceid", devtoken, nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Failed %d %d -- Giving up\n", rc,
                     secure ? secure->getErrorCode() : -1);
        return rc;
    }
    zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Successfully unregistered device from old owner\n");
    zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Try to re-register device to myself...\n");
    rc = KTRPCGeneric__call(rpc.get(), "registerDevice", "valtoken", valtoken.c_str(), "devtoken",
                            devtoken, nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Failed %d %d -- Giving up\n", rc,
                     rpc->getErrorCode());
        return rc;
    }
    zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Successfully re-registered device to myself\n");
    return 0;
}

IKTStr* QBServerKTCore::getWebAccessURL() {
    return goURL("view", false);
}
IKTStr* QBServerKTCore::getHelpURL() {
    return goURL("view?help=1", true);
}

// Asks the service to generate a URL for the path with the current token. Answers nullptr when
// there is no token, the call fails or gourl is missing, otherwise a new string object that the
// caller owns. The help flag only selects the log wording.
IKTStr* QBServerKTCore::goURL(const char* path, bool help) {
    std::string valtoken;
    if (getValtoken(&valtoken) != 0) return nullptr;
    KTRef<KTRPCGeneric> rpc;
    int rc = newRPC(serviceURL_, &rpc);
    if (rc == 0)
        rc = KTRPCGeneric__call(rpc.get(), "generateGoURL", "valtoken", valtoken.c_str(), "path",
                                path, nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     help ? "LOGIN: Failed to get gourl (for help) %d %d\n"
                          : "LOGIN: Failed to get gourl %d %d\n",
                     rc, rpc ? rpc->getErrorCode() : -1);
        return nullptr;
    }
    const char* url = rpc->getArgmentByName("gourl");
    if (!url) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     help ? "LOGIN: gourl (for help) oddly missing in response...\n"
                          : "LOGIN: gourl oddly missing in response...\n");
        return nullptr;
    }
    return new KTStrHeap(url);
}

int QBServerKTCore::logout() {
    std::string valtoken;
    {
        ZRMutexLock lock(mutex_);
        // The token is taken out before the service call, so from here on getValtoken answers
        // ZR_ENOENT and a second logout answers ZR_EBADSTATE until a new sign-in stores one, even
        // while this call is still running.
        valtoken.swap(valtoken_);
    }
    int rc = ZR_EBADSTATE;
    char deviceId[64] = "";
    if (!valtoken.empty() && engine_.getDeviceId &&
        engine_.getDeviceId(deviceId, sizeof deviceId) == 0) {
        zrlog__print(kTag, ZRLOG_INFO, "LOGOUT: Try to unregister device from myself...\n");
        KTRef<KTRPCGeneric> rpc;
        rc = newRPC(serviceURL_, &rpc);
        if (rc == 0)
            rc = KTRPCGeneric__call(rpc.get(), "unregisterDevice", "valtoken", valtoken.c_str(),
                                    "deviceid", deviceId, nullptr);
        if (rc == 0) {
            {
                ZRMutexLock lock(mutex_);
                registration_ = -1;
            }
            zrlog__print(kTag, ZRLOG_INFO,
                         "LOGOUT: Successfully unregistered device from myself\n");
            // Long-poll clients re-read the state (-3 while the engine has no event server).
            KTRPCEventServer__post(nullptr, nullptr, &KTEVENT_TOPIC_STATUS_CHANGE, nullptr);
        } else {
            zrlog__print(kTag, ZRLOG_ERROR, "LOGOUT: Failed %d %d -- Giving up\n", rc,
                         rpc ? rpc->getErrorCode() : -1);
        }
    }
    // Reached on every path, so the sign-in page is asked for even when unregistering failed.
    // mutex_ is free here, so the callback may call back into this object.
    if (callback_) callback_(callbackArg_, QBSERVER_UI_SIGNIN);
    return rc;
}

// ---- the service list and the engine's switches ---------------------------------------------

int QBServerKTCore::isEnabled() {
    KTRef<IKTSVCNode> node;
    // 0 covers both an offline node and an engine that has no node to give; the answer does not
    // tell them apart.
    if (!engine_.getServiceNode || engine_.getServiceNode(node.put()) != 0 || !node) return 0;
    return (node->getFlags() & KTSVCNODE_OFFLINE) ? 0 : 1;
}

int QBServerKTCore::setEnabled(int enabled) {
    KTRef<IKTSVCNode> node;
    // The node only shows that the engine is up; the switch itself goes through the engine's hook,
    // with any non-zero value passed as 1.
    if (!engine_.getServiceNode || engine_.getServiceNode(node.put()) != 0 || !node ||
        !engine_.setEnabled)
        return ZR_EBADSTATE;
    return engine_.setEnabled(enabled ? 1 : 0);
}

int QBServerKTCore::getDeviceId(std::string* out) {
    char id[64] = "";
    // An empty id counts as not ready, as in login. out may be null to ask only whether an id
    // exists.
    if (!engine_.getDeviceId || engine_.getDeviceId(id, sizeof id) != 0 || id[0] == '\0')
        return ZR_EBADSTATE;
    if (out) *out = id;
    return 0;
}

int QBServerKTCore::addService(const char* path, const char* name) {
    KTRef<IKTCoreManager> manager;
    if (!engine_.getManager || engine_.getManager(manager.put()) != 0 || !manager)
        return ZR_EBADSTATE;
    KTRef<IKTPluggedVFSData> record;
    int rc = manager->addService(path, nullptr, 0, name, record.put());
    // The folders are saved only after a successful add, and the caller gets the code of the add.
    if (rc == 0) manager->saveFolders();
    return rc;
}

int QBServerKTCore::removeService(const char* serviceId) {
    KTRef<IKTCoreManager> manager;
    if (!engine_.getManager || engine_.getManager(manager.put()) != 0 || !manager)
        return ZR_EBADSTATE;
    return manager->unexportService(serviceId);
}

int QBServerKTCore::listServices(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<IKTSVCNode> node;
    KTRef<IKTCoreManager> manager;
    KTRef<IKTSVCMultiplex> mux;
    // All three hooks are tested before the first is called, and references collected so far are
    // released on an early return.
    if (!engine_.getServiceNode || !engine_.getManager || !engine_.getMultiplex ||
        engine_.getServiceNode(node.put()) != 0 || engine_.getManager(manager.put()) != 0 ||
        engine_.getMultiplex(mux.put()) != 0 || !node || !manager || !mux)
        return ZR_EBADSTATE;
    return KTCoreCtrlRPCService__list(
        node.get(), manager.get(), mux.get(),
        [](IKTSVCMultiplex* m, IKTExportedService* service,
           IKTPluggedVFSData* record) -> KTCoreCtrlRPCService* {
            // Wraps a service and its record for the list; when memory runs out this gives a null
            // pointer instead of throwing through the caller.
            return new (std::nothrow) KTSvcWrapper(m, service, record);
        },
        out);
}
