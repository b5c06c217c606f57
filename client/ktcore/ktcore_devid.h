// ktcore_devid: the device id the cloud service hands out for the system fingerprint (log tag
//   "KTCORE"), asked for by the engine's start-up thread until it comes or the engine shuts
//   down, and the --unregisterDevice flow that detaches the PC from its owner.
// Threads: KTCore__getDeviceIDFromService runs on the start-up thread and blocks on the network
//   and on the retry wait; any thread may call KTCoreDeviceID::shutdown to end that wait.
//   KTCore__unregisterDevice runs on the caller's thread with no engine running.
// Ownership: the composition root owns the KTCoreDeviceID record for the whole run.
// Errors: KTCore__getDeviceIDFromService: 0 with the device id stored; -17 (ZR_EACCES) for the
//   cloud faults 606 (KTFAULT_NOT_AUTHORIZED) and 819 (KTFAULT_PROVISION_FAILED); -15 (ZR_EFAULT)
//   for any other fault; a URL's parse error or the fingerprint's error before anything is sent;
//   after a shut-down during the retry wait, the last transport error (-3 (ZR_ENOENT) when the
//   service kept answering without a usable id).
// Why an id is checked before it is kept: it names the certificate's subject and a path element
//   of the certificate upload, so only ids of at most 63 characters from [A-Za-z0-9._-] are taken.
#pragma once

#include <string>

#include "client/ktcore/ktcryptokey.h"

struct zrmutex_s;
struct zrcond_s;

// Filled by the composition root from the property store.
struct KTCoreDeviceIDSettings {
    std::string svcurlcrypto;       // overrides the secure endpoint (1023 characters at most)
    std::string xconnecturlsecure;  // else this one
    std::string secureEndpoint = KTCORE_SECURE_ENDPOINT;
    int retryWaitMs = 30000;  // wait after a transport failure or an answer without an id
    // The --unregisterDevice flow: the https client's CA locations, the key and certificate
    // paths, and the step of its retry waits (0, 1, 2, 3, 4 steps after the failures).
    std::string certsFolder;
    std::string caFile;
    std::string keyPath;
    std::string certPath;
    int unregisterRetryStepMs = 500;
};

// The engine's device identity: the device id, the need-key flag and the start-up wait.
class KTCoreDeviceID {
  public:
    KTCoreDeviceID();
    ~KTCoreDeviceID();
    KTCoreDeviceID(const KTCoreDeviceID&) = delete;
    KTCoreDeviceID& operator=(const KTCoreDeviceID&) = delete;

    // The device id ("" until the service gave one).
    std::string deviceId() const;
    void setDeviceId(const char* id);
    bool needKey() const;
    void setNeedKey(bool on);
    // Waits up to ms; true when the engine shut down (at once when it already had).
    bool waitForRetry(int ms);
    // The engine's tear-down: ends a wait now and every later one at once.
    void shutdown();

  private:
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* cond_ = nullptr;
    char deviceId_[64] = {};  // guarded by mutex_
    bool needKey_ = false;    // guarded by mutex_
    bool shutdown_ = false;   // guarded by mutex_
};

// Asks getDeviceID(system_fingerprint) on the secure endpoint until the service answers: a
// transport failure waits retryWaitMs and asks again; a regencert beginning Y, y, T, t or 1 sets
// the need-key flag.
int KTCore__getDeviceIDFromService(KTCoreDeviceID* engine, const KTCoreDeviceIDSettings& settings);

// --unregisterDevice: with the device key and certificate presented to the service, asks the
// device id (at most five times) and, when the certificate names it, calls
// unregisterDevice(system_fingerprint, deviceid). -6 (ZR_EINVAL) when key or certificate is
// missing; 0 without action when the service gives no id or the certificate names another; else
// the unregisterDevice call's status.
int KTCore__unregisterDevice(const KTCoreDeviceIDSettings& settings);
