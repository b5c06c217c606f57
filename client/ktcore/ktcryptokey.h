// ktcryptokey: the device key and certificate (log tag "PLCRYP"): the check that decides whether
//   "ktcore.key" and "ktcore.cert" must be made, and the key job that makes a 2048-bit RSA key,
//   sends a certificate request whose common name is the device id to the cloud service
//   (PUT /svc/csr/<mac>/<deviceid> on its secure endpoint) and stores the signed certificate,
//   retrying until it succeeds.
// Threads: checkNeedKey runs on any thread. A job's timer "CRYPTO-KEY" fires on the event
//   manager's thread and only queues the work; the work runs on one pool thread at a time (the
//   timer is armed again only at the end of an attempt); the completion runs on that pool thread
//   (or on the event thread when the files were already usable when the timer fired).
// Ownership: a job owns its record; the event manager and the pool are borrowed: the pool is
//   used only from the timer, so it must outlive the event loop's run; a queued attempt that
//   the pool drops at its shut-down frees its share of the record.
// Errors: KTCryptoKey__startJob answers -22 (ZR_EINPROGRESS) once the job is under way, -6
//   (ZR_EINVAL) for a missing argument, -12 (ZR_ENOSPC) when the timer has no slot,
//   -19 (ZR_ENOMEM).
// Why the certificate is checked before it is stored: the answer comes from the network; a body
//   that is not a certificate for our key and device id must never replace ktcore.cert or be
//   declared ready, so it counts as a failed attempt and the job asks again.
#pragma once

#include <string>

struct zrem_s;
struct zrtp_s;

// The built-in secure endpoint of the cloud service.
#define KTCORE_SECURE_ENDPOINT "https://secure.quillbox.example/svc/xconnect"

// Filled by the composition root from the property store; the delays are settings so that tests
// can run the schedule quickly.
struct KTCryptoKeySettings {
    std::string svcurl;
    std::string svcurlcrypto;
    std::string xconnecturlsecure;
    std::string secureEndpoint = KTCORE_SECURE_ENDPOINT;
    int firstDelayMs = 10000;    // before the first attempt
    int retryDelayMs = 6000;     // after each of the first ten failed attempts
    int laterDelayMs = 1800000;  // after every later failed attempt
    int timeoutMs = 30000;       // connect, send and receive time-outs of the upload
};

// Called when key and certificate are ready (the engine passes KTCore__onKeyValid).
typedef int (*KTCryptoKey_complete_fn)();

// 1 when key and certificate must be (re)made, 0 when they are usable: both files exist and,
// when a device id is given, the certificate (its first 4096 bytes, PEM) has a commonName equal
// to it (any of several) and holds the public half of the key file's key. A mismatch is logged
// at level 2.
int checkNeedKey(const char* keyPath, const char* certPath, const char* deviceId);

// Replaces the settings of jobs started later.
void KTCryptoKey__setSettings(const KTCryptoKeySettings& settings);

// Starts the key job: its timer fires after firstDelayMs. Answers -22 (ZR_EINPROGRESS) when
// started. Requires: the event manager runs (or will) and the pool outlives the event loop's run.
int KTCryptoKey__startJob(zrem_s* em, zrtp_s* pool, const char* deviceId, const char* keyPath,
                          const char* certPath, KTCryptoKey_complete_fn completion);

// Engine tear-down, after its loop stopped and before the pool and the event manager go: takes
// every armed timer away (its record is freed when the manager applies or drops the removal) and
// stops running attempts from arming new ones. Queued attempts are freed by the pool's clean-up.
void KTCryptoKey__shutdown();

// The wait before the next attempt after `failedAttempts` failures (1 or more).
int KTCryptoKey__retryDelay(const KTCryptoKeySettings& settings, int failedAttempts);

// The endpoint the job talks to: svcurlcrypto, else xconnecturlsecure, else svcurl, else the
// built-in one.
std::string KTCryptoKey__endpoint(const KTCryptoKeySettings& settings);
