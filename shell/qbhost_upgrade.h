// qbhost_upgrade: asks the cloud service's upgrade endpoint whether a newer version exists (log
//   tag "QBBROWSER"): 30 s after start, then every 24 hours until one is found, and whenever the
//   user asks. A found upgrade URL is kept for the rest of the run.
// Threads: onTimer and askedByUser run on the UI thread; the check runs on a thread of its own
//   ("UPGCHK"), one at a time; the notification callback runs on that thread. State is guarded by
//   the object's mutex.
// Ownership: the object belongs to the program; its destructor waits for a running check.
// Errors: runCheck 0 (an upgrade URL is known afterwards) or the call's negative code; -6
//   (ZR_EINVAL) an answered URL that is neither http nor https; openUpgradeURL -3 (ZR_ENOENT)
//   without a URL, -6 (ZR_EINVAL) for any other scheme, else the start's code.
// Why only http and https: the URL comes from the network and is handed to the desktop's opener;
//   any other scheme (file:, a local path, a custom handler) could run or open local things.
#pragma once

#include <string>

#include "runtime/zrthread.h"

#define QBHOST_UPGRADE_ENDPOINT "https://upgrade.quillbox.example/svc/xconnect"

enum {
    QBHOST_UPGRADE_FIRST_MS = 30000,
    QBHOST_UPGRADE_PERIOD_MS = 86400000,
    QBHOST_UPGRADE_FOUND = 1,       // notification: an upgrade URL is known
    QBHOST_UPGRADE_NONE_ASKED = 2,  // notification: "No Update Currently Available." for the user
};

struct QBHostUpgradeSettings {
    std::string upgradeurl = QBHOST_UPGRADE_ENDPOINT;  // the endpoint (property upgradeurl)
    std::string sku;  // the product's SKU text; empty: "QB%s1" with "PC", upper-cased
};

// The system's version facts the operating-system text is made from.
struct QBHostOSVersion {
    bool available = false;
    unsigned major = 0, minor = 0;
    bool workstation = true;
    bool personalSuite = false, storageServerSuite = false, homeServerSuite = false;
    bool secondServerRelease = false, x64Processor = false;
    unsigned productType = 0;
};
// The operating-system text of the check ("UNKNOWN" without version facts; Linux has none).
std::string qbhost_osVersionText(const QBHostOSVersion& version);
// True for an absolute http or https URL with a host.
bool qbhost_isWebURL(const char* url);
// Opens an http or https URL with the desktop's opener (xdg-open, the URL as one argument, no
// shell). 0, -6 (ZR_EINVAL) for any other URL, else the start's code.
int qbhost_openWebURL(const char* url);

typedef void (*QBHostUpgradeNotify)(void* arg, int what, const char* url);

class QBHostUpgrade {
  public:
    QBHostUpgrade(const QBHostUpgradeSettings& settings, QBHostUpgradeNotify notify, void* arg);
    ~QBHostUpgrade();
    QBHostUpgrade(const QBHostUpgrade&) = delete;
    QBHostUpgrade& operator=(const QBHostUpgrade&) = delete;

    // The timer fired: the next delay in ms, or -1 when a URL is known (no more checks). Queues a
    // check unless one is pending.
    int onTimer();
    // The user's "Check for update...": marks the check as asked for and queues one unless one is
    // pending. 0, or -9 (ZR_EBUSY) when one was already running (it then reports to the user).
    int askedByUser();
    // One check, on the caller's thread (the body of the queued job).
    int runCheck();
    // Waits for a queued check to end.
    void join();
    std::string upgradeURL();
    // Opens the known upgrade URL with the desktop's opener (xdg-open, one argument).
    int openUpgradeURL();

  private:
    static void* checkThread(void* arg);
    int queueCheck();

    QBHostUpgradeSettings settings_;
    QBHostUpgradeNotify notify_;
    void* arg_;
    zrmutex_s* mutex_ = nullptr;
    std::string url_;     // guarded by mutex_
    bool asked_ = false;  // guarded by mutex_
    int jobs_ = 0;        // guarded by mutex_
    zrthread_s* thread_ = nullptr;
};
