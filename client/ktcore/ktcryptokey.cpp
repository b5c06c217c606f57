/*
 * Drives one job per device identity from a delayed timer to a usable key file and certificate
 * file. KTCryptoKey__startJob enters the job in a shared registry and arms a timer; the timer
 * checks the files and, if they will not do, queues an attempt on the pool. An attempt loads or
 * makes the key, builds a signed request, uploads it and stores a matching answer, after which the
 * files are checked again and the job either completes or arms the next timer. The job is
 * reference counted between starter, timer callback and pool item, and the registry's mutex guards
 * timer handles, settings and the stop flag.
 */
#include "client/ktcore/ktcryptokey.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrhttp.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char kTag[] = "PLCRYP";
const char kDashes[] = "------------------------------------------------------";  // 54

// The maker's fixed subject fields of the request.
const char kCountry[] = "NO";
const char kState[] = "Oslo";
const char kCity[] = "Oslo";
const char kCompany[] = "Quillbox";

enum { kCertReadMax = 4096, kKeyReadMax = 16384, kFailuresBeforeLongWait = 10 };

// Deleters for the pointer aliases below. The many early returns in this code rely on them to free
// whatever OpenSSL objects were made so far.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

// Reads at most `limit` bytes of the file. false when it cannot be opened or read.
bool readHead(const char* path, size_t limit, std::string* out) {
    int fd = KTFile__open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    out->assign(limit, '\0');
    size_t have = 0;
    int n = 0;
    // A read may give fewer bytes than asked for, so the loop goes on until the limit, the end of
    // the file (0) or an error (negative). The last n decides the answer: an empty file gives true
    // with an empty string.
    while (have < limit && (n = KTFile__read(fd, &(*out)[have], limit - have)) > 0)
        have += size_t(n);
    KTFile__close(fd);
    out->resize(have);
    return n >= 0;
}

X509Ptr parseCertificate(const std::string& pem) {
    // The BIO reads straight from pem's buffer without copying it, so pem must outlive it; both
    // uses end inside this function.
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// 0 when a commonName of the subject equals the device id, else 1 (mismatches logged).
int commonNameCheck(X509* cert, const char* deviceId) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // A subject may hold several commonName entries. Each search resumes after index i, and a
    // negative index ends the loop.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* text = nullptr;
        int length =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (length < 0) continue;
        std::string name(reinterpret_cast<char*>(text), size_t(length));
        OPENSSL_free(text);
        // The comparison covers the full decoded length, so a name with a zero byte inside does
        // not match a device id equal to its first part.
        if (name == deviceId) return 0;
        zrlog__print(kTag, ZRLOG_WARNING,
                     "checkNeedKey: Device ID mismatch CERT:'%s' != RPC:'%s'\n", name.c_str(),
                     deviceId);
    }
    return 1;
}

// Null covers a missing, unreadable, empty or unparsable file alike; loadOrMakeKey answers each of
// them with a new key.
KeyPtr readKey(const char* path) {
    std::string pem;
    if (!readHead(path, kKeyReadMax, &pem) || pem.empty()) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The text holds the private key and a string's destructor does not wipe it. This must follow
    // the parsing, because the BIO reads from this very buffer.
    OPENSSL_cleanse(&pem[0], pem.size());
    return key;
}

// Replaces the file by a new one made beside it (0600), written, synced and renamed over it, so
// that a crash leaves the old file or the new one, never a part. 0 or the failing call's code.
int writeFileAtomic(const std::string& path, const void* data, size_t length) {
    static std::atomic<int> counter{0};
    std::string temp;
    int fd = ZR_EEXIST;
    for (int attempt = 0; attempt < 16 && fd == ZR_EEXIST; ++attempt) {
        // The process id and the counter keep writers apart, as in "ktcore.key.tmp-812-0". O_EXCL
        // refuses a name left over from an earlier run, and the next turn tries a new number, 16
        // names at most.
        temp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = KTFile__open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (fd < 0) return fd;
    int rc = 0;
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; rc == 0 && done < length;) {
        int n = KTFile__write(fd, p + done, length - done);
        // A write that takes nothing becomes an error, as the loop would otherwise never end.
        if (n <= 0)
            rc = n < 0 ? n : ZR_EIO;
        else
            done += size_t(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (rc == 0) rc = KTFile__sync(fd);
    KTFile__close(fd);
    if (rc == 0) rc = KTFile__rename(temp.c_str(), path.c_str());
    if (rc != 0) KTFile__unlink(temp.c_str());
    return rc;
}

// ---- The job -----------------------------------------------------------------------------------

struct Job {
    // The holders are KTCryptoKey__startJob until it returns, the armed timer until its removal, a
    // running onTimer, and a queued or running pool item.
    std::atomic<int> refs{1};
    zrem_s* em = nullptr;
    zrtp_s* pool = nullptr;  // borrowed: used only by the timer, which runs while the loop runs
    char mac[64] = {};
    char deviceId[64] = {};
    std::string keyPath, certPath;
    int attempts = 0;
    KTCryptoKey_complete_fn completion = nullptr;
    KTCryptoKeySettings settings;
    zrevent_s* timer = nullptr;  // the armed timer's handle; guarded by the registry mutex
};

// State shared by the jobs of the process. The set holds plain pointers, not references: release()
// takes a job out before deleting it.
struct Registry {
    zrmutex_s* mutex = nullptr;
    std::set<Job*> jobs;
    bool stopping = false;
    KTCryptoKeySettings settings;
};

Registry& registry() {
    // Made once, on first use, and not destroyed, so a thread still running at process exit can
    // lock the mutex.
    static Registry* r = [] {
        Registry* made = new Registry;
        zrmutex__new_named(&made->mutex, "ktcryptokey");
        return made;
    }();
    return *r;
}

void release(Job* job) {
    if (--job->refs > 0) return;
    {
        Registry& r = registry();
        // KTCryptoKey__shutdown walks the set under this mutex, so erasing before the delete keeps
        // it from meeting a freed job.
        ZRMutexLock lock(r.mutex);
        r.jobs.erase(job);
    }
    delete job;
}

void onTimerRemoved(void* data) {
    release(static_cast<Job*>(data));
}
int onTimer(zrevent_s* event, int kind, uint32_t flags, int unused, void* pointer);

// Arms "CRYPTO-KEY"; the timer holds a reference on the job until its removal. 0, -5 after the
// shut-down, or the manager's error.
int arm(Job* job, int delayMs) {
    Registry& r = registry();
    // Held until the handle is stored in job->timer. A timer that fires at once waits for the
    // mutex in onTimer and then finds its own handle there.
    ZRMutexLock lock(r.mutex);
    if (r.stopping) return ZR_EBADSTATE;
    ++job->refs;
    int rc = zrem__newEventEx(job->em, &job->timer, "CRYPTO-KEY", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                              delayMs, ZRSOCKET_INVALID, onTimer, job, onTimerRemoved);
    if (rc < 0) {
        --job->refs;  // the caller still holds one
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot arm the CRYPTO-KEY timer: %d\n", rc);
    }
    return rc;
}

// Judges by the files on disk, not by how the last attempt went, so files that became usable in
// some other way end the job too.
bool ready(const Job* job) {
    return checkNeedKey(job->keyPath.c_str(), job->certPath.c_str(), job->deviceId) == 0;
}

void complete(Job* job) {
    if (job->completion) {
        job->completion();
        return;
    }
    zrlog__print(kTag, ZRLOG_MESSAGE, "*** KEY AND CERTIFICATE READY -- RESTARTING KTCORE ***\n");
    zrem__stop(job->em, 0);
}

void pickMac(Job* job) {
    zrnetif_s records[32];
    int n = zrnetif__getInterfaces(records, 32);
    // The count is cut to the 32 records there is room for; a negative one leaves the loop
    // unentered and job->mac as it was.
    if (n > 32) n = 32;
    for (int i = 0; i < n; ++i) {
        if (records[i].flags & (ZRNETIF_LOOPBACK | ZRNETIF_TUNNEL)) continue;
        const uint8_t* h = records[i].hwaddr;
        snprintf(job->mac, sizeof job->mac, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3],
                 h[4], h[5]);
        zrlog__print(kTag, ZRLOG_MESSAGE, "USING MAC ADDRESS: %s from %s\n", job->mac,
                     records[i].name);
        return;
    }
}

// The key from the key file, or a new one written there. Null after a failure (logged).
KeyPtr loadOrMakeKey(Job* job) {
    KeyPtr key = readKey(job->keyPath.c_str());
    if (key) return key;
    key.reset(EVP_RSA_gen(2048));  // public exponent 65537
    if (!key) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to generate new key!\n");
        return nullptr;
    }
    // The folder with its slash: "/data/ktcore.key" gives "/data/". Without a slash rfind gives
    // npos, npos + 1 wraps to 0, and the empty folder skips the mkdirs.
    std::string folder = job->keyPath.substr(0, job->keyPath.rfind('/') + 1);
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* pem = nullptr;
    long length = 0;
    int rc = ZR_ENOMEM;
    if (bio &&
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1 &&
        (length = BIO_get_mem_data(bio.get(), &pem)) > 0) {
        rc = folder.empty() ? 0 : KTFile__mkdirs(folder.c_str(), 0700);
        if (rc == 0) rc = writeFileAtomic(job->keyPath, pem, size_t(length));
    }
    // A key that could not be stored is not used: a certificate made for it would not fit the key
    // file that checkNeedKey reads.
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to write new key to disk: %s\n",
                     job->keyPath.c_str());
        return nullptr;
    }
    return key;
}

// The signed request in PEM form, or "" after a failure (logged).
std::string makeRequest(Job* job, EVP_PKEY* key) {
    ReqPtr req(X509_REQ_new());
    X509_NAME* name = X509_NAME_new();
    bool ok = req && name && X509_REQ_set_version(req.get(), 0) == 1;
    const std::pair<const char*, const char*> fields[] = {{"C", kCountry},  {"ST", kState},
                                                          {"L", kCity},     {"O", kCompany},
                                                          {"OU", job->mac}, {"CN", job->deviceId}};
    for (const auto& [field, value] : fields) {
        if (!ok || value[0] == '\0') continue;  // no usable adapter: no OU
        ok = X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value), -1, -1,
                                        0) == 1;
    }
    // The signature comes last because it covers the subject and the public key set before it.
    ok = ok && X509_REQ_set_subject_name(req.get(), name) == 1 &&
         X509_REQ_set_pubkey(req.get(), key) == 1 && X509_REQ_sign(req.get(), key, EVP_sha1()) > 0;
    // X509_REQ_set_subject_name copies the name, so it is freed here on success and failure alike.
    X509_NAME_free(name);
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* pem = nullptr;
    long length = 0;
    if (!ok || !bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1 ||
        (length = BIO_get_mem_data(bio.get(), &pem)) <= 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to build the certificate request\n");
        return "";
    }
    return std::string(pem, size_t(length));
}

// A 200 answer's body: stored only when it is a certificate for our key and device id.
// true when stored.
bool takeCertificate(Job* job, ZRHTTPRequest_s* request, EVP_PKEY* key) {
    std::string body;
    char buffer[1024];
    int n;
    while ((n = ZRHTTPRequest__receiveResponseBody(request, buffer, sizeof buffer)) > 0) {
        // The cap equals what checkNeedKey reads of the file, so a stored certificate is later
        // read whole. With 4000 bytes held, 96 more still fit and 97 are refused.
        if (body.size() + size_t(n) > kCertReadMax) {
            zrlog__print(kTag, ZRLOG_ERROR, "The certificate answer passes %d bytes: refused\n",
                         int(kCertReadMax));
            return false;
        }
        body.append(buffer, size_t(n));
    }
    if (n < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to read the certificate: %d\n", n);
        return false;
    }
    // The same tests as in checkNeedKey, made on the body in memory, so a certificate that gets
    // past them should also satisfy ready().
    X509Ptr cert = parseCertificate(body);
    if (!cert || commonNameCheck(cert.get(), job->deviceId) != 0 ||
        X509_check_private_key(cert.get(), key) != 1) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "The answer is no certificate for this device and key: refused\n");
        return false;
    }
    int rc = writeFileAtomic(job->certPath, body.data(), body.size());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to write the certificate '%s': %d\n",
                     job->certPath.c_str(), rc);
        return false;
    }
    zrlog__print(kTag, ZRLOG_MESSAGE, "*** WE GOT A GOOD CERTIFICATE ***\n");
    return true;
}

// Returns nothing: whatever fails here, settle() looks at the files afterwards and arms the next
// try.
void upload(Job* job, const std::string& csr, EVP_PKEY* key) {
    std::string endpoint = KTCryptoKey__endpoint(job->settings);
    uint16_t port = 0;
    char scheme[32], host[256];
    if (ZRHTTP__parseURL(endpoint.c_str(), &port, scheme, sizeof scheme, host, sizeof host, nullptr,
                         0, nullptr, 0) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to connect to CSR server!\n");
        return;
    }
    zrlog__print(kTag, ZRLOG_MESSAGE, "TALKING TO SERVICE @ %s\n", host);
    int t = job->settings.timeoutMs;
    ZRHTTPConnection_s* connection = nullptr;
    // The connection is made as "https" whatever scheme the endpoint names. Only its host and port
    // are used, since the request path is built below.
    if (ZRHTTPConnection__new(&connection, "https", host, port, ZRHTTP_FLAG_SECURE, t, t, t) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to connect to CSR server!\n");
        return;
    }
    char path[256];
    snprintf(path, sizeof path, "/svc/csr/%s/%s", job->mac, job->deviceId);
    ZRHTTPRequest_s* request = nullptr;
    if (ZRHTTPConnection__newRequest(connection, &request, "PUT", path, nullptr) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed create PUT request!\n");
        ZRHTTPConnection__destroy(connection);
        return;
    }
    char length[32];
    snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(csr.size()));
    int rc = ZRHTTPRequest__addRequestHeader(request, "Content-Length", length);
    // A write may take part of the body, so a 1000-byte request can go as 600 and then 400. A
    // result of 0 becomes ZR_EIO and ends the loop.
    for (size_t sent = 0; rc >= 0 && sent < csr.size();) {
        rc = ZRHTTPRequest__writeRequestBody(request, csr.data() + sent, csr.size() - sent);
        if (rc > 0)
            sent += size_t(rc);
        else if (rc == 0)
            rc = ZR_EIO;
    }
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to write request body: %d\n", rc);
    } else {
        char reason[128] = "";
        int status =
            ZRHTTPRequest__receiveResponseHeader(request, nullptr, 0, reason, sizeof reason);
        zrlog__print(kTag, ZRLOG_MESSAGE, "%s\n", kDashes);
        zrlog__print(kTag, ZRLOG_MESSAGE, "RESP:   %d [%s]\n", status, reason);
        zrlog__print(kTag, ZRLOG_MESSAGE, "%s\n", kDashes);
        // Only a 200 can store anything. Other positive statuses have the start of their body
        // logged, and a negative result is a failed receive with nothing to read.
        if (status == 200) {
            takeCertificate(job, request, key);
        } else if (status > 0) {
            char body[512];
            int n = ZRHTTPRequest__receiveResponseBody(request, body, sizeof body);
            if (n > 0) zrlog__hexdump(kTag, ZRLOG_MESSAGE, body, size_t(n), nullptr);
        }
        zrlog__print(kTag, ZRLOG_MESSAGE, "%s\n", kDashes);
    }
    // The request was made from the connection, so it is destroyed first.
    ZRHTTPRequest__destroy(request);
    ZRHTTPConnection__destroy(connection);
}

// One attempt. false when a local failure ends the job for the rest of the run.
bool attempt(Job* job) {
    KeyPtr key = loadOrMakeKey(job);
    if (!key) return false;
    // pickMac leaves the field alone when no adapter qualifies, so without this an address from an
    // earlier attempt would be used again.
    job->mac[0] = '\0';
    pickMac(job);
    std::string csr = makeRequest(job, key.get());
    if (csr.empty()) return false;
    upload(job, csr, key.get());
    return true;
}

// After an attempt, or when the timer found the files usable: done, or armed again.
void settle(Job* job) {
    if (ready(job)) {
        complete(job);
        return;
    }
    ++job->attempts;
    arm(job, KTCryptoKey__retryDelay(job->settings, job->attempts));
}

int KTCryptoKey__generate(void* arg) {
    Job* job = static_cast<Job*>(arg);
    zrtp__setActivity("CRYPTO-KEY");
    // After a local failure no timer is armed, so the release below drops the last reference and
    // the job is gone.
    if (attempt(job)) settle(job);
    release(job);
    return 0;
}

void dropWork(void* arg) {
    release(static_cast<Job*>(arg));
}

int onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    Job* job = static_cast<Job*>(event->data);
    {
        Registry& r = registry();
        ZRMutexLock lock(r.mutex);
        if (job->timer != event) return 0;  // taken away by the shut-down
        // Whoever finds the handle in job->timer gives it back, here or in the shut-down; clearing
        // it under the mutex keeps both from doing so.
        zrevent__dnref(job->timer);
        job->timer = nullptr;
    }
    ++job->refs;  // this callback's own hold: the removal below may release the timer's
    zrem__removeEvent(event, 0);
    if (ready(job)) {
        complete(job);
    } else {
        ++job->refs;  // the pool item's
        int rc = zrtp__doworkEx(job->pool, KTCryptoKey__generate, dropWork, job);
        if (rc != 0) {
            // The item was not taken, so its hold is undone by hand. The count cannot reach zero
            // here because this callback still has its own.
            --job->refs;
            zrlog__print(kTag, ZRLOG_ERROR, "Cannot queue the key work: %d\n", rc);
            // No attempt ran, so attempts stays as it is; the delay is chosen as if one more had
            // failed.
            arm(job, KTCryptoKey__retryDelay(job->settings, job->attempts + 1));
        }
    }
    release(job);
    return 0;
}

}  // namespace

int checkNeedKey(const char* keyPath, const char* certPath, const char* deviceId) {
    if (certPath == nullptr || keyPath == nullptr) return 1;
    if (KTFile__stat(certPath, nullptr) != 0 || KTFile__stat(keyPath, nullptr) != 0) return 1;
    // Without a device id the existence of both files is enough, and neither is opened.
    if (deviceId == nullptr) return 0;
    std::string pem;
    if (!readHead(certPath, kCertReadMax, &pem)) return 1;
    X509Ptr cert = parseCertificate(pem);
    if (!cert || commonNameCheck(cert.get(), deviceId) != 0) return 1;
    // A certificate for another key cannot serve TLS: it must be made again, with the key.
    KeyPtr key = readKey(keyPath);
    if (key && X509_check_private_key(cert.get(), key.get()) == 1) return 0;
    zrlog__print(kTag, ZRLOG_WARNING, "checkNeedKey: the certificate does not belong to the key\n");
    return 1;
}

void KTCryptoKey__setSettings(const KTCryptoKeySettings& settings) {
    Registry& r = registry();
    ZRMutexLock lock(r.mutex);
    r.settings = settings;
}

// With the default settings, failures 1 to 10 are each followed by 6000 ms and the 11th and later
// ones by 1800000 ms.
int KTCryptoKey__retryDelay(const KTCryptoKeySettings& settings, int failedAttempts) {
    return failedAttempts <= kFailuresBeforeLongWait ? settings.retryDelayMs
                                                     : settings.laterDelayMs;
}

std::string KTCryptoKey__endpoint(const KTCryptoKeySettings& settings) {
    if (!settings.svcurlcrypto.empty()) return settings.svcurlcrypto;
    if (!settings.xconnecturlsecure.empty()) return settings.xconnecturlsecure;
    if (!settings.svcurl.empty()) return settings.svcurl;
    return settings.secureEndpoint;
}

int KTCryptoKey__startJob(zrem_s* em, zrtp_s* pool, const char* deviceId, const char* keyPath,
                          const char* certPath, KTCryptoKey_complete_fn completion) {
    if (em == nullptr || pool == nullptr || deviceId == nullptr || keyPath == nullptr ||
        certPath == nullptr || deviceId[0] == '\0')
        return ZR_EINVAL;
    Job* job = new (std::nothrow) Job;
    if (job == nullptr) return ZR_ENOMEM;
    job->em = em;
    job->pool = pool;
    snprintf(job->deviceId, sizeof job->deviceId, "%s", deviceId);
    job->keyPath = keyPath;
    job->certPath = certPath;
    job->completion = completion;
    Registry& r = registry();
    {
        ZRMutexLock lock(r.mutex);
        // Lets jobs arm timers again when the key job is started after an earlier shut-down in the
        // same process.
        r.stopping = false;
        job->settings = r.settings;
        r.jobs.insert(job);
    }
    int rc = arm(job, job->settings.firstDelayMs);
    release(job);  // the timer holds the job from here
    // Only rc is read here: if arming failed, the release above has already deleted the job.
    return rc < 0 ? rc : int(ZR_EINPROGRESS);
}

void KTCryptoKey__shutdown() {
    Registry& r = registry();
    std::vector<zrevent_s*> timers;
    {
        ZRMutexLock lock(r.mutex);
        r.stopping = true;
        // Each handle moves from its job to the local list. A timer that fires meanwhile finds
        // job->timer different from its event and does nothing.
        for (Job* job : r.jobs) {
            if (job->timer != nullptr) timers.push_back(job->timer);
            job->timer = nullptr;
        }
    }
    // Outside the lock: on the manager's own thread the removal calls back at once, and the
    // call back releases the job.
    for (zrevent_s* timer : timers) {
        zrem__removeEvent(timer, 0);
        zrevent__dnref(timer);
    }
}
