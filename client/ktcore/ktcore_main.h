// ktcore_main: the engine's composition root (log tag "KTCORE"): reads the engine settings from
//   the process-wide property store and fills every module's settings struct, builds the
//   engine's objects in a fixed order on the engine thread "KTCORE", finishes the start-up on the
//   thread "DTSTART" while the loop already serves HTTP and the pipe, and tears everything down
//   in order when the loop stops.
// Threads: KTCore__preInit and KTCore__stop run on the thread that owns the engine (the UI
//   thread); KTCore__run is the engine thread's body; KTCore__onSignal is a signal handler and
//   only wakes the loop; the accessors, KTCore__setEnabled, KTCore__queueJob and
//   KTCore__stopEventLoop may run on any thread.
// Ownership: the root holds one reference to each engine object and drops it in the tear-down on
//   the engine thread; the accessors hand out new references. Settings are written during
//   pre-initialisation and read afterwards without locks.
// Errors: 0 on success; -3 (ZR_ENOENT) an object that does not exist (yet); -5 (ZR_EBADSTATE)
//   no service node, or a call before pre-initialisation; -9 (ZR_EBUSY) the data folder is in use
//   by another engine; KTCore__run answers its exit code (0, or 1 when a start-up step failed).
// Why the data folder is locked: two engines on one folder would both rewrite its catalogues and
//   settings; the second one refuses to start instead.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/ktvfs_fsdbsearch.h"
#include "client/ktcore/ktcore_ctrlrpc.h"
#include "client/ktcore/ktcore_devid.h"
#include "client/ktcore/ktcore_valtoken.h"
#include "client/ktcore/ktcryptokey.h"
#include "client/ktcore/ktsysfp.h"
#include "core/ktproperties.h"
#include "net/ktdiag.h"
#include "net/kthttpserver.h"
#include "net/ktsvcnode.h"
#include "runtime/zrsettings.h"
#include "vfs/xcode/ktxcodepolicy.h"

class IKTSVCMultiplex;
class IKTCoreManager;

// The cloud service's built-in PC service API endpoint.
#define KTCORE_SVCURL_DEFAULT "https://api.quillbox.example/svc/api"
// The certificates folder of a system-wide installation, used when the install folder has none.
#define KTCORE_SYSTEM_CERTS "/usr/local/tessmar/etc/certs"
// The engine's local pipe.
#define KTCORE_PIPE_NAME "xxjktcore"
// Connections and threads of the pipe's own server.
#define KTCORE_PIPE_CLIENTS 64
#define KTCORE_PIPE_THREADS 4
// The data folder's lock file.
#define KTCORE_LOCK_FILE "ktcore.lock"

// Node flags handed to the service node at its creation.
enum : uint32_t {
    KTCORE_NODE_KEY_VALID = 0x2,
    KTCORE_NODE_DISABLED = 0x1000,
};

inline constexpr ZRSettingRow KTSETTINGS_ENGINE[] = {
    {"installdir", "the program's folder", "folder",
     "made absolute, created and written back; its ../etc/certs is the certificates folder"},
    {"datadir", ".", "folder",
     "made absolute, created and written back; locked by one engine at a time (ktcore.lock)"},
    {"logseverity", "8", "log level", "lines up to this level reach the log"},
    {"httplogseverity", "5", "log level", "level of the HTTP server's access line"},
    {"debug_reportstyle", "0", "mode bits", "frame-tracing mode of the runtime"},
    {"debug_reportlevel", "32", "log level", "report level of the runtime's frame tracing"},
    {"packettrace", "off", "decimal log level", "when 1 or more: level of node packet traces"},
    {"zremtype", "epoll", "handler name", "the event manager's poll handler"},
    {"nthreads", "24", "threads", "workers of the thread pool \"MTP\" (0 means 24)"},
    {"tcpport", "0", "port", "TCP port of the engine listener (0: the system chooses)"},
    {"svcudpport", "0", "port", "UDP port of the service node (0: the system chooses)"},
    {"svcurl", KTCORE_SVCURL_DEFAULT, "URL, 127 characters",
     "the service URL of the service node, share notifiers and microblog"},
    {"apiurl", "from svcurl", "URL, 127 characters", "API URL handed to the service node"},
    {"fileurl", "from svcurl", "URL, 127 characters", "file URL handed to the service node"},
    {"tunnelindex", "0", "decimal number", "tunnel adapter index handed to the service node"},
    {"tunnelip", "", "a.b.c.d", "tunnel address handed to the service node"},
    {"diagauth", KTDIAG_DIAGAUTH_DEFAULT, "Basic credential",
     "the credential of the diagnostics pages at \"/wvdiag/\""},
    {"uipath", "", "folder", "the web UI folder served at \"/\" (empty: the pseudo file server)"},
    {"ktcore.enabled", "", "flag",
     "present and not beginning with 1, T, t, Y or y: remote access is off"},
    {"pptype", "", "text", "the device type the service node announces (else sku-pptype)"},
    {"childcountscanperiodms", "604800000", "milliseconds",
     "time between a catalogue's child-count scans"},
    {"search.lazyload", "0", "0 or 1",
     "1: a search makes each record when its iterator hands it out, not while reading rows"},
};

// The engine settings and the structs the root fills for the modules.
struct KTCoreSettings {
    std::string installdir;
    std::string datadir;
    std::string certsFolder;
    std::string keyPath;   // empty when no per-user folder can be found
    std::string certPath;  // likewise
    int logseverity = 8;
    int httplogseverity = 5;
    int debugReportStyle = 0;
    int debugReportLevel = 32;
    int packettrace = 0;  // 0: off
    std::string zremtype = "epoll";
    int nthreads = 24;
    int tcpport = 0;
    int svcudpport = 0;
    std::string svcurl = KTCORE_SVCURL_DEFAULT;
    std::string apiurl;
    std::string fileurl;
    int tunnelindex = 0;
    std::string tunnelip;
    std::string uipath;
    std::string deviceType = "xxj:qbpc";
    uint32_t nodeFlags = 0;  // KTCORE_NODE_DISABLED from ktcore.enabled
    KTDiagSettings diag;
    KTHTTPServerSettings http;
    KTSVCNodeSettings node;
    KTCoreDeviceIDSettings deviceId;
    KTCryptoKeySettings key;
    KTSysFPSettings sysfp;
    KTCoreCtrlRPCSettings ctrlrpc;
    // The access settings of every endpoint that admits remote callers (event server, file
    // APIs, file servers, device control RPC): the trusted subnet; the validator is the engine's
    // valtoken judge, set when the engine runs.
    KTRPCAccess access;
    KTCoreValtokenSettings valtoken;
    int64_t childcountscanperiodms = KTVFSFSDB_CHILDCOUNT_PERIOD_MS;
    KTVFSFSDBSearchSettings search;
    KTVFSBGXcodeSettings media;  // KTSETTINGS_MEDIA; re-applied after a change of one of them
};

// Fills *out from the store (null: only the defaults) for the program at programPath: creates
// installdir and datadir and writes their values back to the store, finds the certificates
// folder and the per-user key and certificate paths. 0; -6 (ZR_EINVAL) without out.
int KTCore__fillSettings(KTCoreSettings* out, const char* programPath, KTProperties* store);

// UI thread, once: crypto, the event bus, the engine mutex and condition, the process-wide
// store and the settings. 0; -3 (ZR_ENOENT) when no process-wide store is installed.
int KTCore__preInit(const char* programPath);
// Fills the engine's settings (KTCore__fillSettings) and hands the modules theirs. 0 or its error.
int KTCore__readSettings(const char* programPath, KTProperties* store);
// The engine's settings (valid after KTCore__preInit; borrowed).
const KTCoreSettings& KTCore__getSettings();
// Sets " RARAZUV/4.5.5.26 Windows/<major>.<minor>.<patch>_SP0.0" as the User-Agent suffix, with
// the kernel's release numbers (uname) for the system's version.
void KTCore__setUserAgent();

// The engine thread's body: builds, serves until the loop stops, tears down. 0, or 1 when a
// start-up step failed (the data folder locked by another engine included).
int KTCore__run();
// The start-up thread "DTSTART"'s body: device id, service node, multiplexer and what hangs off
// it, the TCP listener and the device key. Ends early (posting "ktcore.status.error") when the
// device id or the UDP bind fails.
void KTCore__startRemainingServices();
// UI thread: stops the loop and waits until KTCore__run tore everything down. A stop before the
// engine started makes a later KTCore__run return 0 at once. 0.
int KTCore__stop();
// Stops the engine loop with code 0 (any thread). 0; -5 (ZR_EBADSTATE) without a loop.
int KTCore__stopEventLoop();
// The SIGINT and SIGTERM handler: remembers the signal and wakes the loop, which then stops.
void KTCore__onSignal(int signal);
// The signal that stopped the loop, 0 if none.
int KTCore__getLastSignal();

// New references; -3 (ZR_ENOENT) when the object does not exist (yet).
int KTCore__getServiceNode(IKTSVCNode** out);
int KTCore__getManager(IKTCoreManager** out);
int KTCore__getMultiplex(IKTSVCMultiplex** out);
// The device id ("" until the start-up thread got it); borrowed for the process's life.
const char* KTCore__getDeviceIDBuffer();

// Writes ktcore.enabled ("1" or "0") and starts (goOnline) or stops (goOffline) the service
// node. -5 (ZR_EBADSTATE) without a node; else the node's answer.
int KTCore__setEnabled(int enabled);
// Queues a job on the thread pool "MTP": zrtp__doworkEx's status (-12 (ZR_ENOSPC) at the work
// limit); -5 (ZR_EBADSTATE) without a pool (cleanup runs then).
int KTCore__queueJob(int (*fn)(void*), void (*cleanup)(void*), void* arg);
// The device key and certificate are ready: TLS for the https client and the TCP server. 0, the
// TLS factory's error, or -5 (ZR_EBADSTATE) once the tear-down began.
int KTCore__onKeyValid();
// The --unregisterDevice command with the engine's settings (after KTCore__preInit, with no
// engine running): KTCore__unregisterDevice(settings)'s status.
int KTCore__unregisterDevice();
