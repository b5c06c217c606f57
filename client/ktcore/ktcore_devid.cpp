/*
 * Fetches the device id that the cloud service assigns to this machine's system fingerprint, and
 * can ask the service to unregister it. The start-up path repeats getDeviceID until an id is
 * stored, the service answers with a fault, or a shutdown ends the wait; the unregister path gives
 * up after five failures. Both pass each answer through the same id check and map service faults
 * the same way. The mutex in KTCoreDeviceID guards the id, the need-key flag and the shutdown
 * flag, and its condition lets a shutdown cut a retry wait short.
 */
#include "client/ktcore/ktcore_devid.h"

#include <cstdio>
#include <cstring>

#include "client/ktcore/ktsysfp.h"
#include "core/ktfault.h"
#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp_ssl.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "KTCORE";

// 63 characters plus the terminator exactly fill the 64-byte deviceId_ buffer, so an id that
// passes the check is never truncated when stored. Change both together.
enum { kDeviceIdMax = 63, kSvcUrlCryptoMax = 1023, kUnregisterTries = 5 };

// An id the service gave that can name a certificate subject and a path element.
bool usableDeviceId(const char* id) {
    if (id == nullptr || id[0] == '\0') return false;
    size_t n = strlen(id);
    if (n > kDeviceIdMax) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    // Refuses any one- or two-character id that starts with a dot, so ".a" is turned down as well;
    // "..." and ".ab" pass.
    return !(n <= 2 && id[0] == '.');  // never "." or ".."
}

// The device id of the last answer, or null (logged) when it carries none that is usable.
const char* answeredId(KTRPCGeneric* rpc) {
    // The returned pointer belongs to the result map of rpc and is good only until the next call
    // on it; callers copy the id before calling again.
    const char* id = rpc->getArgmentByName("deviceid");
    if (id != nullptr && id[0] != '\0' && !usableDeviceId(id)) {
        zrlog__print(kTag, ZRLOG_WARNING, "getDeviceID: unusable device id (%zu bytes) refused\n",
                     strlen(id));
        return nullptr;
    }
    return id != nullptr && id[0] != '\0' ? id : nullptr;
}

// The three fault lines; answers the result a fault maps to.
int faultResult(KTRPCGeneric* rpc, int code) {
    const char* description = rpc->getArgmentByName("errorDescription");
    const char* context = rpc->getArgmentByName("errorContext");
    zrlog__print(kTag, ZRLOG_WARNING, "  Fault Code:  %d\n", code);
    zrlog__print(kTag, ZRLOG_WARNING, "  Description: %s\n", description ? description : "");
    zrlog__print(kTag, ZRLOG_WARNING, "  Context:     %s\n", context ? context : "");
    // Not authorized and provisioning failed become ZR_EACCES; every other fault code becomes
    // ZR_EFAULT.
    return code == KTFAULT_NOT_AUTHORIZED || code == KTFAULT_PROVISION_FAILED ? ZR_EACCES
                                                                              : ZR_EFAULT;
}

}  // namespace

KTCoreDeviceID::KTCoreDeviceID() {
    zrmutex__new_named(&mutex_, "ktcore_main:1930");
    zrcond__new(&cond_);
}

KTCoreDeviceID::~KTCoreDeviceID() {
    zrcond__destroy(cond_);
    zrmutex__destroy(mutex_);
}

std::string KTCoreDeviceID::deviceId() const {
    ZRMutexLock lock(mutex_);
    // The copy is made while the lock is held, so a later setDeviceId cannot change the text a
    // caller is reading.
    return deviceId_;
}

void KTCoreDeviceID::setDeviceId(const char* id) {
    ZRMutexLock lock(mutex_);
    // Null is stored as the empty string, the same state as before any id arrived.
    snprintf(deviceId_, sizeof deviceId_, "%s", id ? id : "");
}

bool KTCoreDeviceID::needKey() const {
    ZRMutexLock lock(mutex_);
    return needKey_;
}

void KTCoreDeviceID::setNeedKey(bool on) {
    ZRMutexLock lock(mutex_);
    needKey_ = on;
}

bool KTCoreDeviceID::waitForRetry(int ms) {
    ZRMutexLock lock(mutex_);
    // Testing the flag under the mutex that shutdown also takes means a shutdown just before the
    // wait is not missed. The wait is not repeated after an early wake-up: the result is then
    // false and the caller merely asks again sooner.
    if (!shutdown_) zrcond__timedwait(cond_, mutex_, ms);
    return shutdown_;
}

void KTCoreDeviceID::shutdown() {
    ZRMutexLock lock(mutex_);
    shutdown_ = true;
    zrcond__broadcast(cond_);
}

int KTCore__getDeviceIDFromService(KTCoreDeviceID* engine, const KTCoreDeviceIDSettings& settings) {
    if (engine == nullptr) return ZR_EINVAL;
    // The first non-empty setting wins: svcurlcrypto, then xconnecturlsecure, then the built-in
    // endpoint. Only svcurlcrypto is cut, to 1023 characters.
    std::string endpoint = !settings.svcurlcrypto.empty()
                               ? settings.svcurlcrypto.substr(0, kSvcUrlCryptoMax)
                           : !settings.xconnecturlsecure.empty() ? settings.xconnecturlsecure
                                                                 : settings.secureEndpoint;
    KTRef<KTURL> url;
    int rc = KTURL__newFromString(url.put(), endpoint.c_str());
    if (rc != 0) return rc;
    char fingerprint[128] = "";
    rc = KTSysFP__get(fingerprint, sizeof fingerprint);
    // Only a negative result counts as failure here, unlike the != 0 tests around it.
    if (rc < 0) return rc;
    KTRef<KTRPCGeneric> rpc;
    rc = KTRPCGeneric__new(url.get(), rpc.put());
    if (rc != 0) return rc;

    for (;;) {
        rc = KTRPCGeneric__call(rpc.get(), "getDeviceID", "system_fingerprint", fingerprint,
                                nullptr);
        if (rc == 0) {
            const char* regen = rpc->getArgmentByName("regencert");
            // The test for an empty string is needed because strchr also finds the terminator, so
            // '\0' would otherwise count as a yes. The flag is set before the id is looked at, so
            // it stays set even if this answer has no usable id.
            if (regen != nullptr && regen[0] != '\0' && strchr("YytT1", regen[0]) != nullptr)
                engine->setNeedKey(true);
            const char* id = answeredId(rpc.get());
            if (id != nullptr) {
                engine->setDeviceId(id);
                return 0;
            }
            // Without this, a shutdown during the following wait would return 0 although no id was
            // stored.
            rc = ZR_ENOENT;  // answered without an id: asked again after the wait
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "RPC Error on getDeviceID(): %d\n", rc);
            int code = rpc->getErrorCode();
            // A code of 1 or more is a fault answered by the service, and asking again is
            // pointless; anything lower is treated as a transport failure and retried.
            if (code >= 1) return faultResult(rpc.get(), code);
            zrlog__print(kTag, ZRLOG_WARNING, "  Fault Code:  %d\n", code);
        }
        zrlog__print(kTag, ZRLOG_WARNING, "Retrying in 30 seconds...\n");
        if (engine->waitForRetry(settings.retryWaitMs)) {
            zrlog__print(kTag, ZRLOG_WARNING, "Shutting down while waiting for network!\n");
            return rc;
        }
    }
}

int KTCore__unregisterDevice(const KTCoreDeviceIDSettings& settings) {
    const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* certsFolder = settings.certsFolder.empty() ? nullptr : settings.certsFolder.c_str();
    if (certsFolder)
        zrlog__print(kTag, ZRLOG_INFO, "Using Certificates from directory '%s'\n", certsFolder);
    else
        zrlog__print(kTag, ZRLOG_WARNING, "No certificates directory found: '%s'\n", "");
    int rc = zrhttp_ssl__init(caFile, certsFolder);
    if (rc != 0) return rc;

    const char* key = settings.keyPath.c_str();
    const char* cert = settings.certPath.c_str();
    // No id is known yet, so null is passed and the comparison with the certificate's name waits
    // until the service has answered.
    if (checkNeedKey(key, cert, nullptr) != 0) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_INFO, "CRYPTO KEY: PRE-EXIST\n");
    // Must come before the first call, so that the key and certificate are in place when the
    // service is contacted.
    rc = zrhttp_ssl__useCertificate(cert, key);
    if (rc != 0) return rc;

    char fingerprint[256] = "";
    rc = KTSysFP__get(fingerprint, sizeof fingerprint);
    if (rc < 0) return rc;
    std::string endpoint = settings.secureEndpoint;
    // Unlike the start-up path, svcurlcrypto is not consulted here.
    if (!settings.xconnecturlsecure.empty()) {
        endpoint = settings.xconnecturlsecure;
        zrlog__print("MAIN", ZRLOG_INFO, "XCONNECTURLSECURE Override: '%s'\n", endpoint.c_str());
    }
    KTRef<KTURL> url;
    rc = KTURL__newFromString(url.put(), endpoint.c_str());
    if (rc != 0) return rc;
    KTRef<KTRPCGeneric> rpc;
    rc = KTRPCGeneric__new(url.get(), rpc.put());
    if (rc != 0) return rc;

    for (int failures = 0;;) {
        rc = KTRPCGeneric__call(rpc.get(), "getDeviceID", "system_fingerprint", fingerprint,
                                nullptr);
        if (rc == 0) break;
        zrlog__print(kTag, ZRLOG_WARNING, "RPC Error on getDeviceID(): %d\n", rc);
        int code = rpc->getErrorCode();
        if (code >= 1) return faultResult(rpc.get(), code);
        zrlog__print(kTag, ZRLOG_WARNING, "  Fault Code:  %d\n", code);
        // The fifth failure returns at once. With the default step of 500 ms, the waits after
        // failures one to four are 0, 500, 1000 and 1500 ms.
        if (++failures == kUnregisterTries) return rc;
        int waitMs = (failures - 1) * settings.unregisterRetryStepMs;
        zrlog__print(kTag, ZRLOG_WARNING, "Retrying in %dms...\n", waitMs);
        zrtime__sleep(waitMs);
    }
    const char* answered = answeredId(rpc.get());
    if (answered == nullptr) return 0;
    std::string deviceId = answered;  // the next call replaces the result map

    // Unregisters only if the local certificate names the id just answered; a mismatch ends with 0
    // and leaves the service's record alone.
    bool valid = checkNeedKey(key, cert, deviceId.c_str()) == 0;
    zrlog__print(kTag, ZRLOG_INFO, "CRYPTO KEY: %s\n", valid ? "VALID" : "INVALID");
    if (!valid) return 0;

    rc = KTRPCGeneric__call(rpc.get(), "unregisterDevice", "system_fingerprint", fingerprint,
                            "deviceid", deviceId.c_str(), nullptr);
    if (rc == 0) {
        zrlog__print(kTag, ZRLOG_INFO, "unregisterDevice('%s') succeeded\n", deviceId.c_str());
        return 0;
    }
    zrlog__print(kTag, ZRLOG_WARNING, "RPC Error on unregisterDevice(): %d\n", rc);
    int code = rpc->getErrorCode();
    // Called only for its log lines; the caller gets the status of the call, not the mapped fault.
    if (code >= 1) faultResult(rpc.get(), code);
    return rc;
}
