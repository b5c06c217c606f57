// qbmirror: copies a local folder tree into a folder of a service of the personal cloud, through
// the remote VFS. Pass 1 counts what there is, pass 2 creates the missing folders, uploads every
// file whose modification time or size differs and sets the times; progress goes to standard
// output as lines a parent process reads ("PROG-CALC: ", "PROG-SYNC: ", "WARNING: ", "ERROR: ",
// and "FINISHED." last). The walk runs on the main thread; SIGINT and SIGTERM only set the stop
// flag. Worker threads (setting "listworkers", 8 by default) list the remote folders that pass 1
// found while the walk is still on earlier ones (listahead.h); the walk takes each listing where
// it would have made it, so what is printed and sent stays in the walk's order. Other workers
// (setting "sendworkers", 8 by default) create, send and time the files the walk decided to
// send while it goes on (sendahead.h); their lines are printed in the walk's order, and a folder's
// time is set once every file sent into it is in.
//
// Each remote folder is listed once, ahead or when the walk first needs it, and every name of the
// local folder is decided from that listing: a lookup per name would cost a round trip per
// unchanged file. A new object is created with the local times, so that only the modification
// time, which the upload moves, is set afterwards.
//
// The valtoken is a secret: it is printed and logged only masked, and "--valtoken -" reads it
// from the first line of standard input, so that a parent need not put it into an argument
// vector that every local user can read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/qbmirror/listahead.h"
#include "client/qbmirror/sendahead.h"
#include "client/qbmirror/walkrecord.h"
#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/ktvfs_rpcsi.h"
#include "core/ktfilestream.h"
#include "core/ktmap.h"
#include "core/ktproperties_posix.h"
#include "core/ktproperties_reg.h"
#include "core/ktrpcgeneric.h"
#include "net/kthttpconnpool.h"
#include "net/kthttpserver.h"
#include "platform/zrregistry.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrdatadir.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrsignal.h"
#include "runtime/zrthread.h"
#include "runtime/zrutf8norm.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "QBMIRROR";
const char kMask[] = "XXXXXXXXXXXX";
const char kFullVersion[] = "WIN32 RARAZUV - 4.5.5.26";
const char kSkuVersion[] = "RARAZUV - 0.80";
const char kSettingsKey[] = "SOFTWARE\\Quillbox\\qbfs";

const char kUsage[] =
    "Usage:\n"
    "  qbmirror [options] <srcpath> qb://<deviceid>:<serviceid>:<parentid>/path\n"
    "\n"
    "Where options include\n"
    "  --help           Displays this page\n"
    "  --version        Displays full version and exits\n"
    "  --ver            Displays numeric version and exits\n"
    "  --build-date     Displays date and time of build and exits\n"
    "  --compiler       Displays compiler used for build and exits\n"
    "  --valtoken <v>   Specifies a validation token <v> used to authenticate\n"
    "  --lan-only       Only perform sync if destination apiurl is available\n"
    "  --want-rootdir   Use last component of source path for destination root\n"
    "\n";

// The information options: each prints one fixed text and ends the program with 0.
struct InfoOption {
    const char* option;
    const char* text;
};
const InfoOption kInfoOptions[] = {
    {"--version", kFullVersion},
    {"--ver", "4.5.5.26"},
    {"--sku", "RARAZUV"},
    {"--build-date", "Feb 11 2015 15:07:09"},
    {"--compiler", "GNU C++ " __VERSION__},
};

constexpr unsigned kCreateQuietly = 0x10000000;  // create without touching the parent's time
constexpr int kCommitAlways = 0x20000000;        // commit times even when they look unchanged
constexpr int kStackSize = 1024;
constexpr int kRetries = 10;
constexpr int64_t kFirstRetryMs = 500;
constexpr int64_t kProgressEveryMs = 1000;
constexpr size_t kDeviceIdLength = 26;
constexpr size_t kUrlMax = 128;
// Uploads open at once, however many workers send. A service waits for an upload's body on one
// of its threads and bounds how many may wait (qbhost: four), refusing the uploads beyond; the
// creates and time settings, sent whole, keep no thread of it waiting and are not bounded.
constexpr unsigned kUploadsAtOnce = 3;
// Nor are the uploads of bodies this small: qbhost gathers a body that fits its request buffer
// on its event loop, with no thread waiting for it.
constexpr int64_t kGatheredBodyMax = KTHTTPServerSettings{}.bodyCap;

// The signal that asked the run to stop, 0 while none did.
std::atomic<int> g_stopSignal{0};

bool stopping() {
    return g_stopSignal.load(std::memory_order_relaxed) != 0;
}

// Async-signal-safe: a flag and one write(2) of a fixed text (stdio may be inside a call).
void qbmirror__signalHandler(int signal) {
    g_stopSignal.store(signal);
    char text[32] = "SIGNAL - ";
    size_t n = strlen(text);
    char digits[12];
    int d = 0;
    unsigned v = unsigned(signal);
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v && d < 11);
    while (d) text[n++] = digits[--d];
    text[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, text, n);
    (void)ignored;
}

// While a worker sends a file, the lines it says are kept in its job and printed when the walk
// takes the job back, so that the output stays in the walk's order.
thread_local std::string* t_lines = nullptr;

// One line to standard output (flushed at once, a parent reads it) and to the log.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    if (t_lines) {
        va_list sized;
        va_copy(sized, args);
        const int n = vsnprintf(nullptr, 0, format, sized);
        va_end(sized);
        if (n > 0) {
            const size_t at = t_lines->size();
            t_lines->resize(at + size_t(n) + 1);
            vsnprintf(&(*t_lines)[at], size_t(n) + 1, format, args);
            t_lines->resize(at + size_t(n));
        }
    } else {
        vprintf(format, args);
        fflush(stdout);
    }
    if (zrlog__wanted(ZRLOG_INFO)) zrlog__vprint(kTag, ZRLOG_INFO, format, copy);
    va_end(copy);
    va_end(args);
}

bool isTrue(const std::string& value) {
    return !value.empty() && strchr("1TtYy", value[0]) != nullptr;
}

// ---- settings and command line ----------------------------------------------------------------

struct Settings {
    std::string installDir;
    std::string dataDir;
    int logSeverity = ZRLOG_INFO;
    std::string svcUrl;
    std::string fileUrl;
    bool logToFile = false;
    std::string userDir;
    // Threads that list remote folders ahead of the walk; 0 lists each when the walk needs it.
    // Each keeps one page on its way while it reads the one before, so a connection leaves the
    // service idle while its page travels and until the next request follows it: with four, a
    // two-core service still idled about a fifth of pass 2.
    int listWorkers = 8;
    // Threads that send files while the walk goes on (sendahead.h); 0 sends each in the walk.
    // A small file is a create, an upload and a time setting, each a round trip: one file at a
    // time left a two-core service idle most of the time, and eight still left it idle a third
    // of the time.
    int sendWorkers = 16;
};

std::string property(KTProperties* store, const char* name, size_t max = 4095) {
    std::vector<char> buf(max + 1, '\0');
    if (store->getString(name, buf.data(), int(buf.size())) < 0) return "";
    return std::string(buf.data());
}

// The folder of argv[0] up to its last "/" (at most 511 characters), or ".".
std::string programFolder(const char* argv0) {
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    if (!slash) return ".";
    std::string folder(argv0, size_t(slash - argv0));
    if (folder.size() > 511) folder.resize(511);
    return folder.empty() ? "/" : folder;
}

// The settings store: the registry key when it can be opened for reading, else the command
// line's name=value arguments. *key stays open for the store's life (the caller closes it).
KTRef<KTProperties> openSettings(int argc, char** argv, const KTPropertyDefault* defaults,
                                 zrregkey_s** key) {
    *key = nullptr;
    if (zrregkey__open(key, ZRREG_HKCU, kSettingsKey, 0) == 0) {
        KTRef<KTPropertiesWIN32> reg;
        if (KTPropertiesWIN32__newAndInstall(reg.put(), *key, KTPROPERTIES_READONLY, defaults) == 0)
            return KTRef<KTProperties>::retain(reg.get());
        zrregkey__close(*key);
        *key = nullptr;
    }
    KTRef<KTProperties> store(
        new KTPropertiesPOSIX(nullptr, argc, argv, KTPROPERTIES_READONLY, defaults));
    KTProperties__setInstance(store.get());
    return store;
}

Settings readSettings(KTProperties* store) {
    Settings s;
    s.installDir = property(store, "installdir", 511);
    s.dataDir = property(store, "datadir");
    int severity = ZRLOG_INFO;
    if (store->getInt("logseverity", &severity) == 0) s.logSeverity = severity;
    s.svcUrl = property(store, "svcurl", kUrlMax);
    s.fileUrl = property(store, "fileurl", kUrlMax);
    if (s.fileUrl.empty()) {
        KTRef<KTURL> files;
        if (KTURL__newFilesURL(s.svcUrl.c_str(), files.put()) == 0 && files) {
            char text[2048];
            snprintf(text, sizeof text, "%s://%s:%u%s", files->getScheme(), files->getHost(),
                     unsigned(files->getPort()), files->getPath() ? files->getPath() : "");
            s.fileUrl.assign(text, strnlen(text, kUrlMax));
        }
    }
    s.logToFile = isTrue(property(store, "logtofile"));
    s.userDir = property(store, "userdir");
    int workers = 0;
    if (store->getInt("listworkers", &workers) == 0) s.listWorkers = std::clamp(workers, 0, 8);
    if (store->getInt("sendworkers", &workers) == 0) s.sendWorkers = std::clamp(workers, 0, 32);
    return s;
}

void ensureFolder(const std::string& path) {
    if (!path.empty()) mkdir(path.c_str(), 0700);
}

struct Options {
    std::string valtoken;
    bool haveValtoken = false;
    bool lanOnly = false;
    bool wantRootdir = false;
    std::vector<std::string> positional;
};

// "--valtoken -": the token is the first line of standard input.
bool readValtokenFromInput(std::string* out) {
    char line[4096];
    if (!fgets(line, sizeof line, stdin)) return false;
    line[strcspn(line, "\r\n")] = '\0';
    *out = line;
    return !out->empty();
}

// -1: go on; else the exit code (the text is printed).
int parseOptions(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (strchr(arg, '=')) continue;
        if (arg[0] != '-') break;
        for (const InfoOption& info : kInfoOptions) {
            if (strcmp(arg, info.option) == 0) {
                printf("%s\n", info.text);
                return 0;
            }
        }
        if (strcmp(arg, "--help") == 0 || strncmp(arg, "-h", 2) == 0 || strcmp(arg, "-?") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(arg, "--valtoken") == 0) {
            if (i + 1 < argc) {
                o->valtoken = argv[++i];
                o->haveValtoken = true;
            }
        } else if (strcmp(arg, "--lan-only") == 0) {
            o->lanOnly = true;
        } else if (strcmp(arg, "--want-rootdir") == 0) {
            o->wantRootdir = true;
        }
    }
    for (int n = 0; i < argc && n < 2; ++i, ++n) o->positional.push_back(argv[i]);
    if (o->haveValtoken && o->valtoken == "-")
        o->haveValtoken = readValtokenFromInput(&o->valtoken);
    return -1;
}

struct Target {
    std::string deviceId;
    std::string serviceId;
    std::string parentId;
    std::string subPath;
};

// "qb://" DEVICE(26) ":" SERVICE ":" PARENT ["/" SUBPATH]
bool parseTarget(const std::string& text, Target* t) {
    const std::string scheme = "qb://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    size_t at = scheme.size();
    size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon - at != kDeviceIdLength) return false;
    t->deviceId = text.substr(at, colon - at);
    at = colon + 1;
    colon = text.find(':', at);
    if (colon == std::string::npos || colon == at) return false;
    t->serviceId = text.substr(at, colon - at);
    at = colon + 1;
    size_t slash = text.find('/', at);
    t->parentId = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (t->parentId.empty()) return false;
    if (slash != std::string::npos) t->subPath = text.substr(slash + 1);
    return true;
}

// ---- the run ----------------------------------------------------------------------------------

struct Counters {
    uint64_t dirsFound = 0, filesFound = 0, bytesFound = 0;
    uint64_t dirsSynced = 0, dirsUnchanged = 0;
    uint64_t filesSynced = 0, filesUnchanged = 0;
    std::atomic<uint64_t> bytesSent{0};  // also counted by the workers' uploads
    uint64_t bytesUnchanged = 0;
    int64_t calcStart = 0, syncStart = 0;
    int64_t lastTick = 0;
    uint64_t lastSent = 0;
};

struct Run {
    IKTVFS* vfs = nullptr;
    std::string serviceId;
    bool wantRootdir = false;
    Counters c;
};
// Bytes the upload in progress on this thread has reported so far.
thread_local int64_t t_uploadOffset = 0;

Run g_run;
// The remote folders of pass 2: entry 0 is the target folder; while the walk is inside a local
// folder at level L, entry L + 1 holds its remote folder.
std::vector<KTRef<IKTMetadataFile>> g_fmetaStack(kStackSize);
// Whether something was created or uploaded inside the remote folder of each stack entry during
// this pass: the service then gave the folder a new modification time that the object read at
// its lookup does not show, so the folder's time is set again when the walk leaves it.
std::vector<bool> g_fmetaTouched(kStackSize);

// The listing of each stack entry's folder, filled at the first name looked up in it.
std::vector<FolderListing> g_listings(kStackSize);
// The workers that list remote folders ahead of pass 2 (null: none), and during pass 1 the job
// of the folder at each stack level.
ListAhead* g_listAhead = nullptr;
std::vector<size_t> g_jobAtLevel(kStackSize);
// Pass 1's entries, walked again by pass 2 (null: pass 2 reads the tree from the disk).
WalkRecord* g_walkRecord = nullptr;
// The entries and names pass 1 keeps for pass 2: about a million files. A larger tree is read
// from the disk a second time.
constexpr size_t kWalkRecordBudget = size_t(64) << 20;

void qbmirror__printProgress(bool syncing, bool force) {
    Counters& c = g_run.c;
    const int64_t now = zrtime__getTicks();
    const int64_t sinceLast = now - c.lastTick;
    if (!force && sinceLast <= kProgressEveryMs) return;
    if (!syncing) {
        say("PROG-CALC: DIRS:%llu FILES:%llu SIZE:%llu TIME:%llums\n",
            (unsigned long long)c.dirsFound, (unsigned long long)c.filesFound,
            (unsigned long long)c.bytesFound, (unsigned long long)(now - c.calcStart));
    } else {
        const uint64_t done = c.bytesSent + c.bytesUnchanged;
        const uint64_t percent = c.bytesFound ? done * 100 / c.bytesFound : 0;
        const long long rate =
            sinceLast > 0 ? (long long)((c.bytesSent - c.lastSent) * 8 / uint64_t(sinceLast)) : 0;
        say("PROG-SYNC: %llu%% DIRS:%llu+%llu/%llu FILES:%llu+%llu/%llu SIZE:%llu+%llu/%llu "
            "TIME:%llums UL:%lldkbps\n",
            (unsigned long long)percent, (unsigned long long)c.dirsSynced,
            (unsigned long long)c.dirsUnchanged, (unsigned long long)c.dirsFound,
            (unsigned long long)c.filesSynced, (unsigned long long)c.filesUnchanged,
            (unsigned long long)c.filesFound, (unsigned long long)c.bytesSent,
            (unsigned long long)c.bytesUnchanged, (unsigned long long)c.bytesFound,
            (unsigned long long)(now - c.syncStart), rate);
    }
    c.lastTick = now;
    c.lastSent = c.bytesSent;
}

void sayStop(int level, const char* where) {
    say("SYNC: [%d] Stop signal (%d) in %s()\n", level, g_stopSignal.load(), where);
}

// The system's own data folders (".xjdata", ".xjid", ...) are never copied.
bool isOwnData(const char* name) {
    return strncmp(name, ".xj", 3) == 0;
}

// The object `name` in `folder` (a new reference in *out): 0, -3 (ZR_ENOENT) when absent, or the
// transport's code.
int lookup(IKTMetadataFile* folder, const char* name, KTRef<IKTMetadataFile>* out) {
    KTVFSContext ctx{};
    ctx.folder = folder;
    ctx.path = name;
    int rc = g_run.vfs->lookupPath(&ctx, 0, nullptr, 0);
    KTRef<IKTMetadataFile> held(ctx.folder);
    KTRef<IKTMetadataFile> found(ctx.object);
    if (rc != 0) return rc;
    if (!found) return ZR_ENOENT;
    *out = std::move(found);
    return 0;
}

// `name` in NFC; false when it cannot be had (the name is then looked up one by one).
bool composedName(const char* name, std::string* out) {
    char composed[2048];
    if (zrutf8__normalize(name, -1, composed, sizeof composed) < 0) return false;
    *out = composed;
    return true;
}

// Makes `name` in the folder of stack entry `level` one that is looked up on its own.
void markByName(size_t level, const char* name) {
    std::string key;
    if (composedName(name, &key)) g_listings[level].markByName(key);
}

// The child `name` of the folder of stack entry `level` as its listing holds it (listed at the
// first call): 0 with *out set (null: the name is looked up on its own), -3 (ZR_ENOENT) when
// absent, or the transport's code.
int findListed(size_t level, const char* name, FolderListing::Child** out) {
    *out = nullptr;
    FolderListing& listing = g_listings[level];
    if (!listing.listed) {
        if (listing.failed) return listing.failed;
        IKTMetadataFile* folder = g_fmetaStack[level].get();
        int rc = 0;
        if (!g_listAhead || !g_listAhead->take(folder, &listing, &rc))
            rc = listahead__listFolder(folder, &listing, nullptr, nullptr);
        if (rc == ZR_ETOOMANY) {
            // The device's listing of the folder does not end: said once, not asked for again.
            listing.failed = rc;
            say("ERROR: SYNC: [%u] Failed to list dir %s:[%s]'%s': %d\n", unsigned(level),
                g_run.serviceId.c_str(), folder->getID(),
                folder->getName() ? folder->getName() : "", rc);
        }
        if (rc != 0) return rc;
    }
    if (!listahead__isComposed(name)) {
        // A name the service may hold in another form than the listing shows.
        markByName(level, name);
        return 0;
    }
    FolderListing::Child* found = listing.find(name);
    if (!found) return ZR_ENOENT;
    if (!found->byName) *out = found;
    return 0;
}

// The object of `name` that findListed found as `child` (null: looked up on its own).
int listedObject(size_t level, const char* name, FolderListing::Child* child,
                 KTRef<IKTMetadataFile>* out) {
    if (!child) return lookup(g_fmetaStack[level].get(), name, out);
    return g_listings[level].object(child, out);
}

// The object `name` in the folder of stack entry `level`, from the folder's listing (listed at
// the first call): 0, -3 (ZR_ENOENT) when absent, or the transport's code.
int lookupListed(size_t level, const char* name, KTRef<IKTMetadataFile>* out) {
    FolderListing::Child* child = nullptr;
    const int rc = findListed(level, name, &child);
    return rc != 0 ? rc : listedObject(level, name, child, out);
}

// A new object with the local times (ms) as its own.
int createObject(IKTMetadataFile* parent, const char* name, int type, int64_t mtime, int64_t ctime,
                 KTRef<IKTMetadataFile>* out) {
    KTRef<KTMap> times(KTMap__new(nullptr, 2, 2, nullptr));
    if (!times) return ZR_ENOMEM;
    times->setStringAtKey("ctime", std::to_string(ctime).c_str(), 0);
    times->setStringAtKey("mtime", std::to_string(mtime).c_str(), 0);
    return g_run.vfs->createObject(nullptr, parent, name, type, kCreateQuietly, times.get(),
                                   out->put());
}

// Records a name just created in the folder of stack entry `level`.
void addListed(size_t level, const char* name, IKTMetadataFile* object) {
    if (listahead__isComposed(name))
        g_listings[level].add(name, object);
    else
        markByName(level, name);
}

// Tells the list-ahead workers about an entry pass 2 will look up, at local depth `depth`: its
// folder's listing is needed, and a folder becomes a job of its own. Mirrors how pass 2 maps
// depths onto the stack; where the two differ, pass 2 lists the folder itself.
void noteForListAhead(int depth, int type, const char* name) {
    if (!g_listAhead || type == ZRFTW_DNR) return;
    int level = depth;
    if (!g_run.wantRootdir) {
        if (level == 0) return;  // the source root: its contents go into the target
        --level;
    }
    if (size_t(level) + 1 >= g_jobAtLevel.size()) return;
    g_listAhead->markNeeded(g_jobAtLevel[size_t(level)]);
    if (type == ZRFTW_D)
        g_jobAtLevel[size_t(level) + 1] = g_listAhead->add(g_jobAtLevel[size_t(level)], name);
}

// Pass 1: counts folders, files and bytes.
int qbmirror__ftwCalcFSTreeSizeItem(const char* path, const zrfile_stat_s* st, int type,
                                    zrftw_s* state, void*) {
    if (stopping()) {
        sayStop(state->level, "qbmirror__ftwCalcFSTreeSizeItem");
        return ZRFTW_STOP;
    }
    if (g_walkRecord) g_walkRecord->note(path, st, type, state);
    const char* name = path + state->base;
    // Skipped here as in pass 2, so that a complete run ends at 100%.
    if (state->level > 0 && isOwnData(name)) return type == ZRFTW_D ? ZRFTW_SKIP_SUBTREE : 0;
    if (type == ZRFTW_NS) {
        say("WARNING: SYNC: [%d] Skipping failed stat '%s'\n", state->level, path);
        return 0;
    }
    if (type == ZRFTW_SL || type == ZRFTW_SLN) return 0;  // links are not followed
    if (type == ZRFTW_D || type == ZRFTW_DNR) {
        if (state->level > 0 || g_run.wantRootdir) ++g_run.c.dirsFound;
    } else {
        ++g_run.c.filesFound;
        g_run.c.bytesFound += uint64_t(st->size);
    }
    noteForListAhead(state->level, type, name);
    qbmirror__printProgress(false, false);
    return 0;
}

// Retries a step that failed for want of a connection, with doubling pauses.
template <typename Step>
int qbmirror__syncFSItemWithRetry(Step step) {
    int64_t pauseMs = kFirstRetryMs;
    for (int attempt = 1;; ++attempt) {
        int rc = step();
        const bool transient =
            rc == ZR_ECONNABORTED || rc == ZR_ECONNRESET || rc == ZR_ETIMEDOUT || rc == ZR_ENOCONN;
        if (rc == 0 || !transient || attempt > kRetries || stopping()) return rc;
        zrlog__print(kTag, ZRLOG_INFO, "Retry [%d/%d] sync fs item in %lldms: %d\n", attempt,
                     kRetries, (long long)pauseMs, rc);
        // In slices, so that a stop signal does not wait for the whole pause.
        for (int64_t waited = 0; waited < pauseMs && !stopping(); waited += 50) zrtime__sleep(50);
        if (stopping()) return rc;
        pauseMs *= 2;
    }
}

// Sets the remote times from the local ones (ms); `setMtime` sets the modification time even when
// the object shows it equal. *changed tells whether anything was set.
int fixTimes(IKTMetadataFile* remote, int level, const char* path, int64_t mtime, int64_t ctime,
             bool setMtime, bool* changed) {
    const int64_t remoteMtime = remote->getModifiedTime();
    if (setMtime || remoteMtime != mtime) {
        if (!setMtime)
            say("SYNC: [%d] Mismatch mtime [%s]'%s' %llu!=%llu\n", level, remote->getID(), path,
                (unsigned long long)remoteMtime, (unsigned long long)mtime);
        remote->setModifiedTime(mtime);
        *changed = true;
    }
    const int64_t remoteCtime = remote->getCreationTime();
    if (remoteCtime != ctime) {
        say("SYNC: [%d] Mismatch crtime [%s]'%s' %llu!=%llu\n", level, remote->getID(), path,
            (unsigned long long)remoteCtime, (unsigned long long)ctime);
        int rc = remote->setCreationTime(ctime);
        if (rc != 0) return rc;
        *changed = true;
    }
    return 0;
}

int qbmirror__syncFSDir(int level, const char* path, const char* name, const zrfile_stat_s* st,
                        bool pre) {
    const std::string& svc = g_run.serviceId;
    if (pre) {
        IKTMetadataFile* parent = g_fmetaStack[size_t(level)].get();
        KTRef<IKTMetadataFile> remote;
        bool created = false;
        if (!*name) {
            say("SYNC: [%d] Empty dir name (maybe drive root)\n", level);
            remote = KTRef<IKTMetadataFile>::retain(parent);
        } else {
            int rc = lookupListed(size_t(level), name, &remote);
            if (rc == ZR_ENOENT) {
                rc = createObject(parent, name, KTVFS_TYPE_DIRECTORY, st->mtime * 1000,
                                  st->ctime * 1000, &remote);
                if (rc != 0) {
                    // A create whose answer was lost may still have happened.
                    markByName(size_t(level), name);
                    say("WARNING: SYNC: [%d] Failed to create dir %s:'%s': %d\n", level,
                        svc.c_str(), path, rc);
                    return rc;
                }
                addListed(size_t(level), name, remote.get());
                created = true;
                g_fmetaTouched[size_t(level)] = true;
                say("SYNC: [%d] Create dir %s:[%s]'%s'\n", level, svc.c_str(), remote->getID(),
                    path);
            } else if (rc != 0) {
                return rc;
            }
        }
        KTRef<IKTMetadataFile>& slot = g_fmetaStack[size_t(level) + 1];
        if (slot)
            zrlog__print(kTag, ZRLOG_WARNING, "SOFTCHECK: folder stack entry %d in use\n",
                         level + 1);
        slot = std::move(remote);
        // A folder just made is counted synced, its time set once its contents are in.
        g_fmetaTouched[size_t(level) + 1] = created;
        // A folder just made holds nothing: it needs no listing.
        g_listings[size_t(level) + 1].clear();
        g_listings[size_t(level) + 1].listed = created;
        return 0;
    }
    IKTMetadataFile* remote = g_fmetaStack[size_t(level) + 1].get();
    if (!remote || !*name) {
        ++g_run.c.dirsUnchanged;
        return 0;
    }
    bool changed = false;
    const bool touched = g_fmetaTouched[size_t(level) + 1];
    g_fmetaTouched[size_t(level) + 1] = false;
    int rc = fixTimes(remote, level, path, st->mtime * 1000, st->ctime * 1000, touched, &changed);
    if (rc != 0) return rc;
    if (changed) {
        remote->commitChanges(kCommitAlways);
        ++g_run.c.dirsSynced;
    } else {
        ++g_run.c.dirsUnchanged;
    }
    return 0;
}

int qbmirror__sendToHelperCallback(KTStreamProgress* progress) {
    const int64_t growth = progress->written - t_uploadOffset;
    if (growth < 0) say("WARNING: SYNC: offDiff < 0\n");
    t_uploadOffset = progress->written;
    g_run.c.bytesSent += uint64_t(growth);
    // A worker's upload leaves the lines to the walk's thread.
    if (!t_lines) qbmirror__printProgress(true, false);
    if (stopping()) {
        say("SYNC: Stop signal (%d) in %s()\n", g_stopSignal.load(),
            "qbmirror__sendToHelperCallback");
        return 1;
    }
    return 0;
}

// A local file opened to be sent, and its status taken from the open file: pass 2 decides from
// what pass 1 saw, and a file changed since then goes as it is now, its times set from it.
struct LocalFile {
    KTRef<IKTStream> stream;
    zrfile_stat_s st{};  // times in seconds, as the walk gives them
};

// 0, or the open's code: -3 (ZR_ENOENT) for a file gone since pass 1.
int openLocal(const char* path, LocalFile* out) {
    int rc = KTStreamWin32__open(out->stream.put(), path, KTSTREAM_O_READ);
    if (rc != 0) return rc;
    auto* file = dynamic_cast<KTStreamWin32*>(out->stream.get());
    struct statx sx;
    if (!file || statx(file->getDescriptor(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME,
                       &sx) != 0) {
        rc = file ? zrerror__fromErrno(errno) : ZR_EUNSPEC;
        out->stream->close();
        out->stream.reset();
        return rc;
    }
    out->st.mode = sx.stx_mode;
    out->st.size = int64_t(sx.stx_size);
    out->st.mtime = sx.stx_mtime.tv_sec;
    out->st.ctime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : out->st.mtime;
    return 0;
}

// Sends the file `local` holds, or opens `path` first when it holds none.
int qbmirror__sendFile(IKTMetadataFile* remote, const char* path, LocalFile* file) {
    int rc = file->stream ? 0 : openLocal(path, file);
    if (rc != 0) return rc;
    KTRef<IKTStream> local = std::move(file->stream);
    const int64_t size = file->st.size;
    remote->setFileSize(0);
    remote->commitChanges(0);
    char options[64] = "";
    if (size > 0) snprintf(options, sizeof options, "fsize=%lld", (long long)size);
    KTRef<IKTStream> upload;
    rc = remote->openMetadataFileStream(KTVFS_RES_PRIMARY, KTVFS_OPEN_WRITE_NEW, upload.put(),
                                        nullptr, *options ? options : nullptr, nullptr);
    if (rc != 0) {
        local->close();
        return rc;
    }
    t_uploadOffset = 0;
    const int64_t written = KTStream__sendToEx(local.get(), upload.get(), size,
                                               qbmirror__sendToHelperCallback, nullptr);
    if (written < size) rc = stopping() ? ZR_ECANCELED : ZR_ECONNABORTED;
    local->close();
    // The server's answer comes with the close: a refused or cut upload shows only there.
    const int closed = upload->close();
    if (rc == 0 && closed < 0) rc = closed;
    if (rc != 0) {
        // What did not arrive was not sent: a retry counts its bytes again.
        g_run.c.bytesSent -= std::min<uint64_t>(g_run.c.bytesSent, uint64_t(t_uploadOffset));
    }
    t_uploadOffset = 0;
    return rc;
}

// Whether the remote file differs from the local one in time or size (the difference printed).
bool mismatch(IKTMetadataFile* remote, int level, const char* path, int64_t mtime, int64_t size) {
    if (remote->getModifiedTime() != mtime) {
        say("SYNC: [%d] Mismatch mtime [%s]'%s' %llu!=%llu\n", level, remote->getID(), path,
            (unsigned long long)remote->getModifiedTime(), (unsigned long long)mtime);
        return true;
    }
    if (remote->getFileSize() != size) {
        say("SYNC: [%d] Mismatch fsize [%s]'%s' %llu!=%llu\n", level, remote->getID(), path,
            (unsigned long long)remote->getFileSize(), (unsigned long long)size);
        return true;
    }
    return false;
}

// Whether the listed child, not yet an object, shows the local times and size: the file is
// unchanged, and no object of it is needed.
bool listedUnchanged(const FolderListing& listing, const FolderListing::Child& child, int64_t mtime,
                     int64_t ctime, int64_t size) {
    if (child.object || child.record < 0) return false;
    const KTVFSRPCChildren& records = listing.records();
    const size_t index = size_t(child.record);
    return records.modifiedTime(index) == mtime && records.fileSize(index) == size &&
           records.creationTime(index) == ctime;
}

// The sending of one file on a worker (sendahead.h): its create when it is new, its upload and
// its times, once; a transient failure is tried again by the walk, as a step of its own.
struct FileJob : SendAhead::Job {
    int level = 0;
    std::string path, name;
    KTRef<IKTMetadataFile> parent;
    KTRef<IKTMetadataFile> remote;  // null: created first
    LocalFile local;
    int64_t mtime = 0, ctime = 0, size = 0;
    // The outcome: the code, the lines said meanwhile, whether the job made the object, whether
    // the name's state is unknown after a failure, and a create the service refused (-6).
    int rc = 0;
    std::string lines;
    bool created = false, unknown = false, refused = false, stopped = false;

    void run() override {
        t_lines = &lines;
        rc = send();
        t_lines = nullptr;
        ok = rc == 0;
    }
    int send();
};

// The gate the uploads of the workers pass through; null without workers.
SendGate* g_sendGate = nullptr;

// The create, upload and times of a file whose upload was decided (with `remote` null the file
// is created first); on a worker when the job is one, else on the walk's thread.
int FileJob::send() {
    const std::string& svc = g_run.serviceId;
    int rc = 0;
    // The walk stopped after it gave this file: it is not begun.
    if (stopping()) {
        stopped = true;
        return 0;
    }
    if (!remote) {
        rc = createObject(parent.get(), name.c_str(), KTVFS_TYPE_FILE, mtime, ctime, &remote);
        if (rc == ZR_EINVAL) {
            refused = true;
            say("WARNING: SYNC: [%d] Failed to create file (NON-FATAL) %s:'%s': %d\n", level,
                svc.c_str(), path.c_str(), rc);
            return 0;
        }
        if (rc != 0) {
            unknown = true;
            say("WARNING: SYNC: [%d] Failed to create file %s:'%s': %d\n", level, svc.c_str(),
                path.c_str(), rc);
            return rc;
        }
        created = true;
        say("SYNC: [%d] Create file %s:[%s]'%s'\n", level, svc.c_str(), remote->getID(),
            path.c_str());
    }
    say("SYNC: [%d] Upload file [%s]'%s' %llu\n", level, remote->getID(), path.c_str(),
        (unsigned long long)size);
    {
        SendGate::Hold hold(size > kGatheredBodyMax ? g_sendGate : nullptr);
        rc = qbmirror__sendFile(remote.get(), path.c_str(), &local);
    }
    if (rc != 0) {
        // What the service holds now is known only to it: a retry asks for it.
        unknown = true;
        say("WARNING: SYNC: [%d] Failed to upload file [%s]'%s': %d\n", level, remote->getID(),
            path.c_str(), rc);
        return rc;
    }
    if (stopping()) {
        stopped = true;
        sayStop(level, "qbmirror__doSyncFSFile");
        return 0;
    }
    bool changed = false;
    rc = fixTimes(remote.get(), level, path.c_str(), mtime, ctime, true, &changed);
    if (rc != 0) return rc;
    if (changed) remote->commitChanges(kCommitAlways);
    return 0;
}

// The sends given to workers; null while pass 2 sends each file in its own step.
SendAhead* g_sendAhead = nullptr;

// The walk's side of a job's end: what the job said, its object in the folder's listing, and
// its count.
void qbmirror__syncFSFileDone(FileJob& job) {
    if (t_lines)
        *t_lines += job.lines;
    else if (!job.lines.empty()) {
        fputs(job.lines.c_str(), stdout);
        fflush(stdout);
    }
    if (job.created) addListed(size_t(job.level), job.name.c_str(), job.remote.get());
    if (job.unknown) markByName(size_t(job.level), job.name.c_str());
    if (job.rc == 0 && !job.refused && !job.stopped) ++g_run.c.filesSynced;
}

int qbmirror__doSyncFSFile(int level, const char* path, const char* name, int64_t mtime,
                           int64_t ctime, int64_t size);

// A job handed back to the walk: a transient failure is tried again there, with the pauses and
// counts of a step that failed in the walk itself.
void qbmirror__jobDone(SendAhead::Job& done) {
    FileJob& job = static_cast<FileJob&>(done);
    qbmirror__syncFSFileDone(job);
    if (job.rc == 0) return;
    SendAhead* ahead = g_sendAhead;
    g_sendAhead = nullptr;  // the tries again go in the walk, one after the other
    bool first = true;
    const int rc = qbmirror__syncFSItemWithRetry([&] {
        if (!first)
            return qbmirror__doSyncFSFile(job.level, job.path.c_str(), job.name.c_str(), job.mtime,
                                          job.ctime, job.size);
        first = false;
        return job.rc;
    });
    g_sendAhead = ahead;
    if (rc != 0)
        say("ERROR: SYNC: [%d] Failed to sync file %s:'%s': %d\n", job.level,
            g_run.serviceId.c_str(), job.path.c_str(), rc);
}

int qbmirror__doSyncFSFile(int level, const char* path, const char* name, int64_t mtime,
                           int64_t ctime, int64_t size) {
    IKTMetadataFile* parent = g_fmetaStack[size_t(level)].get();
    KTRef<IKTMetadataFile> remote;
    bool upload = false;
    FolderListing::Child* child = nullptr;
    int rc = findListed(size_t(level), name, &child);
    if (rc == 0 && child &&
        listedUnchanged(g_listings[size_t(level)], *child, mtime, ctime, size)) {
        g_run.c.bytesUnchanged += uint64_t(size);
        ++g_run.c.filesUnchanged;
        return 0;
    }
    if (rc == 0) rc = listedObject(size_t(level), name, child, &remote);
    LocalFile local;
    if (rc == ZR_ENOENT || (rc == 0 && mismatch(remote.get(), level, path, mtime, size))) {
        upload = true;
        const int opened = openLocal(path, &local);
        if (opened == ZR_ENOENT) {
            say("WARNING: SYNC: [%d] Skipping failed stat '%s'\n", level, path);
            return 0;
        }
        // Any other failure shows where the upload opens the file, as it always did.
        if (opened == 0) {
            mtime = local.st.mtime * 1000;
            ctime = local.st.ctime * 1000;
            size = local.st.size;
        }
    }
    if (rc != 0 && rc != ZR_ENOENT) return rc;
    if (upload) {
        g_fmetaTouched[size_t(level)] = true;
        auto job = std::make_unique<FileJob>();
        job->level = level;
        job->path = path;
        job->name = name;
        job->parent = KTRef<IKTMetadataFile>::retain(parent);
        job->remote = std::move(remote);
        job->local = std::move(local);
        job->mtime = mtime;
        job->ctime = ctime;
        job->size = size;
        if (g_sendAhead) {
            g_sendAhead->submit(std::move(job), qbmirror__jobDone);
            return 0;
        }
        rc = job->send();
        job->rc = rc;
        job->lines.clear();
        qbmirror__syncFSFileDone(*job);
        return rc;
    }
    bool changed = false;
    rc = fixTimes(remote.get(), level, path, mtime, ctime, false, &changed);
    if (rc != 0) return rc;
    if (changed) remote->commitChanges(kCommitAlways);
    g_run.c.bytesUnchanged += uint64_t(size);
    if (changed)
        ++g_run.c.filesSynced;
    else
        ++g_run.c.filesUnchanged;
    return 0;
}

// Pass 2: folders before ("PRE") and after their contents, files once.
int qbmirror__ftwSyncFSTreeItem(const char* path, const zrfile_stat_s* st, int type, zrftw_s* state,
                                void*) {
    if (stopping()) {
        sayStop(state->level, "qbmirror__ftwSyncFSTreeItem");
        return ZRFTW_STOP;
    }
    const bool pre = (state->flags & ZRFTW_PRE) != 0;
    const char* name = path + state->base;
    if (state->level > 0 && isOwnData(name)) return type == ZRFTW_D ? ZRFTW_SKIP_SUBTREE : 0;
    if (type == ZRFTW_NS || type == ZRFTW_DNR) {
        say("WARNING: SYNC: [%d] Skipping failed stat '%s'\n", state->level, path);
        return 0;
    }
    if (type == ZRFTW_SL || type == ZRFTW_SLN) return 0;
    const bool folder = type == ZRFTW_D;
    int level = state->level;
    if (!g_run.wantRootdir) {
        if (level == 0 && folder) return 0;  // its contents go straight into the target
        --level;
    }
    if (folder && size_t(level) + 1 >= g_fmetaStack.size()) {
        say("WARNING: SYNC: [%u] Too deep '%s'\n", unsigned(level), path);
        return ZRFTW_SKIP_SIBLINGS;
    }
    if (level < 0 || ((!folder || pre) && !g_fmetaStack[size_t(level)])) {
        say("ERROR: SYNC: [%u] Failed to get parent '%s'\n", unsigned(level), path);
        return ZRFTW_SKIP_SIBLINGS;
    }
    int answer = 0;
    // A folder's time is set after its contents: every file sent into it first.
    if (folder && !pre && g_sendAhead) g_sendAhead->drain(qbmirror__jobDone);
    if (folder) {
        int rc = qbmirror__syncFSItemWithRetry(
            [&] { return qbmirror__syncFSDir(level, path, name, st, pre); });
        if (rc != 0) {
            say("ERROR: SYNC: [%d] Failed to sync dir %s:'%s': %d\n", level,
                g_run.serviceId.c_str(), path, rc);
            if (pre) answer = ZRFTW_SKIP_SUBTREE;
        }
        if (!pre) {
            g_fmetaStack[size_t(level) + 1].reset();
            g_listings[size_t(level) + 1].clear();
        }
    } else {
        int rc = qbmirror__syncFSItemWithRetry([&] {
            return qbmirror__doSyncFSFile(level, path, name, st->mtime * 1000, st->ctime * 1000,
                                          st->size);
        });
        if (rc != 0)
            say("ERROR: SYNC: [%d] Failed to sync file %s:'%s': %d\n", level,
                g_run.serviceId.c_str(), path, rc);
    }
    if (g_sendAhead) g_sendAhead->collect(qbmirror__jobDone);
    qbmirror__printProgress(true, false);
    return answer;
}

// Creates the components of the sub path under the target folder; the last becomes the target.
int qbmirror__buildSubPath(const std::string& subPath) {
    const std::string& svc = g_run.serviceId;
    zrlog__print(kTag, ZRLOG_INFO, "SUBPATH: Building Subpath %s:'%s'\n", svc.c_str(),
                 subPath.c_str());
    KTRef<IKTMetadataFile> current = KTRef<IKTMetadataFile>::retain(g_fmetaStack[0].get());
    size_t at = 0;
    for (int index = 0; at <= subPath.size(); ++index) {
        const size_t end = subPath.find_first_of("/\\", at);
        const std::string name =
            subPath.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? subPath.size() + 1 : end + 1;
        if (name.empty()) {
            say("WARNING: SUBPATH: [%d] Skipped empty component %s:''\n", index, svc.c_str());
            continue;
        }
        KTRef<IKTMetadataFile> next;
        int rc = lookup(current.get(), name.c_str(), &next);
        if (rc == ZR_ENOENT) {
            const int64_t now = zrtime__getTimeMs();
            rc = createObject(current.get(), name.c_str(), KTVFS_TYPE_DIRECTORY, now, now, &next);
            if (rc != 0) {
                say("ERROR: SUBPATH: [%d] Failed to create dir %s:'%s': %d\n", index, svc.c_str(),
                    name.c_str(), rc);
                return rc;
            }
            say("SUBPATH: [%d] Create %s:[%s]'%s'\n", index, svc.c_str(), next->getID(),
                name.c_str());
        } else if (rc != 0) {
            say("ERROR: SUBPATH: [%d] Failed to create dir %s:'%s': %d\n", index, svc.c_str(),
                name.c_str(), rc);
            return rc;
        } else if (next->getFileType() != KTVFS_TYPE_DIRECTORY) {
            say("ERROR: SUBPATH: [%d] Not a directory %s:[%s]'%s'\n", index, svc.c_str(),
                next->getID(), name.c_str());
            return ZR_EINVAL;
        }
        current = std::move(next);
        say("SUBPATH: [%d] New root %s:'%s'\n", index, svc.c_str(), name.c_str());
    }
    g_fmetaStack[0] = std::move(current);
    return 0;
}

// The file URL of a service's API URL: a last component beginning with "api" (and no trailing
// "/") becomes "files"; otherwise the configured file URL.
std::string qbmirror__fileURLFromAPIURL(const std::string& api, const std::string& configured) {
    const size_t slash = api.rfind('/');
    if (api.empty() || api.back() == '/' || slash == std::string::npos ||
        api.compare(slash + 1, 3, "api") != 0)
        return configured;
    return api.substr(0, slash + 1) + "files";
}

struct ServiceInfo {
    KTRef<IKTMap> record;
    std::string apiUrl;
    std::string fileUrl;
};

// 0, or 1 when a LAN-only run meets a service that is not on the local network.
int qbmirror__getService(const Settings& settings, const Options& options, const Target& target,
                         IKTHTTPConnPool* pool, ServiceInfo* out) {
    const char* device = target.deviceId.c_str();
    const char* service = target.serviceId.c_str();
    say("RPC: GETSERVICE [%s][%s]\n", device, service);
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(settings.svcUrl.c_str(), 0, nullptr, pool, 0));
    int rc = KTRPCGeneric__call(rpc.get(), "getService", "valtoken", options.valtoken.c_str(),
                                "deviceid", device, "serviceid", service, nullptr);
    if (rc != 0) {
        say("WARNING: RPC: GETSERVICE [%s][%s] Failed %d\n", device, service, rc);
        return 0;
    }
    KTRef<IKTMap> record(rpc->getArgmentMap("service"));
    if (!record) {
        say("ERROR: RPC: GETSERVICE [%s][%s] Invalid Result\n", device, service);
        return 0;
    }
    const char* onlan = record->getString("onlan");
    if (options.lanOnly && (!onlan || strcmp(onlan, "1") != 0)) {
        say("ERROR: {  \"qbmirror_ecode\": \"%d\",  \"qbmirror_einfostr\": \"Service Not Local: "
            "%s:%s\"}\n",
            1, device, service);
        return 1;
    }
    const char* api = record->getString("apiurl");
    if (api && *api) {
        out->apiUrl = api;
        out->fileUrl = qbmirror__fileURLFromAPIURL(out->apiUrl, settings.fileUrl);
    } else {
        say("WARNING: RPC: GETSERVICE [%s][%s] No API URL\n", device, service);
    }
    out->record = std::move(record);
    return 0;
}

int makeVFS(const Settings& settings, const Options& options, const Target& target,
            IKTHTTPConnPool* pool, const ServiceInfo& info, KTRef<IKTVFS>* out) {
    // The record already fetched goes into the cache, so the VFS asks for it no second time.
    KTRef<IKTVFSRPCSvcInfoCache> cache;
    int rc = KTVFSRPCSvcInfoCache__new(cache.put(), pool, settings.svcUrl.c_str(),
                                       options.valtoken.c_str());
    if (rc != 0) return rc;
    if (info.record)
        cache->store(target.deviceId.c_str(), target.serviceId.c_str(), info.record.get());
    KTVFSRPCCredential credential{1, options.valtoken.c_str(), nullptr};
    auto attempt = [&](const char* apiLine, const std::string& api, const std::string& files) {
        say(apiLine, api.c_str());
        say("RPC: Using FILEURL: '%s'\n", files.c_str());
        int made = KTVFSRPC__newWithURLs(out->put(), &credential, cache.get(), nullptr,
                                         target.deviceId.c_str(), target.serviceId.c_str(), nullptr,
                                         api.c_str(), files.c_str(), pool, KTVFSRPC_CLIENTTYPE);
        return made == 0 && !*out ? ZR_EUNSPEC : made;
    };
    rc = ZR_ENOENT;
    if (!info.apiUrl.empty()) rc = attempt("RPC: Using APIURL:  '%s'\n", info.apiUrl, info.fileUrl);
    if (rc != 0) rc = attempt("RPC: Using SVCURL:  '%s'\n", settings.svcUrl, settings.fileUrl);
    return rc;
}

// Pass 1 with its summary: 0, or 1 when stopped.
int qbmirror__calcFSTreeSize(const std::string& source) {
    Counters& c = g_run.c;
    c.calcStart = zrtime__getTicks();
    int walked = zrftw(source.c_str(), qbmirror__ftwCalcFSTreeSizeItem, -1, 0, nullptr);
    qbmirror__printProgress(false, true);
    say("FOUND DIR COUNT: %llu\n", (unsigned long long)c.dirsFound);
    say("FOUND FILE COUNT: %llu\n", (unsigned long long)c.filesFound);
    say("FOUND FILE SIZE TOTAL: %llu\n", (unsigned long long)c.bytesFound);
    say("FOUND PASS DURATION: %llums\n", (unsigned long long)(zrtime__getTicks() - c.calcStart));
    return walked;
}

// Pass 2 with its summary: 0, or 1 when stopped.
int qbmirror__syncFSTree(const std::string& source) {
    Counters& c = g_run.c;
    c.syncStart = zrtime__getTicks();
    int walked = g_walkRecord && g_walkRecord->complete()
                     ? g_walkRecord->replay(qbmirror__ftwSyncFSTreeItem, nullptr)
                     : zrftw(source.c_str(), qbmirror__ftwSyncFSTreeItem, -1,
                             ZRFTW_DEPTH | ZRFTW_PRE, nullptr);
    if (g_sendAhead) g_sendAhead->drain(qbmirror__jobDone);
    // The last progress line always shows where the pass ended, however soon after the one before.
    qbmirror__printProgress(true, true);
    const int64_t now = zrtime__getTicks();
    say("SYNCED DIR COUNT: %llu\n", (unsigned long long)c.dirsSynced);
    say("SYNCED FILE COUNT: %llu\n", (unsigned long long)c.filesSynced);
    say("SYNCED FILE SIZE TOTAL: %llu\n", (unsigned long long)c.bytesSent);
    say("SKIPPED DIR COUNT: %llu\n", (unsigned long long)c.dirsUnchanged);
    say("SKIPPED FILE COUNT: %llu\n", (unsigned long long)c.filesUnchanged);
    say("SKIPPED FILE SIZE TOTAL: %llu\n", (unsigned long long)c.bytesUnchanged);
    say("SYNC PASS DURATION: %llums\n", (unsigned long long)(now - c.syncStart));
    return walked;
}

// Steps 4 to 10 of a run: the exit code.
int qbmirror__run(const Settings& settings, const Options& options, const Target& target,
                  const std::string& source, IKTHTTPConnPool* pool) {
    zrfile_stat_s st{};
    int rc = zrfile__stat(source.c_str(), &st);
    if (rc != 0) {
        say("ERROR: Failed to stat source path '%s': %d\n", source.c_str(), rc);
        return 1;
    }
    ServiceInfo info;
    if (qbmirror__getService(settings, options, target, pool, &info) != 0) return 1;
    KTRef<IKTVFS> vfs;
    rc = makeVFS(settings, options, target, pool, info, &vfs);
    if (rc != 0) {
        say("ERROR: Failed to create VFSRPC: %d\n", rc);
        return 1;
    }
    g_run.vfs = vfs.get();
    g_run.serviceId = target.serviceId;
    g_run.wantRootdir = options.wantRootdir;
    rc = vfs->getFileByID(nullptr, target.parentId.c_str(), 0, g_fmetaStack[0].put());
    if (rc != 0) {
        say("ERROR: Failed to lookup target parent ID: %s\n", target.parentId.c_str());
        return 1;
    }
    if (!target.subPath.empty() && qbmirror__buildSubPath(target.subPath) != 0) return 1;

    int walked = 0;
    {
        ListAhead ahead(g_fmetaStack[0].get(), unsigned(settings.listWorkers), &g_stopSignal);
        WalkRecord record(kWalkRecordBudget);
        // Declared before the workers, so that it outlives them.
        SendGate gate(kUploadsAtOnce);
        // Each job holds an open local file: a few per worker wait to be handed back at most.
        SendAhead sends(unsigned(settings.sendWorkers), size_t(settings.sendWorkers) * 4,
                        [] { qbmirror__printProgress(true, false); });
        g_sendAhead = settings.sendWorkers > 0 ? &sends : nullptr;
        g_sendGate = settings.sendWorkers > 0 ? &gate : nullptr;
        g_listAhead = &ahead;
        g_walkRecord = &record;
        g_jobAtLevel[0] = 0;
        walked = qbmirror__calcFSTreeSize(source);
        ahead.seal();
        if (walked == 0) walked = qbmirror__syncFSTree(source);
        g_listAhead = nullptr;
        g_walkRecord = nullptr;
        g_sendAhead = nullptr;
        g_sendGate = nullptr;
    }
    if (stopping())
        say("Application Shutting down on signal [%d]...\n", g_stopSignal.load());
    else
        say("Application Shutting down...\n");
    for (KTRef<IKTMetadataFile>& entry : g_fmetaStack) entry.reset();
    for (FolderListing& listing : g_listings) listing.clear();
    g_run.vfs = nullptr;
    return walked < 0 ? 1 : walked;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = programFolder(argv[0]);
    const KTPropertyDefault defaults[] = {
        {"installdir", folder.c_str()},
        {"datadir", "."},
        {"logseverity", "8"},
        {"debug_reportstyle", "0"},
        {"debug_reportlevel", "32"},
        {"svcurl", KTVFSRPC_DEFAULT_SVCURL},
        {"logtofile", "0"},
        {nullptr, nullptr},
    };
    zrregkey_s* key = nullptr;
    KTRef<KTProperties> store = openSettings(argc, argv, defaults, &key);
    const Settings settings = readSettings(store.get());
    ensureFolder(settings.installDir);
    ensureFolder(settings.dataDir);
    zrlog__setLevel(settings.logSeverity);
    bool logging = false;
    if (settings.logToFile) {
        std::string file = "qbmirror.log";
        if (!settings.userDir.empty()) file = settings.userDir + "/" + file;
        logging = ktlogsink__init("qbmirror", file.c_str(), nullptr, KTLOGSINK_NOROTATE) == 0;
    }
    auto finish = [&](int code) {
        if (logging) ktlogsink__close();
        store.reset();
        KTProperties__setInstance(nullptr);
        zrregkey__close(key);
        return code;
    };

    Options options;
    int early = argc < 2 ? 1 : parseOptions(argc, argv, &options);
    if (early == 0) return finish(0);
    if (early == 1 || !options.haveValtoken) {
        printf("VALTOKEN required!\n");
        fputs(kUsage, stdout);
        return finish(1);
    }
    Target target;
    if (options.positional.size() < 2 || !parseTarget(options.positional[1], &target)) {
        fputs(kUsage, stdout);
        return finish(1);
    }
    const std::string& source = options.positional[0];

    zrlog__print(kTag, ZRLOG_INFO, "Keeping the system awake during the run (not on Linux)\n");
    zrlog__print(kTag, ZRLOG_INFO, "**********************************************\n");
    zrlog__print(kTag, ZRLOG_INFO, "Application Started [VERSION '%s' '%s']\n", kFullVersion,
                 kSkuVersion);
    say("VALTOKEN: %s\n", kMask);
    say("DEVICEID: %s\n", target.deviceId.c_str());
    say("SERVICEID: %s\n", target.serviceId.c_str());
    say("PARENTID: %s\n", target.parentId.c_str());
    say("SOURCE ROOT PATH: %s\n", source.c_str());
    say("SYNC TO LAN ONLY: %s\n", options.lanOnly ? "TRUE" : "FALSE");

    KTRef<KTHTTPConnPool> pool;
    int code = KTHTTPConnPool__new(pool.put(), nullptr, -1, 64);
    if (code == 0) {
        zrsignal__install(SIGINT, qbmirror__signalHandler);
        zrsignal__install(SIGTERM, qbmirror__signalHandler);
        code = qbmirror__run(settings, options, target, source, pool.get());
    } else {
        code = 1;
    }
    pool.reset();
    zrlog__print(kTag, ZRLOG_INFO, "**********************************************\n");
    say("FINISHED.\n");
    zrsignal__restore(SIGINT);
    zrsignal__restore(SIGTERM);
    return finish(code);
}
