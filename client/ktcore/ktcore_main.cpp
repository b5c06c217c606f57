// The engine's composition root: settings, the start-up order and the tear-down order.
#include "client/ktcore/ktcore_main.h"

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/ktcore/ktcore_diag.h"
#include "client/ktcore/ktcore_idsettings.h"
#include "client/ktcore/ktcore_valtoken.h"
#include "client/ktcore/ktcoremgr.h"
#include "client/ktcore/ktpf_accounting.h"
#include "client/ktcore/ktpf_advfeature.h"
#include "client/ktcore/ktpf_twitter.h"
#include "client/ktcore/ktpf_upnp.h"
#include "client/ktcore/ktsharemon.h"
#include "client/ktcore/ktsvc_plex.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "client/xjimport/ktpf_sync.h"
#include "client/xjimport/xjfsevent.h"
#include "client/xjimport/xjimportengine.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktevent.h"
#include "core/ktfork2.h"
#include "core/ktmap.h"
#include "core/ktsettings.h"
#include "core/kturl.h"
#include "media/ktmediaprog.h"
#include "media/kttranscode_ffmpeg.h"
#include "media/kttranscode_gd.h"
#include "media/kttranscode_img.h"
#include "media/ktvfs_fsdbmeta_hls.h"
#include "net/ktemdiag.h"
#include "net/ktfsserver.h"
#include "net/kthttpconnpool.h"
#include "net/ktnodepkt.h"
#include "net/ktrpcevtsrv.h"
#include "net/ktsnmp.h"
#include "net/ktsslserver.h"
#include "net/kttcpserver.h"
#include "net/kttpdiag.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrdatadir.h"
#include "runtime/zrdebug.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrhttp.h"
#include "runtime/zrhttp_ssl.h"
#include "runtime/zrlockfile.h"
#include "runtime/zrlog.h"
#include "runtime/zrsignal.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char* const kTag = "KTCORE";

// The process-wide engine context. The settings are written by pre-initialisation only; the
// object references are guarded by objects (the start-up thread, key completions and the
// accessors meet there); running and stopRequested by the engine mutex.
struct Engine {
    zrmutex_s* mutex = nullptr;  // "ktcore_main:947"
    zrcond_s* cond = nullptr;
    int running = 0;
    bool started = false;
    bool finished = false;
    bool stopRequested = false;
    zrem_s* em = nullptr;  // guarded by mutex for the stoppers; owned by the engine thread
    zrcrypto_s* crypto = nullptr;
    KTRef<KTProperties> store;
    KTCoreSettings settings;
    std::string programPath;
    std::atomic<uint32_t> nodeFlags{0};
    std::atomic<int> lastSignal{0};
    zrsocket_t wake[2] = {ZRSOCKET_INVALID, ZRSOCKET_INVALID};
    std::atomic<zrsocket_t> wakeWriter{ZRSOCKET_INVALID};
    zrevent_s* wakeEvent = nullptr;

    // The start-up thread's device identity: id, need-key flag and the retry wait.
    KTCoreDeviceID* identity = nullptr;
    char deviceId[64] = {};
    std::atomic<bool> deviceIdReady{false};

    std::mutex objects;
    bool closed = false;  // the tear-down began: no object is added any more
    zrtp_s* pool = nullptr;
    KTRef<KTHTTPConnPool> connPool;
    KTRef<IKTDiagWebUI> poolPage;
    KTRef<IKTDiagWebUI> emPage;
    KTRef<IKTTCPServerExt> tcp;
    // The local pipe is served by a server and pool of its own, so that the owner's control
    // calls answer even while every thread of the main pool is busy with network clients.
    zrtp_s* pipePool = nullptr;
    KTRef<IKTTCPServerExt> pipeTcp;
    KTRef<IKTHTTPServerExt> http;
    KTRef<IKTTCPServerClientFactory> tls;
    KTRef<IKTHTTPServerHandler> defaultHandler;
    KTRef<IKTRPCEventServer> eventServer;
    KTRef<IKTSVCNode> node;
    KTRef<KTSVCMultiplex> mux;
    KTRef<KTVFSBackgroundQueue> queue;
    KTRef<KTShareMonitor> shareMonitor;  // registered as "sharing"; its timer goes at tear-down
    KTRef<KTUPNPMSServer> mediaServer;   // behind the factory "upnp"; shut down at tear-down
    KTRef<KTCoreManager> manager;
    KTRef<KTCoreCtrlRPC> ctrl;
    KTRef<IKTEventSink> mediaSettings;  // subscribed while the queue and the manager live
    // The client task queue, the import's adapters over the multiplexer and the started service
    // cache: what the folder-sync feature drives. Stopped before the multiplexer, freed after it.
    std::unique_ptr<XJImportEngine> imports;
    // The factory "foldersync", left before the bundle's queue stops.
    KTRef<IKTSVCFeatureFactory> folderSync;
    // The validator of every endpoint's access settings; lives as long as the process, so that
    // no endpoint outlives it.
    KTCoreValtokenJudge valtokens;
};

Engine g;

// The access settings every endpoint shares, with the engine's valtoken judge.
KTRPCAccess engineAccess() {
    KTRPCAccess access = g.settings.access;
    g.valtokens.fill(&access);
    return access;
}

// Every catalogue's search settings: the engine's settings with the signed-in owner's id, which
// follows the service cache's credential. Guarded by its own mutex, as the cache's listener runs
// on whichever thread changed the credential.
struct SearchSettings {
    std::mutex mutex;
    KTVFSFSDBSearchSettings current;
};
SearchSettings& searchSettings() {
    static SearchSettings* s = new SearchSettings;  // the cache may call after static exit
    return *s;
}

void applySearchSettings(const KTVFSFSDBSearchSettings& fromStore) {
    SearchSettings& s = searchSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string signedIn = s.current.signedInUserId;
    s.current = fromStore;
    s.current.signedInUserId = signedIn;
    KTVFSFSDBSearch__applySettings(s.current);
}

// The cache's valtoken listener: the owner's id as 32 hexadecimal digits, empty when nobody is
// signed in or the credential does not decode. The credential came from the cloud service
// itself, so its user id can be taken as the owner's.
void followSignedInUser(const char* valtoken) {
    std::string userId;
    zrvaltoken_s token;
    char hex[33];
    if (valtoken && *valtoken && zrvaltoken__parse(valtoken, -1, &token, sizeof token) == 0 &&
        zruuid__format(token.userId, hex, sizeof hex, ZRUUID_PLAIN) == 32)
        userId = hex;
    SearchSettings& s = searchSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.current.signedInUserId == userId) return;
    s.current.signedInUserId = userId;
    KTVFSFSDBSearch__applySettings(s.current);
    zrlog__print(kTag, ZRLOG_INFO, "Search: %s\n",
                 userId.empty() ? "nobody signed in" : "the owner's objects include unowned ones");
}

// After a change of a media setting, fills the media settings again from the store and hands
// them to the queue's own command hooks and to the catalogues' media-task policy; after a
// sign-in stored a new "valtoken", hands it to the valtoken judge as the owner's.
class MediaSettingsSink : public KTObjImpl<IKTEventSink> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTEventSink*>(this), out);
        return ZR_ENOENT;
    }
    int onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) override {
        KTRef<IKTStr> name;
        if (!domain || !value ||
            strcmp(domain->getString(), KTEVENT_TOPIC_PROPERTY_CHANGED.getString()) != 0 ||
            name.query(value, KTTYPE_IID_IKTSTR) != 0)
            return 0;
        if (name->getString() && strcmp(name->getString(), "valtoken") == 0) {
            // A sign-in changes whose token is the owner's.
            KTCoreValtokenSettings tokens = g.settings.valtoken;
            tokens.ownerToken = KTSettings__text(g.store.get(), "valtoken");
            g.valtokens.setSettings(tokens);
            return 0;
        }
        if (!isMediaSetting(name->getString())) return 0;
        KTVFSBGXcodeSettings media;
        KTXcodePolicy__fillSettings(g.store.get(), &media);
        KTRef<KTVFSBackgroundQueue> queue;
        KTRef<KTCoreManager> manager;
        {
            std::lock_guard<std::mutex> lock(g.objects);
            queue = g.queue;
            manager = g.manager;
        }
        if (queue) queue->setMediaSettings(media);
        if (manager) manager->setMediaSettings(media);
        return 0;
    }

  private:
    static bool isMediaSetting(const char* name) {
        if (!name) return false;
        for (const ZRSettingRow& row : KTSETTINGS_MEDIA)
            if (strcmp(row.name, name) == 0) return true;
        return false;
    }
};

// An unsigned number as text, base by its prefix ("0x" hexadecimal, "0" octal) or decimal only;
// absent or malformed: the default (a malformed value is logged).
int readNumber(KTProperties* store, const char* name, int fallback, bool decimalOnly = false) {
    std::string text = KTSettings__text(store, name);
    if (text.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    unsigned long value = strtoul(text.c_str(), &end, decimalOnly ? 10 : 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' ||
        value > unsigned(INT_MAX)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Setting %s: '%s' is no number; using %d\n", name,
                     text.c_str(), fallback);
        return fallback;
    }
    return int(value);
}

// Text cut to room - 1 characters, as the fixed buffers of the settings hold it.
std::string cut(std::string text, size_t room) {
    if (text.size() > room - 1) text.resize(room - 1);
    return text;
}

bool isFolder(const std::string& path) {
    KTFile_stat_s st{};
    return KTFile__stat(path.c_str(), &st) == 0 && (st.mode & KTFILE_MODE_DIR) != 0;
}

// An absolute form of path (relative ones are taken from the current folder).
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    if (path.empty() || path == ".") return cwd;
    std::string rest = path;
    if (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    return std::string(cwd) + "/" + rest;
}

std::string urlText(KTURL* url) {
    char buf[1024];
    if (url == nullptr || url->toString(buf, sizeof buf) < 0) return "";
    return buf;
}

// The signal handler's other end: runs on the engine thread.
int onWake(zrevent_s* event, int, uint32_t, int, void*) {
    char buf[16];
    while (zrsocket_recv(event->socket, buf, sizeof buf, 0) > 0) {
    }
    if (g.lastSignal.load() != 0) KTCore__stopEventLoop();
    return 0;
}

// The control RPC's "shutdown" stops the loop with 123, which becomes the engine's exit code.
int stopLoopForControl(void*, int code) {
    if (g.mutex == nullptr) return ZR_EBADSTATE;
    ZRMutexLock lock(g.mutex);
    g.stopRequested = true;
    if (g.em == nullptr) return ZR_EBADSTATE;
    return zrem__stop(g.em, code);
}

int setEnabledForControl(void*, int enabled) {
    return KTCore__setEnabled(enabled);
}

void postStartupError(int code, const char* message) {
    KTRef<KTMap> map(KTMap__new("ktcore.status.error", 4, 4, nullptr));
    if (!map) return;
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    map->setStringAtKey("errcode", text, 0);
    map->setStringAtKey("message", message, 0);
    KTEvent__post(0, &KTEVENT_TOPIC_STATUS_ERROR, map->obj(), nullptr);
}

// The device id in the form the share notifiers take: a base32 id of at most 26 characters as
// it is, else a UUID's 16 bytes in base32.
std::string nodeFormId(const char* id) {
    uint8_t bytes[32];
    size_t length = strlen(id);
    if (length <= 26 && zrbase32__decode(id, ptrdiff_t(length), bytes, sizeof bytes) >= 0)
        return id;
    uint8_t uuid[16];
    char text[40];
    if (zruuid__parse(id, uuid) == 0 && zrbase32__encode(uuid, 16, text, sizeof text) >= 0)
        return text;
    return id;
}

void logAddress(int level, const char* format, const zrsockaddr_s& a) {
    unsigned port = (unsigned(a.data[0]) << 8) | a.data[1];
    zrlog__print(kTag, level, format, a.data[2], a.data[3], a.data[4], a.data[5], port);
}

zrsockaddr_s ipv4Any(int port) {
    zrsockaddr_s a{};
    a.family = ZRSOCKET_FAMILY_IPV4;
    a.data[0] = uint8_t((port >> 8) & 0xff);
    a.data[1] = uint8_t(port & 0xff);
    return a;
}

}  // namespace

// ---- settings --------------------------------------------------------------------------------

int KTCore__fillSettings(KTCoreSettings* out, const char* programPath, KTProperties* store) {
    if (out == nullptr) return ZR_EINVAL;
    KTCoreSettings s;
    std::string install = cut(KTSettings__text(store, "installdir"), 512);
    if (install.empty()) {
        std::string program = programPath != nullptr ? programPath : "";
        size_t slash = program.rfind('/');
        install = slash == std::string::npos ? "." : program.substr(0, slash);
        if (install.empty()) install = "/";
    }
    s.installdir = cut(absolute(install), 512);
    std::string data = cut(KTSettings__text(store, "datadir"), 512);
    s.datadir = cut(absolute(data.empty() ? "." : data), 512);
    if (store != nullptr) {
        store->setString("installdir", s.installdir.c_str());
        store->setString("datadir", s.datadir.c_str());
    }
    KTFile__mkdirs(s.installdir.c_str(), 0755);
    KTFile__mkdirs(s.datadir.c_str(), 0700);

    // Never a folder relative to the current one: whoever controls that folder would choose
    // which servers the engine trusts.
    std::string ownCerts = s.installdir + "/../etc/certs";
    if (isFolder(ownCerts)) {
        s.certsFolder = ownCerts;
    } else if (isFolder(KTCORE_SYSTEM_CERTS)) {
        s.certsFolder = KTCORE_SYSTEM_CERTS;
    } else {
        s.certsFolder = ownCerts;
    }
    s.certsFolder = cut(s.certsFolder, 256);

    char userDir[4096];
    if (zrsys__getDataDir(userDir, sizeof userDir) == 0) {
        std::string base = userDir;
        if (base.back() != '/') base += '/';
        s.keyPath = cut(base + "ktcore.key", 256);
        s.certPath = cut(base + "ktcore.cert", 256);
    }

    s.logseverity = readNumber(store, "logseverity", 8);
    s.httplogseverity = readNumber(store, "httplogseverity", 5);
    s.debugReportStyle = readNumber(store, "debug_reportstyle", 0);
    s.debugReportLevel = readNumber(store, "debug_reportlevel", 32);
    s.packettrace = readNumber(store, "packettrace", 0, true);
    std::string type = cut(KTSettings__text(store, "zremtype"), 32);
    if (!type.empty()) s.zremtype = type;
    s.nthreads = readNumber(store, "nthreads", 24);
    if (s.nthreads == 0) s.nthreads = 24;
    s.tcpport = readNumber(store, "tcpport", 0);
    s.svcudpport = readNumber(store, "svcudpport", 0);
    if (s.tcpport > 65535) s.tcpport = 0;
    if (s.svcudpport > 65535) s.svcudpport = 0;
    std::string svcurl = cut(KTSettings__text(store, "svcurl"), 128);
    if (!svcurl.empty()) s.svcurl = svcurl;
    s.apiurl = cut(KTSettings__text(store, "apiurl"), 128);
    if (s.apiurl.empty()) {
        KTURL* url = nullptr;
        if (KTURL__newAPIURL(s.svcurl.c_str(), &url) == 0) s.apiurl = cut(urlText(url), 128);
        if (url) url->dnref();
    }
    s.fileurl = cut(KTSettings__text(store, "fileurl"), 128);
    if (s.fileurl.empty()) {
        KTURL* url = nullptr;
        if (KTURL__newFilesURL(s.svcurl.c_str(), &url) == 0) s.fileurl = cut(urlText(url), 128);
        if (url) url->dnref();
    }
    s.tunnelindex = readNumber(store, "tunnelindex", 0, true);
    s.tunnelip = cut(KTSettings__text(store, "tunnelip"), 512);
    s.uipath = KTSettings__text(store, "uipath");
    std::string type2 = KTSettings__text(store, "pptype");
    if (type2.empty()) type2 = KTSettings__text(store, "sku-pptype");
    if (!type2.empty()) s.deviceType = cut(type2, 128);

    std::string enabled = KTSettings__text(store, "ktcore.enabled");
    if (store != nullptr && store->getString("ktcore.enabled", nullptr, 0) >= 0 &&
        (enabled.empty() || strchr("1TtYy", enabled[0]) == nullptr))
        s.nodeFlags |= KTCORE_NODE_DISABLED;

    std::string diagauth = KTSettings__text(store, "diagauth");
    if (!diagauth.empty()) s.diag.diagauth = cut(diagauth, 256);
    s.diag.svcid = KTSettings__text(store, "BL.xjsvcid");
    if (s.diag.svcid.empty()) s.diag.svcid = KTSettings__text(store, "svcid");
    s.diag.skuId = KTSettings__text(store, "sku-id");
    s.diag.skuName = KTSettings__text(store, "sku-name");
    s.diag.skuUserName = KTSettings__text(store, "sku-username");
    s.diag.boardVersion = KTSettings__text(store, "BL.xjboardver");
    s.diag.serialNumber = KTSettings__text(store, "BL.xjserialno");
    s.diag.fsVersion = KTSettings__text(store, "FS.xjfsversion");
    KTSettings__fillTrustedSubnet(store, &s.diag.trustedSubnet);

    s.node.xconnecturl = KTSettings__text(store, "xconnecturl");
    s.node.svcurl = s.svcurl;
    std::string cloudhost = KTSettings__text(store, "cloudhost");
    if (!cloudhost.empty()) s.node.cloudhost = cloudhost;
    s.node.devicename = KTSettings__text(store, "devicename");
    s.node.skuUsername = KTSettings__text(store, "sku-username");
    s.node.advertiseTcp = KTSettings__text(store, "advertise_tcp");
    s.node.advertiseUdp = KTSettings__text(store, "advertise_udp");
    s.node.boardVersion = KTSettings__text(store, "BL.xjboardver");
    s.node.serialNumber = KTSettings__text(store, "BL.xjserialno");
    s.node.tunipalt = KTSettings__text(store, "tunipalt");
    s.node.timerMs = readNumber(store, "svc_timer_ms", s.node.timerMs);
    std::string period = KTSettings__text(store, "childcountscanperiodms");
    if (!period.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(period.c_str(), &end, 0);
        if (errno == 0 && *end == '\0' && period[0] != '-' && value <= uint64_t(INT64_MAX))
            s.childcountscanperiodms = int64_t(value);
        else
            zrlog__print(kTag, ZRLOG_WARNING, "Setting %s: '%s' is no number; using %lld\n",
                         "childcountscanperiodms", period.c_str(),
                         static_cast<long long>(s.childcountscanperiodms));
    }
    s.node.notifyMs = readNumber(store, "svc_notify_ms", s.node.notifyMs);
    s.search.lazyLoad = readNumber(store, "search.lazyload", 0) != 0;
    KTXcodePolicy__fillSettings(store, &s.media);

    KTCoreIdentity__fillSettings(store, &s.sysfp, &s.deviceId, &s.key);
    s.deviceId.certsFolder = isFolder(s.certsFolder) ? s.certsFolder : "";
    s.deviceId.keyPath = s.keyPath;
    s.deviceId.certPath = s.certPath;

    s.ctrlrpc.xconnecturlsecure = cut(KTSettings__text(store, "xconnecturlsecure"), 256);
    KTSettings__fillTrustedSubnet(store, &s.ctrlrpc.trustedSubnet);
    s.access.trustedSubnet = s.ctrlrpc.trustedSubnet;
    s.valtoken.svcurl = s.svcurl;
    s.valtoken.ownerToken = KTSettings__text(store, "valtoken");
    std::string ctrlPort = KTSettings__text(store, "tcpport");
    if (!ctrlPort.empty()) s.ctrlrpc.tcpport = ctrlPort;
    std::string ctrlUdpPort = KTSettings__text(store, "udpport");
    if (!ctrlUdpPort.empty()) s.ctrlrpc.udpport = ctrlUdpPort;
    std::string svcidkey = KTSettings__text(store, "svcidkey");
    if (!svcidkey.empty()) s.ctrlrpc.svcidkey = svcidkey;
    *out = std::move(s);
    return 0;
}

int KTCore__readSettings(const char* programPath, KTProperties* store) {
    int rc = KTCore__fillSettings(&g.settings, programPath, store);
    if (rc != 0) return rc;
    const KTCoreSettings& s = g.settings;
    zrlog__setLevel(s.logseverity);
    zrdebug__configure(s.debugReportStyle, s.debugReportLevel);
    if (s.packettrace >= 1) KTNodePkt__setTraceLevel(s.packettrace);
    KTSysFP__setSettings(s.sysfp);
    KTCryptoKey__setSettings(s.key);
    applySearchSettings(s.search);
    g.valtokens.setSettings(s.valtoken);
    return 0;
}

const KTCoreSettings& KTCore__getSettings() {
    return g.settings;
}

void KTCore__setUserAgent() {
    // The cloud service reads this suffix in the form it knows; the kernel's release numbers
    // stand where it expects the system's version, and there are no service packs.
    int major = 0, minor = 0, build = 0;
    struct utsname name {};
    if (uname(&name) == 0) sscanf(name.release, "%d.%d.%d", &major, &minor, &build);
    char suffix[128];
    snprintf(suffix, sizeof suffix, " %s/%s Windows/%d.%d.%d_SP%d.%d", "RARAZUV", "4.5.5.26", major,
             minor, build, 0, 0);
    ZRHTTP__setUserAgentSuffix(suffix);
    zrlog__print(kTag, ZRLOG_INFO, "User Agent '%s'\n", suffix);
}

// ---- life cycle ------------------------------------------------------------------------------

int KTCore__preInit(const char* programPath) {
    g.programPath = programPath != nullptr ? programPath : "";
    if (g.crypto == nullptr) zrcrypto__init(&g.crypto);
    KTEvent__init();
    if (g.mutex == nullptr) zrmutex__new_named(&g.mutex, "ktcore_main:947");
    if (g.cond == nullptr) zrcond__new(&g.cond);
    g.started = g.finished = g.stopRequested = false;
    g.lastSignal = 0;
    int rc = KTProperties__getInstance(g.store.put());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "No property store installed: %d (%s)\n", rc,
                     zrerror__name(rc));
        return rc;
    }
    return KTCore__readSettings(g.programPath.c_str(), g.store.get());
}

int KTCore__stopEventLoop() {
    if (g.mutex == nullptr) return ZR_EBADSTATE;
    ZRMutexLock lock(g.mutex);
    g.stopRequested = true;
    if (g.em == nullptr) return ZR_EBADSTATE;
    zrem__stop(g.em, 0);
    return 0;
}

void KTCore__onSignal(int signal) {
    // Async-signal-safe: an atomic store and one send(2) on the non-blocking wake pair; a full
    // pair means a wake is already pending.
    int saved = errno;
    g.lastSignal.store(signal);
    zrsocket_t writer = g.wakeWriter.load();
    if (writer != ZRSOCKET_INVALID) zrsocket_send(writer, "s", 1, 0);
    errno = saved;
}

int KTCore__getLastSignal() {
    return g.lastSignal.load();
}

int KTCore__stop() {
    if (g.mutex == nullptr) return 0;
    bool finished;
    {
        ZRMutexLock lock(g.mutex);
        g.stopRequested = true;
        if (g.running && g.em != nullptr) zrem__stop(g.em, 0);
        while (g.running) zrcond__wait(g.cond, g.mutex);
        finished = g.finished;
    }
    // The eventers' threads must not outlive the engine (nor run while static objects go).
    XJEventers__shutdown();
    // An engine thread that has not yet started still takes the mutex; it stays until then.
    if (finished) {
        zrcond__destroy(g.cond);
        zrmutex__destroy(g.mutex);
        g.cond = nullptr;
        g.mutex = nullptr;
    }
    if (g.crypto != nullptr) {
        zrcrypto__cleanup(g.crypto);
        g.crypto = nullptr;
    }
    return 0;
}

// ---- accessors -------------------------------------------------------------------------------

int KTCore__getServiceNode(IKTSVCNode** out) {
    if (out == nullptr) return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(g.objects);
    *out = g.node.get();
    if (*out == nullptr) return ZR_ENOENT;
    (*out)->upref();
    return 0;
}

int KTCore__getManager(IKTCoreManager** out) {
    if (out == nullptr) return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(g.objects);
    *out = g.manager.get();
    if (*out == nullptr) return ZR_ENOENT;
    (*out)->upref();
    return 0;
}

int KTCore__getMultiplex(IKTSVCMultiplex** out) {
    if (out == nullptr) return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(g.objects);
    *out = g.mux.get();
    if (*out == nullptr) return ZR_ENOENT;
    (*out)->upref();
    return 0;
}

const char* KTCore__getDeviceIDBuffer() {
    return g.deviceIdReady.load(std::memory_order_acquire) ? g.deviceId : "";
}

int KTCore__setEnabled(int enabled) {
    KTRef<IKTSVCNode> node;
    if (KTCore__getServiceNode(node.put()) != 0) return ZR_EBADSTATE;
    KTCore__beginConfigWrite();
    if (g.store) g.store->setString("ktcore.enabled", enabled ? "1" : "0");
    KTCore__endConfigWrite();
    if (enabled) {
        g.nodeFlags &= ~uint32_t(KTCORE_NODE_DISABLED);
        return node->goOnline();
    }
    g.nodeFlags |= KTCORE_NODE_DISABLED;
    return node->goOffline();
}

int KTCore__queueJob(int (*fn)(void*), void (*cleanup)(void*), void* arg) {
    std::lock_guard<std::mutex> lock(g.objects);
    if (g.pool == nullptr || g.closed) {
        if (cleanup) cleanup(arg);
        return ZR_EBADSTATE;
    }
    return zrtp__doworkEx(g.pool, fn, cleanup, arg);
}

int KTCore__onKeyValid() {
    const KTCoreSettings& s = g.settings;
    zrlog__print(kTag, ZRLOG_INFO, "CRYPTO KEY: VALID [%s]\n", KTCore__getDeviceIDBuffer());
    zrhttp_ssl__useCertificate(s.certPath.c_str(), s.keyPath.c_str());
    std::lock_guard<std::mutex> lock(g.objects);
    if (g.closed || !g.tcp || !g.http) return ZR_EBADSTATE;
    if (g.tls) return 0;  // a second completion changes nothing
    KTSSLServerSettings tls;
    tls.ssl_cert = s.certPath;
    tls.ssl_key = s.keyPath;
    tls.ssl_capath = s.certsFolder;
    int rc = KTSSLServer__new(g.tls.put(), &tls, g.http.get());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create TLS server: %d (%s)\n", rc,
                     zrerror__name(rc));
        g.tls.reset();
        return rc;
    }
    rc = g.tcp->addFactory(g.tls.get(), -1);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to add TLS server: %d (%s)\n", rc,
                     zrerror__name(rc));
        KTSSLServer__shutdown(g.tls.get());
        g.tls.reset();
        return rc;
    }
    g.nodeFlags |= KTCORE_NODE_KEY_VALID;
    // The node keeps its creation flags; it answers -16 and changes nothing.
    if (g.node) g.node->setFlags(KTCORE_NODE_KEY_VALID, KTCORE_NODE_KEY_VALID);
    return 0;
}

int KTCore__unregisterDevice() {
    return KTCore__unregisterDevice(g.settings.deviceId);
}

// ---- the start-up thread ---------------------------------------------------------------------

namespace {

void registerFactory(IKTSVCMultiplex* mux, const char* name, int rc,
                     IKTSVCFeatureFactory* factory) {
    if (rc != 0 || !factory || mux->registerFeatureFactory(name, factory, 0) != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to register feature factory \"%s\"\n", name);
}

// The factories "acct", "sharing" (with its cloud and microblog notifiers) and "twitter".
void registerAccountFeatures(IKTSVCMultiplex* mux, const std::string& deviceId) {
    KTPFAccountingSettings accounting;
    accounting.access = engineAccess();
    KTRef<IKTSVCFeatureFactory> acct;
    int rc = KTPFAccountingFeatureFactory__new(acct.put(), g.http.get(), g.em, g.pool, accounting);
    registerFactory(mux, "acct", rc, acct.get());

    KTPFTwitterSettings microblog;
    KTPFTwitter__fillSettings(g.store.get(), &microblog);
    KTShareMonitorSettings sharing;
    KTShareMonitor__fillSettings(g.store.get(), &sharing);
    KTRef<KTShareMonitor> monitor;
    rc = KTShareMonitor__new(monitor.put(), g.em, g.pool, sharing);
    const std::string nodeId = nodeFormId(deviceId.c_str());
    KTRef<IKTShareNotifier> cloud, posts;
    if (rc == 0 &&
        KTShareConnNotifier__new(cloud.put(), nodeId.c_str(), g.settings.svcurl.c_str()) == 0)
        monitor->addNotifier(cloud.get());
    if (rc == 0 && KTPFTwitterNotifier__new(posts.put(), nodeId.c_str(), g.settings.svcurl.c_str(),
                                            mux, microblog) == 0)
        monitor->addNotifier(posts.get());
    registerFactory(mux, "sharing", rc, monitor.get());
    {
        std::lock_guard<std::mutex> lock(g.objects);
        g.shareMonitor = std::move(monitor);
    }

    KTRef<IKTSVCFeatureFactory> twitter;
    rc = KTPFTwitterFeatureFactory__new(twitter.put(), microblog);
    registerFactory(mux, "twitter", rc, twitter.get());
}

// Live streaming: its children come from the folder of the running program; the target bit rate
// is the one of the moment a transcode starts.
void configureLiveStreaming() {
    KTLiveStreamSettings live;
    char installDir[1024];
    if (KTFork2__getInstallDir(installDir, sizeof installDir) == 0) live.installDir = installDir;
    live.hangMs = readNumber(g.store.get(), "xcode2.livehangms", 60000, true);
    live.targetBitrate = [] {
        KTRef<KTProperties> store;
        if (KTProperties__getInstance(store.put()) != 0) return std::string();
        return KTSettings__text(store.get(), "xcode2.targetbitrate");
    };
    ktvfs_fsdbmeta_hls__configure(live);
    ktvfs_fsdbmeta_hls__install();
}

// The transcoders, registered once per process (the registry has no removal) before any
// server or the background queue can search it.
void registerTranscoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            const char* name;
            int (*init)();
        } transcoders[] = {{"JPEG scaler", kttranscode_img__init},
                           {"image-library scaler", kttranscode_gd__init},
                           {"ffmpeg", kttranscode_ffmpeg__init}};
        for (const auto& t : transcoders) {
            const int rc = t.init();
            if (rc == 0)
                zrlog__print(kTag, ZRLOG_INFO, "Transcoder \"%s\": registered\n", t.name);
            else
                zrlog__print(kTag, ZRLOG_ERROR, "Transcoder \"%s\": not registered: %d (%s)\n",
                             t.name, rc, zrerror__name(rc));
        }
        const std::string quality = KTSettings__text(g.store.get(), "VIDEO_QUALITY");
        kttranscode__installTypedOpen(quality.c_str());
    });
    const std::string resample = KTSettings__text(g.store.get(), "gd_resample");
    kttranscode_gd__applyResample(resample.empty() ? nullptr : resample.c_str());
    KTMediaProgSettings programs;
    programs.installdir = g.settings.installdir;
    programs.datadir = g.settings.datadir;
    programs.accelmpeg = KTSettings__text(g.store.get(), "accelmpeg") == "1";
    KTMediaProg__applySettings(programs);
    configureLiveStreaming();
}

// Where the media server's shared albums come from: the device API and file URLs
// ("svcapiurl", "svcfileurl", else derived from "svcurl"); the owner's valtoken is asked at the
// secure URL ("svcurlsecure", else "svcurl"), else the stored one is used.
KTPFUPNPAlbumSettings mediaServerAlbumSettings() {
    KTPFUPNPAlbumSettings albums;
    XJSVCCache__setSettings({KTSettings__text(g.store.get(), "svcurlsecure"), g.settings.svcurl});
    struct {
        const char* name;
        int (*derive)(const char*, KTURL**);
        std::string* out;
    } urls[] = {{"svcapiurl", KTURL__newAPIURL, &albums.apiUrl},
                {"svcfileurl", KTURL__newFilesURL, &albums.fileUrl}};
    for (auto& u : urls) {
        *u.out = KTSettings__text(g.store.get(), u.name);
        KTURL* url = nullptr;
        if (u.out->empty() && u.derive(g.settings.svcurl.c_str(), &url) == 0) *u.out = urlText(url);
        if (url) url->dnref();
    }
    albums.storedValtoken = [] {
        KTRef<KTProperties> store;
        if (KTProperties__getInstance(store.put()) != 0) return std::string();
        return KTSettings__text(store.get(), "valtoken");
    };
    return albums;
}

// The media server and its factory "upnp"; registered before any folder is exported.
void registerMediaServer(IKTSVCMultiplex* mux, const std::string& deviceId) {
    KTUPNPMSSettings settings;
    settings.deviceName = KTSettings__text(g.store.get(), "devicename");
    char host[64] = "";
    if (settings.deviceName.empty() && zrsys__getComputerName(host, sizeof host) == 0 && *host)
        settings.deviceName = host;
    if (settings.deviceName.empty())
        settings.deviceName = KTSettings__text(g.store.get(), "sku-username");
    const std::string key = KTSettings__text(g.store.get(), "upnpms.udnkey");
    if (!key.empty()) settings.udnKey = key;
    KTRef<KTUPNPMSServer> server;
    KTRef<IKTSVCFeatureFactory> factory;
    KTPFUPNPAlbumSettings albums = mediaServerAlbumSettings();
    const int rc = KTUPNPMSFeatureFactory__create(factory.put(), g.tcp.get(), g.http.get(), g.em,
                                                  deviceId.c_str(), settings, &albums,
                                                  g.connPool.get(), server.put());
    registerFactory(mux, "upnp", rc, factory.get());
    std::lock_guard<std::mutex> lock(g.objects);
    if (!g.closed) g.mediaServer = std::move(server);
}

// The client task queue with the import's adapters over the multiplexer, and the service cache
// started (its API URL the node's); made before any folder is exported, as the folder-sync
// feature that drives them is.
void startImports() {
    XJImportEngineSettings settings;
    settings.taskSettings.errorLimit = XJClientTaskSettings__parseErrorLimit(
        KTSettings__text(g.store.get(), "errorlimit").c_str(), settings.taskSettings.errorLimit);
    KTSettings__fillURL(g.store.get(), &settings.taskSettings.drive);
    const std::string texts[] = {
        KTSettings__text(g.store.get(), "import.max_out_of_space_errors"),
        KTSettings__text(g.store.get(), "import.min_out_of_space_file_size_to_retry"),
        KTSettings__text(g.store.get(), "import.min_out_of_space_free_space_to_retry")};
    settings.importSettings =
        XJImportSettings__fromTexts(texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
    // Before the cache starts, so that no credential it fetches goes unheard.
    XJSVCCache__setValtokenListener(followSignedInUser);
    std::unique_ptr<XJImportEngine> imports;
    const int rc = XJImportEngine::create(&imports, static_cast<IKTVFSManager*>(g.mux.get()),
                                          g.node.get(), settings);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create the client task queue: %d (%s)\n",
                     rc, zrerror__name(rc));
    std::lock_guard<std::mutex> lock(g.objects);
    if (!g.closed) g.imports = std::move(imports);
}

// The factory "foldersync": its syncs are automatic imports of the import bundle's queue.
void registerFolderSync(IKTSVCMultiplex* mux) {
    KTPFSyncSettings settings;
    settings.multiplexer = mux;
    {
        std::lock_guard<std::mutex> lock(g.objects);
        settings.context = g.imports ? g.imports->context() : nullptr;
    }
    KTRef<IKTSVCFeatureFactory> factory;
    const int rc = KTPFSyncFeatureFactory__new(factory.put(), settings);
    registerFactory(mux, "foldersync", rc, factory.get());
    std::lock_guard<std::mutex> lock(g.objects);
    if (!g.closed) g.folderSync = factory;
}

// Steps 7 to 9 and 12 of the start-up: what hangs off the multiplexer.
void startMultiplexedServices(const std::string& deviceId) {
    registerTranscoders();
    IKTSVCMultiplex* muxFace = g.mux.get();
    KTRef<KTVFSBackgroundQueue> queue;
    int rc =
        KTVFSBackgroundQueue__new(queue.put(), muxFace, g.em, g.store.get(), &g.settings.media);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create background queue: %d (%s)\n", rc,
                     zrerror__name(rc));
    // Registered before the manager exports any folder, so that every folder gets its feature.
    if (queue && muxFace->registerFeatureFactory(
                     "xcode2", static_cast<IKTSVCFeatureFactory*>(queue.get()), 0) != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to register feature factory \"xcode2\"\n");
    IKTObj* netMgr = nullptr;
    KTCoreNetMgr__new(&netMgr, nullptr, muxFace, g.em, g.pool);
    registerMediaServer(muxFace, deviceId);
    startImports();
    registerFolderSync(muxFace);
    registerAccountFeatures(muxFace, deviceId);

    // The settings go in with the manager: its restore job starts at once and reads them.
    KTCoreManagerSettings ms;
    KTSettings__fillURL(g.store.get(), &ms.url);
    ms.deviceId = deviceId;
    ms.installdir = g.settings.installdir;
    ms.childcountscanperiodms = g.settings.childcountscanperiodms;
    ms.media = g.settings.media;
    KTRef<KTCoreManager> manager;
    rc = KTCoreManager__new(manager.put(), nullptr, muxFace, queue.get(), netMgr, g.em, g.pool,
                            g.node.get(), &ms);
    if (netMgr) netMgr->dnref();
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create service manager: %d (%s)\n", rc,
                     zrerror__name(rc));
    {
        std::lock_guard<std::mutex> lock(g.objects);
        g.queue = std::move(queue);
        g.manager = std::move(manager);
    }
    KTRef<IKTEventSink> sink(new MediaSettingsSink());
    if (KTEvent__subscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, sink.get(), 0) == 0) {
        std::lock_guard<std::mutex> lock(g.objects);
        g.mediaSettings = std::move(sink);
    }
}

void* startRemainingServices(void*) {
    KTCore__startRemainingServices();
    return nullptr;
}

}  // namespace

void KTCore__startRemainingServices() {
    const KTCoreSettings& s = g.settings;
    KTCoreDeviceID* identity = g.identity;
    zrlog__print(kTag, ZRLOG_INFO, "Starting remaining services...\n");
    bool needKey = checkNeedKey(s.keyPath.c_str(), s.certPath.c_str(), nullptr) != 0;
    if (!needKey) {
        zrlog__print(kTag, ZRLOG_INFO, "CRYPTO KEY: PRE-EXIST\n");
        zrhttp_ssl__useCertificate(s.certPath.c_str(), s.keyPath.c_str());
    }
    identity->setNeedKey(needKey);
    zrlog__print(kTag, ZRLOG_INFO, "Using SVCURL [CENTRAL_SERVICE]: %s\n", s.svcurl.c_str());
    int rc = KTCore__getDeviceIDFromService(identity, s.deviceId);
    if (rc == ZR_EACCES) {
        // The service refused our client certificate: ask without it, and make a new one.
        identity->setNeedKey(true);
        zrhttp_ssl__reinit(
            nullptr, s.deviceId.certsFolder.empty() ? nullptr : s.deviceId.certsFolder.c_str());
        rc = KTCore__getDeviceIDFromService(identity, s.deviceId);
    }
    if (rc != 0) {
        postStartupError(rc, "Failed to get Device ID");
        return;
    }
    std::string deviceId = identity->deviceId();
    snprintf(g.deviceId, sizeof g.deviceId, "%s", deviceId.c_str());
    g.deviceIdReady.store(true, std::memory_order_release);
    zrlog__print(kTag, ZRLOG_INFO, "SVCID [CENTRAL_SERVICE]: %s\n", deviceId.c_str());

    {
        std::lock_guard<std::mutex> lock(g.objects);
        if (g.closed) return;
    }
    KTRef<IKTSVCNode> node;
    if (!s.svcurl.empty()) {
        rc = KTSVCNode__new(node.put(), deviceId.c_str(), g.http.get(), g.tcp.get(), g.em, g.pool,
                            s.svcurl.c_str(), nullptr, s.apiurl.c_str(), s.fileurl.c_str(),
                            s.tunnelindex, s.tunnelip.empty() ? nullptr : s.tunnelip.c_str(),
                            s.deviceType.empty() ? nullptr : s.deviceType.c_str(),
                            g.nodeFlags.load(), s.node);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create Service node protocol!\n");
            node.reset();
        }
    }
    if (node) {
        {
            std::lock_guard<std::mutex> lock(g.objects);
            g.node = node;
        }
        zrsockaddr_s udp = ipv4Any(s.svcudpport);
        rc = node->bindUDP(&udp, ZRSOCKADDR_LEN);
        if (rc != 0) {
            logAddress(ZRLOG_ERROR, "Failed to bind UDP socket on %u.%u.%u.%u:%u\n",
                       ipv4Any(s.svcudpport));
            postStartupError(rc, "Failed to bind UDP socket!");
            return;
        }
        logAddress(ZRLOG_INFO, "Bound UDP socket on %u.%u.%u.%u:%u\n", udp);
    }
    zrlog__print(kTag, ZRLOG_INFO, "Device ID: %s\n", nodeFormId(deviceId.c_str()).c_str());

    KTRef<KTSVCMultiplex> mux;
    rc = KTSVCMultiplex__new(mux.put(), node.get(), nullptr, g.http.get(), "/svc/xpl/", g.em,
                             g.pool);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create service multiplexer: %d (%s)\n",
                     rc, zrerror__name(rc));
    } else {
        {
            std::lock_guard<std::mutex> lock(g.objects);
            g.mux = mux;
        }
        if (KTSVCMultiplex__setInstance(mux.get()) != 0)
            zrlog__print(kTag, ZRLOG_ERROR, "SOFT CHECK FAILED: %s (%s:%d)\n",
                         "KTSVCMultiplex__setInstance(g_plex) == 0", "ktcore_main", 2499);
        KTSVCMultiplexSettings muxSettings;
        muxSettings.fileApi = engineAccess();
        mux->setSettings(muxSettings);
        startMultiplexedServices(deviceId);
        KTRef<KTCoreCtrlRPC> ctrl;
        KTRef<KTCoreManager> manager;
        {
            std::lock_guard<std::mutex> lock(g.objects);
            ctrl = g.ctrl;
            manager = g.manager;
        }
        if (ctrl) ctrl->setObjects(manager.get(), mux.get(), node.get());
    }

    zrsockaddr_s tcp = ipv4Any(s.tcpport);
    // A burst of connects beyond the accept queue is dropped by the kernel and retried by the
    // clients a second later: the queue is as long as the listener takes.
    rc = g.tcp->addListener(&tcp, ZRSOCKADDR_LEN, 1024);
    if (rc != 0) {
        logAddress(ZRLOG_ERROR, "Failed to bind TCP socket on %u.%u.%u.%u:%u\n",
                   ipv4Any(s.tcpport));
    } else {
        logAddress(ZRLOG_INFO, "Bound TCP socket on %u.%u.%u.%u:%u\n", tcp);
    }

    needKey = identity->needKey();
    if (!needKey && checkNeedKey(s.keyPath.c_str(), s.certPath.c_str(), deviceId.c_str()) == 0) {
        KTCore__onKeyValid();
    } else if (!s.keyPath.empty() && !s.certPath.empty()) {
        KTFile__unlink(s.keyPath.c_str());
        KTFile__unlink(s.certPath.c_str());
        KTCryptoKey__startJob(g.em, g.pool, deviceId.c_str(), s.keyPath.c_str(), s.certPath.c_str(),
                              KTCore__onKeyValid);
    } else {
        zrlog__print(kTag, ZRLOG_ERROR, "No per-user folder: the device key cannot be made\n");
    }
    KTRef<KTCoreManager> manager;
    {
        std::lock_guard<std::mutex> lock(g.objects);
        manager = g.manager;
    }
    if (manager) manager->postStatus(0, nullptr);
}

// ---- the engine thread -----------------------------------------------------------------------

namespace {

// The tear-down of whatever the start-up built, in order; each step skips what is absent.
void tearDown(zrthread_s* startup, int exitCode) {
    if (g.identity != nullptr) g.identity->shutdown();
    if (startup != nullptr) {
        // The start-up thread may still be building; nothing is torn down before it ends.
        zrthread__join(startup);
        zrthread__destroy(startup);
    }
    // From here on the accessors answer -3 and no key completion adds anything.
    KTRef<IKTSVCNode> node;
    KTRef<KTCoreManager> manager;
    KTRef<KTSVCMultiplex> mux;
    KTRef<KTVFSBackgroundQueue> queue;
    KTRef<KTShareMonitor> shareMonitor;
    KTRef<KTUPNPMSServer> mediaServer;
    KTRef<KTCoreCtrlRPC> ctrl;
    KTRef<IKTEventSink> mediaSettings;
    std::unique_ptr<XJImportEngine> imports;
    KTRef<IKTSVCFeatureFactory> folderSync;
    {
        std::lock_guard<std::mutex> lock(g.objects);
        g.closed = true;
        imports = std::move(g.imports);
        folderSync = std::move(g.folderSync);
        mediaSettings = std::move(g.mediaSettings);
        ctrl = std::move(g.ctrl);
        node = std::move(g.node);
        manager = std::move(g.manager);
        mux = std::move(g.mux);
        queue = std::move(g.queue);
        shareMonitor = std::move(g.shareMonitor);
        mediaServer = std::move(g.mediaServer);
    }
    if (mediaSettings) KTEvent__unsubscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, mediaSettings.get());
    KTCryptoKey__shutdown();
    KTCoreDiag__unregister();
    int signal = g.lastSignal.load();
    if (signal != 0)
        zrlog__print(kTag, ZRLOG_INFO, "Application Shutting down on signal [%d]...\n", signal);
    else
        zrlog__print(kTag, ZRLOG_INFO, "Application Shutting down...\n");
    if (node) node->goOffline();
    if (ctrl) {
        ctrl->shutdown();
        ctrl.reset();
    }
    if (manager) {
        manager->shutdown();
        manager.reset();
    }
    if (mux) KTPFAdvertisedFeature__shutdown(mux.get());
    // No registration kicks a sync from here on; the queue's worker and the cache's end next:
    // both borrow the multiplexer. The folder syncs' features save and leave the queue (still
    // there, stopped) when the multiplexer drops them.
    KTPFSyncFeatureFactory__shutdown(folderSync.get());
    folderSync.reset();
    if (imports) imports->shutdown();
    // "xcode2", "foldersync", "acct", "sharing", "twitter" and "upnp" go with the multiplexer's
    // shutdown. The share monitor's timer holds it until then.
    if (shareMonitor) {
        shareMonitor->shutdown();
        shareMonitor.reset();
    }
    if (queue) {
        queue->shutdown();
        queue.reset();
    }
    if (mux) {
        KTSVCMultiplex__setInstance(nullptr);
        mux->shutdown();
        mux.reset();
    }
    imports.reset();
    // After the multiplexer let the features go: withdraws the device from the network.
    if (mediaServer) {
        mediaServer->shutdown();
        mediaServer.reset();
    }
    node.reset();
    // Nothing here installs an SNMP client; one installed from elsewhere still goes before the
    // event manager it watches its trap socket on.
    KTSNMPClient__setInstance(nullptr);
    if (g.eventServer) {
        if (g.http) g.http->unregisterHandler("/svc/evt", g.eventServer.get());
        KTRPCEventServer__setInstance(nullptr);
        g.eventServer->shutdown();
        g.eventServer.reset();
    }
    KTDiag__shutdown(g.http.get());
    if (g.tcp && g.http) g.tcp->removeFactory(g.http.get());
    if (g.pipeTcp && g.http) g.pipeTcp->removeFactory(g.http.get());
    if (g.emPage) {
        KTDiag__unregisterWebUI(g.emPage.get());
        g.emPage.reset();
    }
    if (g.http) g.http->setDefaultHandler(nullptr);
    g.defaultHandler.reset();
    g.http.reset();
    if (g.tls) {
        if (g.tcp) g.tcp->removeFactory(g.tls.get());
        KTSSLServer__shutdown(g.tls.get());
        g.tls.reset();
    }
    if (g.tcp) {
        g.tcp->stop();
        g.tcp.reset();
    }
    if (g.pipeTcp) {
        g.pipeTcp->stop();
        g.pipeTcp.reset();
    }
    if (g.poolPage) {
        KTDiag__unregisterWebUI(g.poolPage.get());
        g.poolPage.reset();
    }
    if (g.pool != nullptr) {
        zrtp__setDefault(nullptr);
        zrtp_s* pool = g.pool;
        {
            std::lock_guard<std::mutex> lock(g.objects);
            g.pool = nullptr;
        }
        zrtp__shutdown(pool, 1);
    }
    if (g.pipePool != nullptr) {
        zrtp_s* pool = g.pipePool;
        {
            std::lock_guard<std::mutex> lock(g.objects);
            g.pipePool = nullptr;
        }
        zrtp__shutdown(pool, 1);
    }
    if (g.connPool) {
        KTHTTPConnPool__setInstance(nullptr);
        g.connPool->drain();
        g.connPool.reset();
    }
    ZRHTTP__setUserAgentSuffix(nullptr);
    zrsignal__restore(SIGINT);
    zrsignal__restore(SIGTERM);
    g.wakeWriter.store(ZRSOCKET_INVALID);
    if (g.wakeEvent != nullptr) {
        zrem__removeEvent(g.wakeEvent, ZREVENT_REMOVE_CLOSE);
        zrevent__dnref(g.wakeEvent);
        g.wakeEvent = nullptr;
    } else {
        zrsocket_close(g.wake[0]);
    }
    zrsocket_close(g.wake[1]);
    g.wake[0] = g.wake[1] = ZRSOCKET_INVALID;
    zrem_s* em;
    {
        ZRMutexLock lock(g.mutex);
        em = g.em;
        g.em = nullptr;
    }
    if (em != nullptr) {
        zrem__setDefault(nullptr);
        zrem__destroy(em);
    }
    delete g.identity;
    g.identity = nullptr;
    (void)exitCode;
}

// Steps 2 to 13; false when a step failed (logged).

// The local pipe's own server: one event loop and a small pool, serving the same HTTP server.
// Without them the pipe is still served, by the main server and its pool.
void startPipe(const KTCoreSettings& s, IKTHTTPServerExt* http) {
    zrsockaddr_s pipe{};
    pipe.family = ZRSOCKET_FAMILY_PIPE;
    snprintf(reinterpret_cast<char*>(pipe.data), sizeof pipe.data, "%s", KTCORE_PIPE_NAME);
    zrtp_s* pool = nullptr;
    KTRef<IKTTCPServerExt> server;
    KTTCPServerSettings settings;
    settings.clientCount = KTCORE_PIPE_CLIENTS;
    settings.clientTimeoutMs = 60000;
    settings.eventLoops = 1;
    settings.lowHandler = s.zremtype.c_str();
    if (zrtp__new(&pool, "PIPE", KTCORE_PIPE_THREADS, 256) == 0 &&
        KTTCPServer__newWithSettings(server.put(), pool, "TCP-PIPE", &settings) == 0 && server &&
        server->addFactory(http, 0) == 0) {
        std::lock_guard<std::mutex> lock(g.objects);
        g.pipePool = pool;
        g.pipeTcp = server;
    } else {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "No server of its own for the pipe: the main one serves it\n");
        if (server) server->removeFactory(http);
        server.reset();
        if (pool != nullptr) zrtp__shutdown(pool, 1);
        server = g.tcp;
    }
    if (server->addListener(&pipe, ZRSOCKADDR_LEN, 64) == 0)
        zrlog__print(kTag, ZRLOG_INFO, "Bound NAMED PIPE on '%s'\n", KTCORE_PIPE_NAME);
    else
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to bind NAMED PIPE on '%s'\n", KTCORE_PIPE_NAME);
    server->start();
}

bool buildEngine() {
    const KTCoreSettings& s = g.settings;
    zrem_s* em = nullptr;
    if (zrem__new(&em, 320, s.zremtype.c_str()) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't create zrevent manager!\n");
        return false;
    }
    {
        ZRMutexLock lock(g.mutex);
        g.em = em;
    }
    zrem__setDefault(em);

    if (KTHTTPConnPool__new(g.connPool.put(), em, -1, 64) == 0)
        KTHTTPConnPool__setInstance(g.connPool.get());
    if (zrsocket_socketpair(g.wake) == 0 &&
        zrem__newEvent(em, &g.wakeEvent, "KTCORE-SIGNAL", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1,
                       g.wake[0], onWake, nullptr) == 0) {
        g.wakeWriter.store(g.wake[1]);
    }
    zrsignal__install(SIGINT, KTCore__onSignal);
    zrsignal__install(SIGTERM, KTCore__onSignal);

    zrtp_s* pool = nullptr;
    if (zrtp__new(&pool, "MTP", s.nthreads, 4096) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't create thread pool!\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g.objects);
        g.pool = pool;
    }
    zrtp__setDefault(pool);
    if (KTTPDiag__new(g.poolPage.put(), pool, "Threadpool") == 0)
        KTDiag__registerWebUI(g.poolPage.get());

    KTRef<IKTTCPServerExt> tcp;
    // The connections get event loops of their own (one per core), so accepting, reading heads
    // and sending files never queue behind one thread or behind the engine's timers.
    KTTCPServerSettings tcpSettings;
    tcpSettings.clientCount = 256;
    tcpSettings.clientTimeoutMs = 60000;
    tcpSettings.lowHandler = s.zremtype.c_str();
    if (KTTCPServer__newWithSettings(tcp.put(), pool, "TCP-MAIN", &tcpSettings) != 0 || !tcp) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create TCP server!\n");
        return false;
    }
    KTRef<IKTHTTPServerExt> http;
    if (KTHTTPServer__new(http.put(), &s.http) != 0 || !http) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create HTTP server!\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g.objects);
        g.tcp = tcp;
        g.http = http;
    }
    if (tcp->addFactory(http.get(), 0) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to bind HTTP server!\n");
        return false;
    }
    http->setAccessLogLevel(s.httplogseverity);

    KTDiag__bindHTTPServer(http.get(), "/wvdiag/", &s.diag, s.diag.diagauth.c_str());
    if (KTEMDiag__new(g.emPage.put(), em, "EM-MAIN") == 0) KTDiag__registerWebUI(g.emPage.get());

    if (s.uipath.empty()) {
        if (KTPseudoFileServer__new(g.defaultHandler.put()) != 0 ||
            http->setDefaultHandler(g.defaultHandler.get()) != 0)
            zrlog__print("KTMETA", ZRLOG_ERROR,
                         "ERROR: Failed to bind the pseudo file server to URI in http server!\n");
    } else if (KTFSServer__new(g.defaultHandler.put(), "/", s.uipath.c_str()) != 0 ||
               http->setDefaultHandler(g.defaultHandler.get()) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to bind web ui to URI in http server!\n");
    }

    KTRef<IKTRPCACL> acl;
    KTRPCEventServer__newACL(acl.put(), engineAccess());
    if (KTRPCEventServer__new(g.eventServer.put(), em, pool, acl.get(), nullptr) == 0) {
        KTRPCEventServer__setInstance(g.eventServer.get());
        http->registerHandler("/svc/evt", g.eventServer.get());
    }

    tcp->start();
    startPipe(s, http.get());

    g.nodeFlags |= s.nodeFlags & KTCORE_NODE_DISABLED;
    KTCoreDiag__register();
    KTCoreCtrlRPCEngine hooks;
    hooks.stopEventLoop = &stopLoopForControl;
    hooks.setEnabled = &setEnabledForControl;
    hooks.store = g.store.get();
    KTRef<KTCoreCtrlRPC> ctrl;
    if (KTCoreCtrlRPC__new(ctrl.put(), em, http.get(), nullptr, nullptr, nullptr, hooks,
                           s.ctrlrpc) == 0) {
        std::lock_guard<std::mutex> lock(g.objects);
        g.ctrl = ctrl;
    } else {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Failed to create the engine control RPC!\n");
    }
    return true;
}

}  // namespace

int KTCore__run() {
    if (g.mutex == nullptr) return 1;
    {
        ZRMutexLock lock(g.mutex);
        g.started = true;
        if (g.stopRequested) {
            // Stopped before it ran: nothing to build or tear down.
            g.finished = true;
            zrcond__broadcast(g.cond);
            return 0;
        }
        g.running = 1;
    }
    const KTCoreSettings& s = g.settings;
    int exitCode = 1;
    zrthread_s* startup = nullptr;
    int lockFd = -1;
    std::string lockPath = s.datadir + "/" KTCORE_LOCK_FILE;
    int rc = zrlockfile__acquire(lockPath.c_str(), &lockFd);
    if (rc != 0) {
        if (rc == ZR_EBUSY)
            zrlog__print(kTag, ZRLOG_ERROR,
                         "ERROR: Data folder '%s' is in use by another engine; not starting\n",
                         s.datadir.c_str());
        else
            zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't lock data folder '%s': %d (%s)\n",
                         s.datadir.c_str(), rc, zrerror__name(rc));
    } else {
        KTCore__setUserAgent();
        bool certs = isFolder(s.certsFolder);
        if (certs)
            zrlog__print(kTag, ZRLOG_INFO, "Using Certificates from directory '%s'\n",
                         s.certsFolder.c_str());
        else
            zrlog__print(kTag, ZRLOG_WARNING, "No certificates directory found: '%s'\n",
                         s.certsFolder.c_str());
        zrhttp_ssl__init(nullptr, certs ? s.certsFolder.c_str() : nullptr);
        if (buildEngine()) {
            g.identity = new KTCoreDeviceID();
            if (zrthread__new(&startup, startRemainingServices, nullptr, "DTSTART") != 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't create DTSTART thread!\n");
                startup = nullptr;
            } else {
                bool stop;
                {
                    ZRMutexLock lock(g.mutex);
                    stop = g.stopRequested;
                }
                zrlog__print(kTag, ZRLOG_INFO, "Starting main event loop\n");
                exitCode = stop ? 0 : zrem__run(g.em);
            }
        }
        tearDown(startup, exitCode);
        zrlockfile__release(lockFd);
    }
    g.store.reset();
    ZRMutexLock lock(g.mutex);
    g.running = 0;
    g.finished = true;
    zrcond__broadcast(g.cond);
    return exitCode;
}
