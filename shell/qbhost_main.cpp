// qbhost: the program's entry: options, the single instance, the log, the property stores, the
// engine wrapper, the upgrade timer and the loop that serves the other instances until the quit.
// With a display and the desktop layer it shows the windows and the tray icon; without either
// it runs headless and says so.
// SIGINT and SIGTERM end the engine and the program together; an engine that ends on its own
// (the control RPC's "shutdown") ends the program with the engine's exit code.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/ktcore/ktcore_main.h"
#include "client/ktcore/ktsvc_plex.h"
#include "core/ktproperties_reg.h"
#include "platform/zrinstlock.h"
#include "platform/zrregistry.h"
#include "platform/zrsession.h"
#include "runtime/ktlogsink.h"
#include "runtime/zralloc.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "shell/qbhost_desktop.h"
#include "shell/qbhost_options.h"
#include "shell/qbhost_relaunch.h"
#include "shell/qbhost_ui.h"
#include "shell/qbhost_upgrade.h"
#include "shell/qbserver_ktcore.h"

namespace {

const char* const kStars = "**********************************************";
// The C heap's arenas. glibc's default (up to eight per core) gives most of the engine's loop and
// pool threads an arena of their own, and each keeps megabytes its thread freed after a burst: a
// long mixed session grew by a quarter and never came back (bench/qbhost_rss.sh). With two the
// heap stays within a few percent of its size after warm-up; the small blocks of the request
// road come from malloc's per-thread caches without taking an arena's lock.
const int kHeapArenas = 2;
// The heap keeper looks twice a second; half a second with at most this much CPU time is quiet.
// After the share scans and listings, the heap held twice what was in use (about 19 of 27 MiB
// free); handed back once the work is over, it costs no request anything. Over only once two
// seconds have been quiet: with one quiet second, a folder sync run again and again was trimmed
// between its passes, each trim about a hundred page-sized hand-backs under the arena's lock
// while the next pass could already be starting.
const int kHeapKeeperPeriodMs = 500;
const int64_t kQuietCpuMs = 10;
const int kQuietPeriods = 4;
volatile sig_atomic_t gQuitSignal = 0;
// The loop's wake pair: the quit signals and the engine thread's end write one byte to it.
zrsocket_t gWake[2] = {ZRSOCKET_INVALID, ZRSOCKET_INVALID};

void wakeLoop() {
    if (gWake[1] != ZRSOCKET_INVALID) zrsocket_send(gWake[1], "w", 1, 0);
}

// SIGINT and SIGTERM while the engine's own handler is not installed (before its start-up and
// after its tear-down): the engine is told as its handler would tell it, and the loop quits.
// While the engine runs, its handler stops it and the engine's end quits the loop: either way
// one signal ends both. Async-signal-safe: a flag, the engine's wake and one send.
void onQuitSignal(int signal) {
    int saved = errno;
    gQuitSignal = signal;
    KTCore__onSignal(signal);
    wakeLoop();
    errno = saved;
}

void onEngineEnd(void*, int) {
    wakeLoop();
}

std::string programFolder() {
    char folder[4096];
    if (zrchild__getProgramDir(folder, sizeof folder) != 0) return "";
    return folder;
}

std::string programPath() {
    const std::string folder = programFolder();
    return folder.empty() ? "qbhost" : folder + "/qbhost";
}

// The desktop module's calls once it is loaded (a display and a module beside the program).
const QBHostDesktopCalls* gDesktopCalls = nullptr;

int preInitEngine(int, const char* const*) {
    return KTCore__preInit(programPath().c_str());
}

int engineDeviceId(char* buf, size_t size) {
    KTRef<IKTSVCMultiplex> mux;
    if (KTCore__getMultiplex(mux.put()) != 0 || !mux) return ZR_ENOENT;
    const char* id = mux->getDeviceIDText();
    if (!id || !*id) return ZR_ENOENT;
    snprintf(buf, size, "%s", id);
    return 0;
}

int engineManager(IKTCoreManager** out) {
    return KTCore__getManager(out);
}

// The engine's entry points: its composition root.
QBServerEngine engineEntryPoints() {
    QBServerEngine engine;
    engine.preInit = preInitEngine;
    engine.run = KTCore__run;
    engine.stop = KTCore__stop;
    engine.getDeviceId = engineDeviceId;
    engine.getServiceNode = KTCore__getServiceNode;
    engine.getManager = engineManager;
    engine.getMultiplex = KTCore__getMultiplex;
    engine.setEnabled = KTCore__setEnabled;
    return engine;
}

// The one place where the engine starts (after the stores and the windows) and stops (after the
// loop ended): the wrapper pre-initialises it and runs it on "KTCORE".
void startEngine(QBServerKTCore* core, int argc, const char* const* argv,
                 QBServerUICallback callback, void* callbackArg) {
    core->init(argc, argv, callback, callbackArg);
    int rc = core->startEngineThread();
    if (rc != 0)
        zrlog__print("KTCORE", ZRLOG_ERROR, "Engine not running: %d (%s)\n", rc, zrerror__name(rc));
}
void stopEngine(QBServerKTCore* core) {
    core->stop();
}

std::string property(KTProperties* store, const char* name) {
    char value[1024];
    if (!store || store->getString(name, value, sizeof value) < 0) return "";
    return value;
}

// A whole decimal setting, or `fallback` when it is not set or not a number (said in the log).
int64_t numberSetting(KTProperties* store, const char* name, int64_t fallback) {
    const std::string text = property(store, name);
    if (text.empty()) return fallback;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
    zrlog__print("QBSERVER", ZRLOG_WARNING, "Setting %s is not a number: '%.32s'\n", name,
                 text.c_str());
    return fallback;
}

struct Stores {
    zrregkey_s* userKey = nullptr;
    zrregkey_s* machineKey = nullptr;
    KTPropertiesWIN32* user = nullptr;
    KTPropertiesWIN32* machine = nullptr;
};

void qbhost_openPropertyStores(Stores* stores) {
    if (zrregkey__open(&stores->userKey, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 1) != 0 ||
        KTPropertiesWIN32__newAndInstall(&stores->user, stores->userKey, 0, nullptr) != 0) {
        // Without a desktop the error box is this log line; start-up goes on with defaults.
        zrlog__print(
            "QBSERVER", ZRLOG_ERROR,
            "Quillbox PC: the registry key SOFTWARE\\Quillbox\\ktcore cannot be obtained\n");
    }
    if (zrregkey__open(&stores->machineKey, ZRREG_HKLM, "SOFTWARE\\ZezoravaDI", 0) == 0)
        stores->machine = new KTPropertiesWIN32(stores->machineKey, KTPROPERTIES_READONLY, nullptr);
    std::string severity = property(stores->user, "logseverity");
    zrlog__setLevel(severity.empty() ? 8
                                     : static_cast<int>(zrstrtoul(severity.c_str(), nullptr, 0)));
    ktlogsink_rotation_s rotation;
    rotation.maxBytes = numberSetting(stores->user, "logmaxbytes", rotation.maxBytes);
    rotation.copies = static_cast<int>(numberSetting(stores->user, "logcopies", rotation.copies));
    if (ktlogsink__setRotation(rotation) == ZR_EINVAL)
        zrlog__print("QBSERVER", ZRLOG_WARNING,
                     "Log rotation settings refused (logmaxbytes %lld, logcopies %d)\n",
                     static_cast<long long>(rotation.maxBytes), rotation.copies);
}

void closePropertyStores(Stores* stores) {
    if (stores->user) {
        KTProperties__setInstance(nullptr);
        stores->user->dnref();
    }
    if (stores->machine) stores->machine->dnref();
    zrregkey__close(stores->userKey);
    zrregkey__close(stores->machineKey);
}

// The user's locale as a Windows locale id, from LC_ALL, LC_MESSAGES or LANG.
unsigned userLocaleId() {
    struct Row {
        const char* prefix;
        unsigned lcid;
    };
    static const Row kRows[] = {
        {"pt_BR", 0x416}, {"zh_TW", 0x404}, {"zh_HK", 0x404}, {"zh", 0x804}, {"en_GB", 0x809},
        {"en", 0x409},    {"de", 0x407},    {"fr", 0x40c},    {"es", 0xc0a}, {"it", 0x410},
        {"ja", 0x411},    {"ko", 0x412},    {"nl", 0x413},    {"pt", 0x816}, {"ru", 0x419},
        {"sv", 0x41d},    {"pl", 0x415},    {"tr", 0x41f},    {"da", 0x406}, {"fi", 0x40b},
        {"nb", 0x414},
    };
    const char* lang = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        lang = getenv(var);
        if (lang && *lang) break;
    }
    for (const Row& row : kRows)
        if (lang && strncmp(lang, row.prefix, strlen(row.prefix)) == 0) return row.lcid;
    return 0x409;  // "C", "POSIX" and languages without a folder read as US English
}

void onUpgrade(void* desktop, int what, const char* url) {
    if (what == QBHOST_UPGRADE_FOUND)
        zrlog__print("QBBROWSER", ZRLOG_INFO, "Upgrade available at '%s'\n", url);
    else
        zrlog__print("QBBROWSER", ZRLOG_INFO, "No Update Currently Available.\n");
    if (desktop && gDesktopCalls) gDesktopCalls->upgrade(desktop, what, url);
}

QBServerKTCore* gCore = nullptr;

// The thread that hands the heap's free pages back once a burst of work is over
// (zrmem__trimHeapWhenQuiet, once a period); it ends at stop().
class HeapKeeper {
  public:
    HeapKeeper() {
        if (zrmutex__new(&mutex_) != 0 || zrcond__new(&wake_) != 0 ||
            zrthread__new(&thread_, &HeapKeeper::run, this, "HEAPKEEP") != 0)
            zrlog__print("QBSERVER", ZRLOG_WARNING, "The heap keeper did not start\n");
    }
    ~HeapKeeper() { stop(); }
    HeapKeeper(const HeapKeeper&) = delete;
    HeapKeeper& operator=(const HeapKeeper&) = delete;
    void stop() {
        if (thread_) {
            {
                ZRMutexLock hold(mutex_);
                stopping_ = true;
                zrcond__signal(wake_);
            }
            zrthread__destroy(thread_);
            thread_ = nullptr;
        }
        if (wake_) zrcond__destroy(wake_);
        if (mutex_) zrmutex__destroy(mutex_);
        wake_ = nullptr;
        mutex_ = nullptr;
    }

  private:
    static void* run(void* self) {
        auto* keeper = static_cast<HeapKeeper*>(self);
        ZRMutexLock hold(keeper->mutex_);
        while (!keeper->stopping_) {
            zrcond__timedwait(keeper->wake_, keeper->mutex_, kHeapKeeperPeriodMs);
            if (keeper->stopping_) break;
            hold.unlock();
            if (zrmem__trimHeapWhenQuiet(&keeper->quiet_, kQuietCpuMs, kQuietPeriods))
                zrlog__print("QBSERVER", ZRLOG_VERBOSE,
                             "Quiet after work: free heap handed back\n");
            hold.lock();
        }
        return nullptr;
    }

    zrmutex_s* mutex_ = nullptr;
    zrcond_s* wake_ = nullptr;
    zrthread_s* thread_ = nullptr;
    bool stopping_ = false;  // guarded by mutex_
    zrmem_quiet_s quiet_{};  // the keeper thread's own
};

// Whether the program should end, and with which code: a quit signal or a "quit" answers 0; an
// engine that ended on its own (the control RPC's "shutdown" answers 123, a failed start-up 1)
// ends the program with the engine's code, so that whoever watches the program sees how the
// engine ended.
bool quitRequested(int* exitCode) {
    if (gQuitSignal) {
        zrlog__print("QBSERVER", ZRLOG_INFO, "Quit on signal %d\n", static_cast<int>(gQuitSignal));
        *exitCode = 0;
        return true;
    }
    int code = 0;
    if (gCore->getEngineExit(&code) != 0) return false;
    int signal = KTCore__getLastSignal();
    if (signal != 0) {
        zrlog__print("QBSERVER", ZRLOG_INFO, "Quit on signal %d\n", signal);
        *exitCode = 0;
        return true;
    }
    zrlog__print("QBSERVER", ZRLOG_INFO, "The engine stopped (%d): quitting\n", code);
    *exitCode = code;
    return true;
}

// The headless loop: commands from other instances, the upgrade timer, the quit signals and the
// engine's end (quitRequested).
int runLoop(zrsocket_t commands, QBHostUpgrade* upgrade, int64_t msToCheck) {
    for (;;) {
        int code = 0;
        if (quitRequested(&code)) return code;
        int wait = msToCheck < 0 ? -1 : static_cast<int>(msToCheck < INT_MAX ? msToCheck : INT_MAX);
        // Without a wake pair a signal is seen within half a second.
        if (gWake[0] == ZRSOCKET_INVALID && (wait < 0 || wait > 500)) wait = 500;
        zrsocket_pollfd_s entries[2] = {{commands, ZRSOCKET_POLLIN, 0},
                                        {gWake[0], ZRSOCKET_POLLIN, 0}};
        int count = 0;
        if (commands != ZRSOCKET_INVALID) ++count;
        if (gWake[0] != ZRSOCKET_INVALID) entries[count++] = {gWake[0], ZRSOCKET_POLLIN, 0};
        int64_t start = zrtime__getTicks();
        int n = zrsocket_poll(entries, count, wait);
        if (msToCheck >= 0) {
            msToCheck -= zrtime__getTicks() - start;
            if (msToCheck <= 0) msToCheck = upgrade->onTimer();
        }
        if (n <= 0) continue;
        if (gWake[0] != ZRSOCKET_INVALID && entries[count - 1].revents) {
            char buf[16];
            while (zrsocket_recv(gWake[0], buf, sizeof buf, 0) > 0) {
            }
        }
        if (commands == ZRSOCKET_INVALID || !(entries[0].revents & ZRSOCKET_POLLIN)) continue;
        zrsocket_t connection = zrsocket_accept(commands, nullptr, nullptr);
        if (connection == ZRSOCKET_INVALID) continue;
        int command = qbhost_readCommand(connection, 1000);
        zrsocket_close(connection);
        if (command == QBHOST_MENU_SHUTDOWN) return 0;
        if (command == QBHOST_MENU_OPEN)
            zrlog__print("QBSERVER", ZRLOG_INFO, "Open requested: no window without a display\n");
    }
}

int runNonElevated() {
    return qbhost_runNonElevated(programPath().c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* const* args = argv;
    QBHostOptions options = qbhost_parseOptions(argc, args);
    switch (options.action) {
        case QBHOST_VERSION_LONG:
        case QBHOST_VERSION_SHORT:
            fputs(qbhost_versionText(options.action).c_str(), stdout);
            return 0;
        case QBHOST_SHUTDOWN:
            qbhost_postCommand(QBHOST_MENU_SHUTDOWN);
            return 0;
        case QBHOST_RUN_NONELEVATED:
            runNonElevated();
            return 0;
        case QBHOST_UNREGISTER_DEVICE: {
            ktlogsink__init("qbhost", "qbhost.log", nullptr, 0);
            Stores stores;
            qbhost_openPropertyStores(&stores);
            int rc = KTCore__preInit(programPath().c_str());
            if (rc == 0) rc = KTCore__unregisterDevice();
            zrlog__print("KTCORE", rc == 0 ? ZRLOG_INFO : ZRLOG_ERROR,
                         "Unregister device: %d (%s)\n", rc, zrerror__name(rc));
            KTCore__stop();
            KTEvent__shutdown();
            closePropertyStores(&stores);
            ktlogsink__close();
            return 0;
        }
        case QBHOST_RUN:
            break;
    }
    if (qbhost_postCommand(QBHOST_MENU_OPEN) == 0) {
        puts("ktcore is already running!");
        return QBHOST_EXIT_ANOTHER_INSTANCE;
    }
    zrinstlock_s* lock = nullptr;
    int locked = zrinstlock__acquire(&lock, QBHOST_LOCK_NAME);
    if (locked == ZR_EEXIST) {
        puts("ktcore is already running!");
        return QBHOST_EXIT_ANOTHER_INSTANCE;
    }
    if (locked != 0) {
        // Without the lock a second engine could run on the same files: refuse to start.
        fprintf(stderr, "qbhost: cannot take the single-instance lock: %d (%s)\n", locked,
                zrerror__name(locked));
        return 1;
    }
    zrthread__setName("MAIN");
    // Before any thread of ours starts: the first threads would otherwise take arenas of their own.
    int arenas = zrmem__limitHeapArenas(kHeapArenas);
    ktlogsink__init("qbhost", "qbhost.log", nullptr,
                    KTLOGSINK_MEMORY | (isatty(1) ? KTLOGSINK_STDOUT : 0));
    for (int i = 0; i < 3; ++i) zrlog__print("QBSERVER", ZRLOG_INFO, "%s\n", kStars);
    zrlog__print("QBSERVER", ZRLOG_INFO, "Application Started [VERSION '%s' '%s']\n",
                 QBHOST_VERSION, QBHOST_ENGINE_BUILD);
    if (arenas != 0)
        zrlog__print("QBSERVER", ZRLOG_INFO, "Heap arenas left to the C library: %d (%s)\n", arenas,
                     zrerror__name(arenas));

    // Other threads never take the quit signals: they reach the loop's wait and end it at once.
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    Stores stores;
    qbhost_openPropertyStores(&stores);
    std::string lcid = property(stores.machine, "lcidoverride");
    unsigned override = lcid.empty() ? 0 : zrstrtoul(lcid.c_str(), nullptr, 0);
    zrlog__print("QBSERVER", ZRLOG_INFO, "Locale ID: 0x%x\n", override ? override : userLocaleId());

    zrsocket_t commands = qbhost_listenCommands();
    QBServerKTCoreSettings coreSettings;
    coreSettings.svcurl = property(stores.user, "svcurl");
    coreSettings.xconnecturlsecure = property(stores.user, "xconnecturlsecure");
    QBServerKTCore* core = new QBServerKTCore(coreSettings, engineEntryPoints());
    gCore = core;
    if (zrsocket_socketpair(gWake) != 0) gWake[0] = gWake[1] = ZRSOCKET_INVALID;
    core->setEngineEndHook(onEngineEnd, nullptr);

    void* desktop = nullptr;
    QBServerUICallback showWindow = nullptr;
    const std::string folder = programFolder();
    if (zrsession__hasDisplay() && !folder.empty() &&
        qbhost_loadDesktop(folder, &gDesktopCalls) == 0) {
        QBHostDesktopSetup setup;
        setup.options = options;
        std::string testlang = property(stores.user, "testlang").substr(0, 31);
        setup.language = !testlang.empty()
                             ? testlang
                             : qbhost_languageFolder(override ? override : userLocaleId());
        setup.testUIDir = property(stores.user, "testuidir");
        setup.store = stores.user;
        setup.machine = stores.machine;
        setup.core = core;
        setup.commands = commands;
        setup.wake = gWake[0];
        setup.shouldQuit = quitRequested;
        desktop = gDesktopCalls->open(setup);
        showWindow = gDesktopCalls->show;
    }
    if (!zrsession__hasDisplay())
        zrlog__print("QBSERVER", ZRLOG_INFO, "No display: running the engine headless\n");
    else if (!desktop)
        zrlog__print("QBSERVER", ZRLOG_INFO,
                     "No desktop layer for this display: running the engine headless\n");
    startEngine(core, argc, args, desktop ? showWindow : nullptr, desktop);
    HeapKeeper heapKeeper;

    QBHostUpgradeSettings upgradeSettings;
    std::string upgradeurl = property(stores.user, "upgradeurl");
    if (!upgradeurl.empty()) upgradeSettings.upgradeurl = upgradeurl;
    // The first check's delay: tests shorten it.
    int64_t firstCheckMs = numberSetting(stores.user, "upgrade_first_ms", QBHOST_UPGRADE_FIRST_MS);
    int exitCode;
    {
        QBHostUpgrade upgrade(upgradeSettings, onUpgrade, desktop);
        pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
        if (desktop)
            exitCode = gDesktopCalls->run(static_cast<QBHostDesktop*>(desktop), &upgrade,
                                          static_cast<int>(firstCheckMs));
        else
            exitCode = runLoop(commands, &upgrade, firstCheckMs);
        pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    }

    heapKeeper.stop();
    stopEngine(core);
    core->joinLoginThread();
    if (desktop) gDesktopCalls->close(static_cast<QBHostDesktop*>(desktop));
    KTEvent__unsubscribeAll(core);
    core->dnref();
    KTEvent__shutdown();
    zrsocket_t reader = gWake[0], writer = gWake[1];
    gWake[0] = gWake[1] = ZRSOCKET_INVALID;
    zrsocket_close(reader);
    zrsocket_close(writer);
    qbhost_closeCommands(commands);
    zrlog__print("KTCORE", ZRLOG_INFO, "Application Gracefully exiting (%d)...\n", exitCode);
    zrlog__print("KTCORE", ZRLOG_INFO, "%s\n", kStars);
    zrlog__print("KTCORE", ZRLOG_INFO, "%s\n", kStars);
    zrlog__print("KTCORE", ZRLOG_INFO, "\n");
    zrlog__print("KTCORE", ZRLOG_INFO, "\n");
    closePropertyStores(&stores);
    ktlogsink__close();
    zrinstlock__release(lock);
    return exitCode;
}
