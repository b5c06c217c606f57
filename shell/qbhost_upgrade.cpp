// The upgrade check.
#include "shell/qbhost_upgrade.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "shell/qbhost_options.h"

namespace {

const char* const kTag = "QBBROWSER";

struct ProductRow {
    unsigned type;
    const char* text;
};
// Suffixes for version 6 systems, each with a leading space so it can be appended as it is: 6.1 on
// a workstation with type 48 gives "WINDOWS7 PRO". A type without a row adds nothing.
const ProductRow kProducts[] = {
    {1, " ULTIMATE"},
    {2, " HOME_BASIC"},
    {3, " HOME_PREMIUM"},
    {4, " ENTERPRISE"},
    {10, " ENTERPRISE"},
    {6, " BUSINESS"},
    {7, " STANDARD"},
    {8, " DATACENTER"},
    {9, " SMALL_BUSINESS"},
    {11, " STARTER"},
    {12, " DATACENTER_CORE"},
    {13, " STANDARD_CORE"},
    {14, " ENTERPRISE_CORE"},
    {15, " ENTERPRISE_IA64"},
    {17, " WEB"},
    {18, " CLUSTER"},
    {25, " SMALL_BUSINESS_PREMIUM"},
    {48, " PRO"},
};

std::string skuText(const std::string& sku) {
    if (!sku.empty()) return sku;
    char text[16];
    snprintf(text, sizeof text, "QB%s1", "PC");
    for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

}  // namespace

std::string qbhost_osVersionText(const QBHostOSVersion& v) {
    if (!v.available) return "UNKNOWN";
    std::string text;
    if (v.major == 6) {
        if (v.minor == 0) text = v.workstation ? "VISTA" : "SERVER2008";
        if (v.minor == 1) text = v.workstation ? "WINDOWS7" : "SERVER2008R2";
        for (const ProductRow& row : kProducts)
            if (row.type == v.productType) text += row.text;
    } else if (v.major == 5 && v.minor == 0) {
        text = "WINDOWS2000";
    } else if (v.major == 5 && v.minor == 1) {
        text = v.personalSuite ? "XP HOME" : "XP PRO";
    } else if (v.major == 5 && v.minor == 2) {
        // The flags are tested by precedence: a second release wins over storage and home server,
        // and XP64 is reached only when none of those three is set.
        if (v.secondServerRelease)
            text = "SERVER2003R2";
        else if (v.storageServerSuite)
            text = "SERVER2003";
        else if (v.homeServerSuite)
            text = "HOMESERVER";
        else if (v.workstation && v.x64Processor)
            text = "XP64";
        else
            text = "SERVER2003";
    }
    return text;
}

bool qbhost_isWebURL(const char* url) {
    if (!url) return false;
    size_t skip;
    if (strncasecmp(url, "http://", 7) == 0)
        skip = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        skip = 8;
    else
        return false;
    const char* host = url + skip;
    if (*host == '\0' || *host == '/' || *host == ':') return false;
    // Spaces and control characters are refused anywhere in the URL. The cast keeps bytes above
    // 0x7f from counting as negative and failing the test.
    for (const char* p = url; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
    return true;
}

QBHostUpgrade::QBHostUpgrade(const QBHostUpgradeSettings& settings, QBHostUpgradeNotify notify,
                             void* arg)
    : settings_(settings), notify_(notify), arg_(arg) {
    zrmutex__new(&mutex_);
}

QBHostUpgrade::~QBHostUpgrade() {
    join();
    zrmutex__destroy(mutex_);
}

int QBHostUpgrade::onTimer() {
    {
        ZRMutexLock lock(mutex_);
        if (!url_.empty()) return -1;
    }
    // A check that is busy or cannot start is simply tried again one period later. The lock is
    // released first because queueCheck takes mutex_ itself.
    queueCheck();
    return QBHOST_UPGRADE_PERIOD_MS;
}

int QBHostUpgrade::askedByUser() {
    {
        ZRMutexLock lock(mutex_);
        // Set before queueCheck, so a check that is already running sees it when it ends and
        // reports to the user.
        asked_ = true;
    }
    return queueCheck();
}

// jobs_ is raised under the lock before the thread exists, so two callers cannot both start a
// check. Do not call this from the notify callback, which runs on the very thread destroyed below.
int QBHostUpgrade::queueCheck() {
    {
        ZRMutexLock lock(mutex_);
        if (jobs_ > 0) return ZR_EBUSY;
        ++jobs_;
    }
    zrthread__destroy(thread_);  // the previous check has ended: jobs_ was 0
    thread_ = nullptr;
    if (zrthread__new(&thread_, checkThread, this, "UPGCHK") != 0) {
        ZRMutexLock lock(mutex_);
        --jobs_;
        return ZR_EUNSPEC;
    }
    return 0;
}

void* QBHostUpgrade::checkThread(void* arg) {
    static_cast<QBHostUpgrade*>(arg)->runCheck();
    return nullptr;
}

void QBHostUpgrade::join() {
    zrthread__destroy(thread_);
    thread_ = nullptr;
}

int QBHostUpgrade::runCheck() {
    // A default-constructed version has available false, so the text sent is "UNKNOWN".
    std::string os = qbhost_osVersionText(QBHostOSVersion());
    std::string sku = skuText(settings_.sku);
    zrlog__print(kTag, ZRLOG_INFO,
                 "checking for upgrade (product=quillboxpc sku=%s hwversion=WIN swversion=%s "
                 "osversion=%s)\n",
                 sku.c_str(), QBHOST_VERSION, os.c_str());
    KTRef<KTURL> url;
    KTRef<KTRPCGeneric> rpc;
    int rc = KTURL__newFromString(url.put(), settings_.upgradeurl.c_str());
    if (rc == 0) rc = KTRPCGeneric__new(url.get(), rpc.put());
    if (rc == 0)
        rc = KTRPCGeneric__call(rpc.get(), "checkUpgrade", "product", "quillbox", "sku",
                                sku.c_str(), "hwversion", "WIN", "swversion", QBHOST_VERSION,
                                "osversion", os.c_str(), "fsversion", "0.0", "nid", "", nullptr);
    if (rc == 0) {
        // A missing or empty upgurl means no upgrade: rc stays 0 and the method ends with
        // ZR_ENOENT, unless an earlier check left a URL.
        const char* answered = rpc->getArgmentByName("upgurl");
        if (answered && *answered) {
            if (qbhost_isWebURL(answered)) {
                ZRMutexLock lock(mutex_);
                url_ = answered;
            } else {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "checkUpgrade: refused an upgrade URL that is not http or https\n");
                rc = ZR_EINVAL;
            }
        }
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "checkUpgrade failed %d %d\n", rc,
                     rpc ? rpc->getErrorCode() : -1);
    }
    std::string found;
    bool asked;
    {
        // Taking asked_ and lowering jobs_ in one locked step loses no request: a user who asked
        // before it is answered by this check, and one who asks after it finds jobs_ at 0 and
        // starts another.
        ZRMutexLock lock(mutex_);
        found = url_;
        asked = asked_;
        asked_ = false;
        --jobs_;
    }
    // The callback runs outside the lock with a local copy, so it may call upgradeURL(). A URL
    // from an earlier check counts even when this call failed.
    if (!found.empty()) {
        if (notify_) notify_(arg_, QBHOST_UPGRADE_FOUND, found.c_str());
        return 0;
    }
    if (asked && notify_) notify_(arg_, QBHOST_UPGRADE_NONE_ASKED, nullptr);
    return rc != 0 ? rc : ZR_ENOENT;
}

std::string QBHostUpgrade::upgradeURL() {
    ZRMutexLock lock(mutex_);
    return url_;
}

int QBHostUpgrade::openUpgradeURL() {
    std::string url = upgradeURL();
    if (url.empty()) return ZR_ENOENT;
    return qbhost_openWebURL(url.c_str());
}

int qbhost_openWebURL(const char* url) {
    // Checked again right before the opener starts. An accepted URL begins with http, so xdg-open
    // cannot take it for an option.
    if (!qbhost_isWebURL(url)) return ZR_EINVAL;
    const char* argv[] = {"xdg-open", url, nullptr};
    int pid = 0;
    int fds[3];
    int rc = zrchild__spawn(argv, 0, &pid, fds);
    // A child that cannot be released is waited for here instead.
    if (rc == 0 && zrchild__release(pid) != 0) zrchild__wait(pid, 0, nullptr);
    return rc;
}
