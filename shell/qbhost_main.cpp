// qbhost: the program's entry: options, the single instance, the log, the property stores, the
// engine wrapper, the upgrade timer and the loop that serves the other instances until the quit.
// Without a display (and for now without the desktop layer) it runs headless and says so.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ktproperties_reg.h"
#include "platform/zrinstlock.h"
#include "platform/zrregistry.h"
#include "platform/zrsession.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "shell/qbhost_options.h"
#include "shell/qbhost_relaunch.h"
#include "shell/qbhost_upgrade.h"
#include "shell/qbserver_ktcore.h"

namespace {

const char* const kStars = "**********************************************";
volatile sig_atomic_t gQuitSignal = 0;

void onQuitSignal(int signal) {
    gQuitSignal = signal;
}

// The engine's entry points. The engine's composition root is not linked into this program yet:
// every entry stays empty, so the wrapper logs that the engine is not part of the program and
// answers -4 (ZR_ENOTIMPL) where the engine is needed. Linking it means filling this table with
// KTCore__preInit, KTCore__run, KTCore__stop and the multiplexer's device id.
QBServerEngine engineEntryPoints() {
    return QBServerEngine();
}

// The one place where the engine starts (after the stores and the windows) and stops (after the
// loop ended): the wrapper pre-initialises it and runs it on "KTCORE".
void startEngine(QBServerKTCore* core, int argc, const char* const* argv) {
    core->init(argc, argv, nullptr, nullptr);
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

void onUpgrade(void*, int what, const char* url) {
    if (what == QBHOST_UPGRADE_FOUND)
        zrlog__print("QBBROWSER", ZRLOG_INFO, "Upgrade available at '%s'\n", url);
    else
        zrlog__print("QBBROWSER", ZRLOG_INFO, "No Update Currently Available.\n");
}

// The headless loop: commands from other instances, the upgrade timer, the quit signals.
int runLoop(zrsocket_t commands, QBHostUpgrade* upgrade) {
    int64_t msToCheck = QBHOST_UPGRADE_FIRST_MS;
    for (;;) {
        if (gQuitSignal) {
            zrlog__print("QBSERVER", ZRLOG_INFO, "Quit on signal %d\n",
                         static_cast<int>(gQuitSignal));
            return 0;
        }
        // A signal that lands between the check above and the wait is seen within half a second.
        int wait = msToCheck < 0 ? 500 : static_cast<int>(msToCheck < 500 ? msToCheck : 500);
        zrsocket_pollfd_s entry = {commands, ZRSOCKET_POLLIN, 0};
        int64_t start = zrtime__getTicks();
        int n = commands != ZRSOCKET_INVALID ? zrsocket_poll(&entry, 1, wait)
                                             : (zrtime__sleep(wait), 0);
        if (msToCheck >= 0) {
            msToCheck -= zrtime__getTicks() - start;
            if (msToCheck <= 0) msToCheck = upgrade->onTimer();
        }
        if (n <= 0) continue;
        zrsocket_t connection = zrsocket_accept(commands, nullptr, nullptr);
        if (connection == ZRSOCKET_INVALID) continue;
        int command = qbhost_readCommand(connection, 1000);
        zrsocket_close(connection);
        if (command == QBHOST_CMD_QUIT) return 0;
        if (command == QBHOST_CMD_OPEN)
            zrlog__print("QBSERVER", ZRLOG_INFO, "Open requested: no window without a display\n");
    }
}

int runNonElevated() {
    char folder[4096];
    if (zrchild__getProgramDir(folder, sizeof folder) != 0) return ZR_EUNSPEC;
    std::string path = std::string(folder) + "/qbhost";
    return qbhost_runNonElevated(path.c_str(), nullptr);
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
            qbhost_postCommand(QBHOST_CMD_QUIT);
            return 0;
        case QBHOST_RUN_NONELEVATED:
            runNonElevated();
            return 0;
        case QBHOST_UNREGISTER_DEVICE: {
            ktlogsink__init("qbhost", "qbhost.log", nullptr, 0);
            Stores stores;
            qbhost_openPropertyStores(&stores);
            zrlog__print("KTCORE", ZRLOG_ERROR,
                         "--unregisterDevice needs the engine, which is not part of this program: "
                         "%d (ZR_ENOTIMPL)\n",
                         ZR_ENOTIMPL);
            closePropertyStores(&stores);
            ktlogsink__close();
            return 0;
        }
        case QBHOST_RUN:
            break;
    }
    if (qbhost_postCommand(QBHOST_CMD_OPEN) == 0) {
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
    ktlogsink__init("qbhost", "qbhost.log", nullptr,
                    KTLOGSINK_MEMORY | (isatty(1) ? KTLOGSINK_STDOUT : 0));
    for (int i = 0; i < 3; ++i) zrlog__print("QBSERVER", ZRLOG_INFO, "%s\n", kStars);
    zrlog__print("QBSERVER", ZRLOG_INFO, "Application Started [VERSION '%s' '%s']\n",
                 QBHOST_VERSION, QBHOST_ENGINE_BUILD);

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

    if (!zrsession__hasDisplay())
        zrlog__print("QBSERVER", ZRLOG_INFO, "No display: running the engine headless\n");
    else
        zrlog__print("QBSERVER", ZRLOG_INFO,
                     "Built without the desktop layer: running the engine headless\n");
    zrsocket_t commands = qbhost_listenCommands();

    QBServerKTCoreSettings coreSettings;
    coreSettings.svcurl = property(stores.user, "svcurl");
    coreSettings.xconnecturlsecure = property(stores.user, "xconnecturlsecure");
    QBServerKTCore* core = new QBServerKTCore(coreSettings, engineEntryPoints());
    startEngine(core, argc, args);

    QBHostUpgradeSettings upgradeSettings;
    std::string upgradeurl = property(stores.user, "upgradeurl");
    if (!upgradeurl.empty()) upgradeSettings.upgradeurl = upgradeurl;
    int exitCode;
    {
        QBHostUpgrade upgrade(upgradeSettings, onUpgrade, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
        exitCode = runLoop(commands, &upgrade);
        pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    }

    stopEngine(core);
    core->joinLoginThread();
    KTEvent__unsubscribeAll(core);
    core->dnref();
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
