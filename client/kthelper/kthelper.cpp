// kthelper: its settings, its RPC methods and the server that carries them on the pipe.
#include "client/kthelper/kthelper.h"

#include <arpa/inet.h>
#include <grp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/ktfault.h"
#include "core/ktfork2.h"
#include "core/ktobj.h"
#include "core/ktrpcserver.h"
#include "net/kthttpserver.h"
#include "net/kttcpserver.h"
#include "platform/zrregistry.h"
#include "platform/zrtun.h"
#include "runtime/ktfile.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char kServerTag[] = "KTADM";
const char kRpcTag[] = "ADMRPC";
const char kSettingsKey[] = "SOFTWARE\\Quillbox\\kthelper";

// ---- settings ------------------------------------------------------------------------------

std::string readValue(zrregkey_s* key, const char* name, const char* fallback) {
    // A null key or a negative answer from the store yields `fallback`, so a caller that passes a
    // field's present value keeps that default when the entry is missing.
    char value[2048];
    if (key != nullptr && zrregkey__getValue(key, name, value, sizeof value) >= 0) return value;
    return fallback;
}

}  // namespace

int kthelper__initSettings(const char* root, const char* programDir, KTHelperSettings* out) {
    KTHelperSettings s;
    // Every path below is the root plus a string that starts with a slash, so trailing slashes go
    // first: "/tmp/stage/" gives "/tmp/stage/var/log/kthelper.log", and "/" becomes "", the same
    // as the real system.
    s.root = root ? root : "";
    while (!s.root.empty() && s.root.back() == '/') s.root.pop_back();
    s.pipeFolder = s.root + ZRSOCKET_SYSTEM_PIPE_FOLDER;
    s.cacheFolder = s.root + "/var/cache/kthelper";
    s.logFile = s.root + "/var/log/kthelper.log";
    s.unitFile = s.root + "/etc/systemd/system/" KTHELPER_UNIT_NAME;
    // Picks the default by position: row 4 of KTSETTINGS_KTHELPER must stay "featurepackkey", as
    // row 3 must stay "upgradeurl" for the struct's initializer. Reordering the table changes
    // these defaults silently.
    s.featurepackkey = s.root + KTSETTINGS_KTHELPER[4].defaultValue;
    s.installdir = programDir ? programDir : "";

    // The hive must be pointed below the root before the key is opened, or a staged run would read
    // and write the real system's settings. A failure here skips the open, and the defaults built
    // above are still handed out with the error.
    int rc = zrreg__setRoot(ZRREG_HKLM, (s.root + "/etc/quillbox/").c_str());
    zrregkey_s* key = nullptr;
    if (rc == 0) rc = zrregkey__open(&key, ZRREG_HKLM, kSettingsKey, 1);
    if (key != nullptr) {
        s.logseverity =
            static_cast<int>(zrstrtoul(readValue(key, "logseverity", "8").c_str(), nullptr, 0));
        s.pipegroup = readValue(key, "pipegroup", s.pipegroup.c_str());
        s.upgradeurl = readValue(key, "upgradeurl", s.upgradeurl.c_str());
        // Read apart from the field because a stored path is written without the root: it gets the
        // prefix here, and an empty value leaves the default key file in place.
        std::string keyFile = readValue(key, "featurepackkey", "");
        if (!keyFile.empty()) s.featurepackkey = s.root + keyFile;
        s.featurepacksha256 = readValue(key, "featurepacksha256", "");
        std::string installdir = readValue(key, "installdir", "");
        // A stored folder wins over `programDir`; only an empty one is filled from it and written
        // back. Later starts from another folder therefore keep the first folder, which is also
        // the one downloadFeaturePack compares with.
        if (installdir.empty()) {
            if (!s.installdir.empty()) zrregkey__setValue(key, "installdir", s.installdir.c_str());
        } else {
            s.installdir = installdir;
        }
        zrregkey__close(key);
    }
    *out = s;
    return rc;
}

namespace {

// ---- commands --------------------------------------------------------------------------------

// The one system program the helper runs for the tunnel, taken from the system's own folders
// rather than from a PATH a caller's environment could have set.
std::string ipProgram() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        KTFile_stat_s st{};
        if (KTFile__stat(candidate, &st) == 0) return candidate;
    }
    // Reached only when none of the four paths can be stat'ed; runCommand then gets the bare name.
    return "ip";
}

// Runs one command of "initTunnel" (an argument vector, never a shell line). The exit code, or
// -1 (ZR_EUNSPEC) when it could not start.
int runCommand(const std::vector<std::string>& args) {
    // Holds pointers into the strings of `args`, so that vector must stay unchanged until the
    // child has finished. `parameters` serves the log line alone and is never executed.
    std::vector<const char*> argv;
    std::string parameters;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
        if (argv.size() == 1) continue;
        if (!parameters.empty()) parameters += ' ';
        parameters += a;
    }
    // The vector carries no count, so the null entry marks its end.
    argv.push_back(nullptr);
    zrlog__print(kRpcTag, ZRLOG_INFO, "initTunnel: (%s) '%s','%s'\n", "open", args[0].c_str(),
                 parameters.c_str());
    zrlog__print(kRpcTag, ZRLOG_INFO, "initTunnel: Success -- Waiting for process...\n");
    int64_t started = zrtime__getTicks();
    // Blocks the calling pool thread until the program ends. A negative answer means it never ran;
    // zero or more is its own exit code, which is passed on even when it reports a failure.
    int code = KTFork2__run(KTFORK2_RUN_STDOUT | KTFORK2_RUN_STDERR, argv.data(), nullptr);
    if (code < 0) {
        zrlog__print(kRpcTag, ZRLOG_ERROR, "initTunnel: Failed -- %lu\n",
                     static_cast<unsigned long>(-code));
        return ZR_EUNSPEC;
    }
    zrlog__print(
        kRpcTag, ZRLOG_INFO, "initTunnel: Success -- Process finished in %lums with code: %lu\n",
        static_cast<unsigned long>(zrtime__getTicks() - started), static_cast<unsigned long>(code));
    return code;
}

// ---- the RPC methods -----------------------------------------------------------------------

// The helper's RPC object: the settings the methods work with and the pool that runs the
// download. The RPC server holds it as its context object; a queued download holds it too.
class IKTHelperRPC : public IKTObj {
  public:
    virtual const KTHelperSettings& settings() = 0;
    // Queues the feature pack's download on the pool. 0, or the pool's error.
    virtual int queueDownload() = 0;
};

// Reference-counted because a download can outlast the request that queued it. The settings are a
// constant copy, so pool threads read them without a lock; the pool is only borrowed, and Server
// shuts it down.
class KTHelperRPC : public KTObjImpl<IKTHelperRPC> {
  public:
    KTHelperRPC(const KTHelperSettings& settings, zrtp_s* pool)
        : settings_(settings), pool_(pool) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTHelperRPC*>(this), out);
        return ZR_ENOENT;
    }
    const KTHelperSettings& settings() override { return settings_; }
    // Takes one reference for the job before the pool can run it. Exactly one place gives it back:
    // runDownload after the work, dropDownload for a job that is discarded, or the failure branch
    // here, which relies on a refused job calling neither function.
    int queueDownload() override {
        upref();
        // The pointer travels as void*, so it is cast to IKTHelperRPC* here and back to that same
        // type in both callbacks; passing plain `this` would break if the two addresses ever
        // differed.
        int rc = zrtp__doworkEx(pool_, runDownload, dropDownload, static_cast<IKTHelperRPC*>(this));
        if (rc < 0) dnref();
        return rc;
    }

  protected:
    ~KTHelperRPC() override = default;

  private:
    static int runDownload(void* arg) {
        IKTHelperRPC* helper = static_cast<IKTHelperRPC*>(arg);
        // The job's result is dropped, since the request was answered when the job was queued; its
        // outcome shows only in the log. The settings reference stays valid because the job's own
        // reference is released afterwards.
        kthelper__downloadFeaturePackJob(helper->settings());
        helper->dnref();
        return 0;
    }
    static void dropDownload(void* arg) { static_cast<IKTHelperRPC*>(arg)->dnref(); }

    const KTHelperSettings settings_;
    zrtp_s* const pool_;
};

// The helper behind an exchange (new reference), or null.
KTRef<IKTHelperRPC> helperOf(IKTRPCContext* context) {
    // The downcast is unchecked. It holds because Server::build sets a KTHelperRPC as the server's
    // only context object; another kind of object there would need a change here too.
    KTRef<IKTObj> object(context->getServerObject());
    return KTRef<IKTHelperRPC>::retain(static_cast<IKTHelperRPC*>(object.get()));
}

// An interface the caller may name: an existing TUN device of this machine (the tunnel layer
// makes its interface one). Anything else, or a name that is not a plain interface name, no.
bool isTunnelInterface(const char* name) {
    // Only the answer 1 counts as yes, so an error code from the tunnel layer refuses the name as
    // well. Callers rule out null first.
    return zrtun__isTunInterface(name) == 1;
}

// The prefix length of a contiguous IPv4 mask, else -1.
int prefixLength(uint32_t mask) {
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
    uint32_t expected = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return mask == expected ? bits : -1;
}

// Answers with constants and uses neither the helper nor the arguments, so it works as a plain
// check that the service responds.
int methodGetVersion(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                     IKTRPCEnvelope* result) {
    result->setString("version", "WIN32 RARAZUV - 4.5.5.26");
    result->setString("vernum", "4.5.5.26");
    result->setString("builddate", "Feb 11 2015 15:07:09");
    result->setString("swsku", "RARAZUV");
    return 0;
}

// Checks the interface, then the address and mask, and only then runs two commands: one sets the
// address, one brings the link up. Bad input gives a fault and runs nothing. Once the commands
// have run, the method answers 0 and the caller must read "exitCode" to learn whether they
// succeeded.
int methodInitTunnel(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                     IKTRPCEnvelope* result) {
    const char* ifname = args->getArgument("ifname");
    const char* ipaddr = args->getArgument("ipaddr");
    const char* nmask = args->getArgument("nmask");
    if (ifname == nullptr || !isTunnelInterface(ifname)) {
        zrlog__print(kRpcTag, ZRLOG_WARNING, "initTunnel: '%.64s' is not a tunnel interface\n",
                     ifname ? ifname : "");
        return KTFAULT_INVALID_ARGUMENT;
    }
    // One missing value is enough to take this path: an address without a mask is ignored, not set
    // with a guessed prefix.
    if (ipaddr == nullptr || nmask == nullptr) {
        zrlog__print(kRpcTag, ZRLOG_INFO, "initTunnel: '%s' [UPDATE]\n", ifname);
        return kthelper__fixNetworkCategory(ifname) == 0 ? 0 : KTFAULT_NOT_AVAILABLE;
    }
    zrlog__print(kRpcTag, ZRLOG_INFO, "initTunnel: '%s' ipaddr('%s') netmask('%s')\n", ifname,
                 ipaddr, nmask);
    in_addr address{}, mask{};
    if (inet_pton(AF_INET, ipaddr, &address) != 1 || inet_pton(AF_INET, nmask, &mask) != 1)
        return KTFAULT_INVALID_ARGUMENT;
    // inet_pton stores the mask in network byte order, while prefixLength counts from the most
    // significant bit of a host number, hence the conversion.
    int prefix = prefixLength(ntohl(mask.s_addr));
    if (prefix < 0) return KTFAULT_INVALID_ARGUMENT;
    char text[INET_ADDRSTRLEN];
    // The command gets this text, rebuilt from the parsed address, and not the caller's string.
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return KTFAULT_INVALID_ARGUMENT;

    const std::string ip = ipProgram();
    int code = runCommand(
        {ip, "addr", "replace", std::string(text) + "/" + std::to_string(prefix), "dev", ifname});
    // The link is raised only after the address was set, so `code` is the exit code of the last
    // command that ran.
    if (code == 0) code = runCommand({ip, "link", "set", "dev", ifname, "up"});
    // A negative code means a program could not start and becomes the method's own result. A
    // program that ran and failed with 2 instead gives result 0 and "exitCode" "2".
    if (code < 0) return code;
    result->setString("exitCode", std::to_string(code).c_str());
    return 0;
}

// Answers as soon as the job is queued, so 0 does not mean that the pack was installed.
int methodDownloadFeaturePack(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* args,
                              IKTRPCEnvelope*) {
    KTRef<IKTHelperRPC> helper = helperOf(context);
    // The installer runs with full rights: the caller may not choose where it installs.
    const char* installdir = args->getArgument("installdir");
    // The null test must come first, since comparing a std::string with a null pointer is
    // undefined. The comparison is exact text: "/opt/app/" does not match a configured "/opt/app".
    if (installdir == nullptr || !helper || helper->settings().installdir != installdir) {
        zrlog__print(kRpcTag, ZRLOG_WARNING,
                     "downloadFeaturePack: install folder '%.256s' is not the configured one\n",
                     installdir ? installdir : "");
        return KTFAULT_INVALID_ARGUMENT;
    }
    int rc = helper->queueDownload();
    // Only errors pass through; a positive value from the pool must not reach the caller as if it
    // were a fault code.
    return rc < 0 ? rc : 0;
}

const KTRPCArgument_s kNoArgs[] = {{nullptr, nullptr, 0, nullptr}};
// "ipaddr" and "nmask" are optional because leaving them out selects the update path of
// initTunnel. The entry with the null name ends the list.
const KTRPCArgument_s kTunnelArgs[] = {{"ifname", nullptr, KTRPCARG_REQUIRED, nullptr},
                                       {"ipaddr", nullptr, 0, nullptr},
                                       {"nmask", nullptr, 0, nullptr},
                                       {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kPackArgs[] = {{"installdir", nullptr, KTRPCARG_REQUIRED, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};

// Callers are admitted at the pipe, the one listener that Server::build adds, by the group given
// to zrsocket_setPipeAccess. A new method is open to that whole group and has to check its own
// arguments.
const KTRPCMethod_s kMethods[] = {
    {"getVersion", KTRPCMETHOD_NOACL, kNoArgs, methodGetVersion},
    {"initTunnel", KTRPCMETHOD_NOACL, kTunnelArgs, methodInitTunnel},
    {"downloadFeaturePack", KTRPCMETHOD_NOACL, kPackArgs, methodDownloadFeaturePack},
    {nullptr, 0, nullptr, nullptr},
};

// ---- the server ----------------------------------------------------------------------------

// The stop request: a signal handler writes one byte to the wake pair, the loop's event reads
// it and stops the loop. A request that comes before the loop runs is kept in the flag.
std::atomic<bool> g_stopRequested{false};
// End 0 is read by onWake on the loop, end 1 is written by kthelper__stop. Both are invalid
// outside the life of a built Server.
zrsocket_t g_wake[2] = {ZRSOCKET_INVALID, ZRSOCKET_INVALID};
zrem_s* g_em = nullptr;  // the loop's manager while the server is built

int onWake(zrevent_s* event, int, uint32_t, int, void*) {
    char buffer[16];
    // Empties the socket so that leftover bytes do not wake the loop again. It ends when a read
    // yields nothing, so it depends on the reading end not blocking when empty. The bytes carry no
    // meaning; the flag decides.
    while (zrsocket_recv(event->socket, buffer, sizeof buffer, 0) > 0) {
    }
    if (g_stopRequested.load()) zrem__stop(g_em, 0);
    return 0;
}

// The group let onto the pipe, by name or number; -1 when it does not exist (logged).
int pipeGroup(const std::string& name) {
    // An empty setting means no group at all and is not logged, unlike a name that cannot be
    // found.
    if (name.empty()) return -1;
    char* end = nullptr;
    unsigned long number = strtoul(name.c_str(), &end, 10);
    // A number counts only when the whole text was consumed: "1001" is used as it is, while
    // "1001a" is looked up as a name.
    if (end != nullptr && *end == '\0') return static_cast<int>(number);
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return static_cast<int>(found->gr_gid);
    zrlog__print(kServerTag, ZRLOG_WARNING,
                 "Group '%s' does not exist: only root may call over the pipe\n", name.c_str());
    return -1;
}

// Everything the loop serves with; torn down in reverse order.
struct Server {
    zrem_s* em = nullptr;
    zrtp_s* pool = nullptr;
    KTRef<IKTTCPServerExt> tcp;
    KTRef<IKTHTTPServerExt> http;
    KTRef<KTRPCServer> rpc;
    KTRef<IKTHelperRPC> helper;
    zrevent_s* wakeEvent = nullptr;

    // Builds in order of need: the TCP server takes the event manager and the pool, and HTTP hangs
    // on TCP. Every early return leaves the finished parts in the members, and the destructor,
    // which tests each one, cleans up a partial build too.
    bool build(const KTHelperSettings& settings) {
        if (zrem__new(&em, 68, "generic") != 0) {
            zrlog__print(kServerTag, ZRLOG_ERROR, "ERROR: Can't create zrevent manager!\n");
            return false;
        }
        g_em = em;
        if (zrtp__new(&pool, "MTP", 4, 256) != 0) {
            zrlog__print(kServerTag, ZRLOG_ERROR, "ERROR: Can't create thread pool!\n");
            return false;
        }
        if (KTTCPServer__new(tcp.put(), em, pool, "TCP-MAIN", 4, 60000) != 0 || !tcp) {
            zrlog__print(kServerTag, ZRLOG_ERROR, "ERROR: Failed to create TCP server!\n");
            return false;
        }
        if (KTHTTPServer__new(http.put(), nullptr) != 0 || !http) {
            zrlog__print(kServerTag, ZRLOG_ERROR, "ERROR: Failed to create HTTP server!\n");
            return false;
        }
        if (tcp->addFactory(http.get(), 0) != 0) {
            zrlog__print(kServerTag, ZRLOG_ERROR, "ERROR: Failed to bind HTTP server!\n");
            return false;
        }
        // From here on kthelper__stop has a socket to write to. An earlier stop is only in the
        // flag, which kthelper__serverThread tests before it enters the loop.
        if (zrsocket_socketpair(g_wake) == 0)
            zrem__newEvent(em, &wakeEvent, "KTHELPER-SIGNAL", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1,
                           g_wake[0], onWake, nullptr);

        // Set before the listener is added, so the access rule already holds when the first
        // connection can arrive.
        zrsocket_setPipeAccess(settings.pipeFolder.c_str(), pipeGroup(settings.pipegroup));
        zrsockaddr_s pipe{};
        pipe.family = ZRSOCKET_FAMILY_PIPE;
        snprintf(reinterpret_cast<char*>(pipe.data), sizeof pipe.data, "%s", KTHELPER_PIPE_NAME);
        if (tcp->addListener(&pipe, ZRSOCKADDR_LEN, 64) == 0)
            zrlog__print(kServerTag, ZRLOG_INFO, "Bound NAMED PIPE on '%s'\n", KTHELPER_PIPE_NAME);
        else
            zrlog__print(kServerTag, ZRLOG_ERROR, "Failed to bind NAMED PIPE on '%s'\n",
                         KTHELPER_PIPE_NAME);
        tcp->start();

        if (KTRPCServer__new(rpc.put(), kMethods, nullptr) != 0 || !rpc) return false;
        helper.reset(new (std::nothrow) KTHelperRPC(settings, pool));
        if (!helper) return false;
        // The context object must be set before the handler is registered below: a download
        // request served without it would find no helper and be refused.
        rpc->setContextObject(helper.get());
        return http->registerHandler(KTHELPER_RPC_PATH, rpc.get()) == 0;
    }

    // Requests are cut off first, then the servers go, then the pool that ran their work, and the
    // helper after the pool its pointer refers to. Jobs hold their own reference, so resetting the
    // helper does not pull it from under them. The manager goes only after the event registered
    // with it.
    ~Server() {
        if (http && rpc) http->unregisterHandler(KTHELPER_RPC_PATH, rpc.get());
        if (tcp) tcp->stop();
        tcp.reset();
        http.reset();
        rpc.reset();
        if (pool != nullptr) zrtp__shutdown(pool, 1);
        helper.reset();
        if (wakeEvent != nullptr) {
            // Taken out of the manager first, then our own reference is dropped. After this onWake
            // can no longer be started with a g_em that is about to be destroyed.
            zrem__removeEvent(wakeEvent, 0);
            zrevent__dnref(wakeEvent);
        }
        if (em != nullptr) zrem__destroy(em);
        g_em = nullptr;
        // The shared variable is cleared before the socket is closed, so a kthelper__stop that
        // starts later skips its write and cannot hit a descriptor number that has been reused.
        zrsocket_t writer = g_wake[1];
        g_wake[1] = ZRSOCKET_INVALID;
        for (zrsocket_t s : {g_wake[0], writer})
            if (s != ZRSOCKET_INVALID) zrsocket_close(s);
        g_wake[0] = ZRSOCKET_INVALID;
    }
};

}  // namespace

// Succeeds for every name, so an initTunnel call without address or mask answers 0 once the
// interface check has passed.
int kthelper__fixNetworkCategory(const char* ifname) {
    // A network's category (public, private) has no counterpart here: the tunnel's traffic is
    // judged by the firewall's rules for the interface, which are the administrator's.
    zrlog__print("TAPFIX", ZRLOG_INFO, "No network category to change for '%s'\n", ifname);
    zrlog__print("TAPFIX", ZRLOG_INFO, "Done (%lx)\n", 0ul);
    return 0;
}

void kthelper__stop() {
    // The flag must be set before the byte is sent: onWake drains the socket and then tests the
    // flag, so in the other order it could swallow the byte, see no request and keep the loop
    // running. Nothing here locks, allocates or logs, as a signal handler requires.
    g_stopRequested.store(true);
    zrsocket_t writer = g_wake[1];
    if (writer != ZRSOCKET_INVALID) zrsocket_send(writer, "s", 1, 0);
}

int kthelper__serverThread(const KTHelperSettings& settings, bool console) {
    // The folder has to exist before the log sink opens its file in it: "/var/log/kthelper.log"
    // gives "/var/log". This relies on a path with a slash, which kthelper__initSettings always
    // builds.
    KTFile__mkdirs((settings.logFile.substr(0, settings.logFile.rfind('/'))).c_str(), 0755);
    ktlogsink__init("kthelper", settings.logFile.c_str(), nullptr, console ? KTLOGSINK_STDOUT : 0);
    zrlog__setLevel(settings.logseverity);
    zrlog__print(kServerTag, ZRLOG_INFO, "--> Thread started\n");
    int exitCode = 0;
    {
        // The inner block ends the server's life before the last log line and before the sink
        // closes, so messages written during teardown still reach the log.
        Server server;
        if (server.build(settings)) {
            // Catches a stop that came during the build. One that comes after this test has left
            // its byte in the wake pair, which the loop then reads. The flag is never cleared, so
            // a second call in the same process after a stop builds and tears down without
            // serving.
            if (!g_stopRequested.load()) zrem__run(server.em);
        } else {
            exitCode = 1;
        }
        zrlog__print(kServerTag, ZRLOG_INFO, "KTHelper: Stop admin service\n");
    }
    zrlog__print(kServerTag, ZRLOG_INFO, "<-- Thread exiting\n");
    ktlogsink__close();
    return exitCode;
}
