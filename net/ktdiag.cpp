// The diagnostics site: frame, provider map, authentication, main page and action pages.
#include "net/ktdiag.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/ktdiag_logo.inc"
#include "runtime/zralloc.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char* const kTag = "KTDIAG";
const char* const kSiteTitle = "Tessmar Diagnostics";
// Applied by configure to diagauth from the settings, which is cut to its first 255 characters. A
// credential passed as its own argument is stored whole.
const size_t kCredentialMax = 255;

// Makes provider names that differ only in case one key, so "heap" cannot be added beside "Heap".
// KTDiag::find compares with strcasecmp and strncasecmp and relies on the same order. Changing one
// without the other would break its step back from lower_bound.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// The prefix of the request being served on this thread, for getURLBase.
thread_local std::string t_prefix;

// The class names are the ones that beginSection, beginPage and writeNavigation write into their
// markup, so rename them in both places.
const char kStyle[] =
    "<style type=\"text/css\">\n"
    "body { font-family: Helvetica, Arial, sans-serif; }\n"
    "a, a:visited { color: blue; text-decoration: none; }\n"
    ".diag_nav { margin: 3px; border-radius: 5px; border: 1px solid black; padding: 4px 0px; }\n"
    ".diag_navitem { padding: 3px 7px; }\n"
    ".diag_navitem2 { border-top: 1px solid black; }\n"
    ".diag_subsect { margin: 3px; }\n"
    ".diag_subsecthead { color: #f0f0f0; background: #bf182a; border-radius: 5px 5px 0px 0px; "
    "border: 1px solid black; padding: 7px; }\n"
    ".diag_subsectbody { background: #e9e9e9; border-radius: 0px 0px 5px 5px; border-left: 1px "
    "solid black; border-right: 1px solid black; border-bottom: 1px solid black; padding: 7px; }\n"
    "</style>\n";

// One object is both the page toolkit that providers draw with (IKTDiag) and the handler the HTTP
// server calls. handle picks the logo, a provider or the main page. A page is then framed by
// beginPage and endPage, with sections, tables and rows nested in between. mutex_ guards prefix,
// credential, settings and the provider map. Requests copy what they need under it and then work
// on the copies, except for the navigation, which is written while it is held.
class KTDiag : public KTObjImpl<IKTDiag, IKTHTTPServerHandler> {
  public:
    // The "Process Uptime" row counts from here, that is from the first configure or registerWebUI
    // call that creates the site, not from the start of the process.
    KTDiag() : createdMs_(zrtime__getTicks()) { zrmutex__new_named(&mutex_, "ktdiag"); }

    int getifc(unsigned iid, void** out) override {
        // Both ids answer the same IKTDiag pointer. The handler interface is not offered here; the
        // bind and unbind functions reach it with a static_cast instead.
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAG)
            return KTObj__answer(static_cast<IKTDiag*>(this), out);
        return ZR_ENOENT;
    }

    // ---- IKTDiag ----
    const char* getURLBase(KTDiagWebData_s* data) override {
        // A request with this header gets the header's value as the base of its links; otherwise
        // the base is the prefix that handle copied for this thread. Either way the pointer is
        // borrowed, so use it only on the serving thread and while the request lasts.
        const char* relayed = data->request ? data->request->getHeader("X-WVDiagURLBase") : nullptr;
        return relayed ? relayed : t_prefix.c_str();
    }
    int beginPage(KTDiagWebData_s* data, const char* title) override;
    int endPage(KTDiagWebData_s* data) override {
        // beginPage writes no body for HEAD, so there is nothing to close. For other methods this
        // closes the content cell, row and table that beginPage left open.
        if (isHead(data)) return 0;
        return KTDiagWeb__raw(data, "</td></tr></table></body></html>\n");
    }
    int beginSection(KTDiagWebData_s* data, const char* title) override {
        // Here and in the other writers, each step runs only while rc is 0, so the first failure
        // stops the output and is the value returned.
        int rc =
            KTDiagWeb__raw(data, "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">");
        if (rc == 0) rc = KTDiagWeb__text(data, title);
        if (rc == 0) rc = KTDiagWeb__raw(data, "</div><div class=\"diag_subsectbody\">\n");
        return rc;
    }
    int endSection(KTDiagWebData_s* data) override {
        return KTDiagWeb__raw(data, "</div></div>\n");
    }
    int beginTable(KTDiagWebData_s* data, ...) override {
        // The column titles must end with a null pointer, since that is all that stops the va_arg
        // loop. ("Name", "Size", nullptr) gives one header row with two bold cells; nullptr alone
        // gives a table without a header row.
        int rc = KTDiagWeb__raw(data, "<table bgcolor=\"#999999\" cellspacing=\"1\">\n");
        va_list args;
        va_start(args, data);
        bool first = true;
        // After a failed write the loop step still reads one more argument before the condition
        // ends it. That argument exists, because the current one was not yet the closing null.
        for (const char* col = va_arg(args, const char*); col && rc == 0;
             col = va_arg(args, const char*)) {
            // The row is opened by the first column and not before the loop, so an empty list
            // leaves no stray row; the closing tag below depends on the same flag.
            if (first) rc = KTDiagWeb__raw(data, "<tr bgcolor=\"#e9e9e9\">");
            first = false;
            if (rc == 0) rc = KTDiagWeb__raw(data, "<td><b>");
            if (rc == 0) rc = KTDiagWeb__text(data, col);
            if (rc == 0) rc = KTDiagWeb__raw(data, "</b></td>");
        }
        va_end(args);
        if (!first && rc == 0) rc = KTDiagWeb__raw(data, "</tr>\n");
        return rc;
    }
    int endTable(KTDiagWebData_s* data) override { return KTDiagWeb__raw(data, "</table>\n"); }
    int rowLabel(KTDiagWebData_s* data, const char* text) override {
        // Opens a table row and leaves it open. One or more rowValue calls must follow, the last
        // with endRow set, or the row is never closed.
        int rc = KTDiagWeb__raw(
            data, "<tr><th align=\"left\" valign=\"top\" width=\"200\" bgcolor=\"#e9e9e9\">");
        if (rc == 0) rc = KTDiagWeb__text(data, text);
        if (rc == 0) rc = KTDiagWeb__raw(data, "</th>");
        return rc;
    }
    int rowValue(KTDiagWebData_s* data, const char* text, int endRow) override {
        int rc = KTDiagWeb__raw(data, "<td valign=\"top\" bgcolor=\"#ffffff\">");
        if (rc == 0) rc = KTDiagWeb__text(data, text);
        if (rc == 0) rc = KTDiagWeb__raw(data, endRow ? "</td></tr>\n" : "</td>");
        return rc;
    }

    // ---- IKTHTTPServerHandler ----
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override;

    // ---- site state ----
    void configure(const char* prefix, const KTDiagSettings* settings, const char* credential) {
        ZRMutexLock lock(mutex_);
        // A null argument keeps the stored value, so callers can change one part alone. An empty
        // credential is not null: it is stored and turns authentication off.
        if (credential) credential_ = credential;
        if (prefix) prefix_ = prefix;
        if (settings) {
            settings_ = *settings;
            // Runs after the credential argument was stored, so a non-empty diagauth wins over it,
            // while an empty one leaves the credential as it is.
            if (!settings->diagauth.empty())
                credential_ = settings->diagauth.substr(0, kCredentialMax);
        }
    }
    std::string prefix() {
        ZRMutexLock lock(mutex_);
        // Returned by value, so the caller's copy stays valid after the lock is gone and the
        // prefix is configured anew.
        return prefix_;
    }
    bool builtInCredential() {
        ZRMutexLock lock(mutex_);
        return credential_ == KTDIAG_DIAGAUTH_DEFAULT;
    }
    int add(IKTDiagWebUI* provider) {
        // The name is asked for before the lock is taken, so that provider code does not run under
        // it; remove does the same.
        const char* name = provider->getName();
        if (!name) return ZR_EINVAL;
        ZRMutexLock lock(mutex_);
        // The slot is claimed with an empty reference first and filled only if the name was free.
        // A taken name answers ZR_EBUSY and leaves both the old entry and the new provider's
        // reference count untouched.
        auto [it, added] = providers_.emplace(name, KTRef<IKTDiagWebUI>());
        if (!added) return ZR_EBUSY;
        it->second = KTRef<IKTDiagWebUI>::retain(provider);
        return 0;
    }
    int remove(IKTDiagWebUI* provider) {
        const char* name = provider->getName();
        // Declared ahead of the lock, so it is also destroyed after the lock on every way out.
        KTRef<IKTDiagWebUI> dropped;
        ZRMutexLock lock(mutex_);
        auto it = name ? providers_.find(name) : providers_.end();
        // The name alone is not enough: the entry must hold this very object, so a provider whose
        // add was refused with ZR_EBUSY cannot remove the one that owns the name.
        if (it == providers_.end() || it->second.get() != provider) return ZR_ENOENT;
        dropped = std::move(it->second);
        providers_.erase(it);
        lock.unlock();  // the provider's last reference may go here: never under our lock
        return 0;
    }

  private:
    ~KTDiag() override {
        // Members are destroyed only after this body ends, so without this line the provider
        // references would be dropped when the mutex is already gone.
        providers_.clear();
        zrmutex__destroy(mutex_);
    }

    static bool isHead(KTDiagWebData_s* data) {
        // A missing request counts as not HEAD, so the body is written.
        return data->request && data->request->getMethod() == KTHTTP_HEAD;
    }
    KTRef<IKTDiagWebUI> find(const char* page);
    int serveLogo(KTDiagWebData_s* data);
    bool admits(IKTHTTPServerClientExt* client, const KTRPCSubnet& trusted, const char* path);
    int renderMain(KTDiagWebData_s* data);
    int writeNavigation(KTDiagWebData_s* data);

    zrmutex_s* mutex_ = nullptr;
    // "/" is a special value: bind and unbind then use the server's default handler instead of a
    // registered path.
    std::string prefix_ = "/";
    std::string credential_;  // empty: no authentication
    KTDiagSettings settings_;
    std::map<std::string, KTRef<IKTDiagWebUI>, CaseLess> providers_;  // guarded by mutex_
    int64_t createdMs_;
};

KTRef<IKTDiagWebUI> KTDiag::find(const char* page) {
    // With "Heap" and "Threads" registered, the page "heap?action=dump" makes lower_bound stop at
    // "Threads"; the step back gives "Heap", whose four characters match the start of the page.
    ZRMutexLock lock(mutex_);
    if (providers_.empty()) return {};
    // The first name not less than the page, else the one before it: so "Name?query" and
    // "Name/sub" find "Name", and of two names where one prefixes the other the exact one wins.
    auto it = providers_.lower_bound(page);
    if (it == providers_.end() || strcasecmp(it->first.c_str(), page) != 0) {
        // No name sorts before the page. The empty page of the site root ends here, and handle
        // then shows the main page.
        if (it == providers_.begin()) return {};
        --it;
    }
    if (strncasecmp(it->first.c_str(), page, it->first.size()) != 0) return {};
    // The copy holds its own reference, so the provider stays alive through the request even if it
    // is unregistered meanwhile.
    return it->second;
}

int KTDiag::beginPage(KTDiagWebData_s* data, const char* title) {
    IKTHTTPServerResponseExt* r = data->response;
    // Status and headers must be set before the first body write, because the stream behind
    // data->out writes through to the response.
    r->setStatus(200, nullptr);
    r->setHeader("Cache-Control", "no-cache");
    r->setHeader("Pragma", "no-cache");
    r->setHeader("Content-Type", "text/html; charset=\"utf8\"");
    // The body is sent while it is being produced, so its length is not known here and it goes out
    // in chunks.
    int rc = r->setHeader("Transfer-Encoding", "chunked");
    if (rc < 0) return rc;
    // HEAD ends with 0 after the headers. Callers must test for HEAD themselves before they write
    // more, as renderMain and KTDiag__renderActionPage do.
    if (isHead(data)) return 0;
    rc = KTDiagWeb__raw(data,
                        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
                        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>");
    // Used for both the title element and the page heading. A null title, as on the main page,
    // gives the site title alone, without the " : " separator.
    auto writeTitle = [&] {
        int r2 = KTDiagWeb__text(data, kSiteTitle);
        if (r2 == 0 && title) r2 = KTDiagWeb__raw(data, " : ");
        if (r2 == 0 && title) r2 = KTDiagWeb__text(data, title);
        return r2;
    };
    if (rc == 0) rc = writeTitle();
    if (rc == 0) rc = KTDiagWeb__raw(data, "</title>\n");
    if (rc == 0) rc = KTDiagWeb__raw(data, kStyle);
    if (rc == 0)
        rc = KTDiagWeb__raw(data,
                            "</head><body bgcolor=\"#ffffff\">\n"
                            "<table width=\"1000\" cellspacing=\"0\" cellpadding=\"0\">\n"
                            "<tr><td width=\"200\" height=\"1\" bgcolor=\"#e9e9e9\"></td>"
                            "<td width=\"130\" height=\"1\" bgcolor=\"#e9e9e9\"></td>"
                            "<td width=\"800\" height=\"1\" bgcolor=\"#e9e9e9\"></td></tr>\n"
                            "<tr><td colspan=\"2\"><a href=\"");
    // The base is joined to "logo.jpg" and to provider names without a separator: a base of
    // "/diag/" gives "/diag/logo.jpg".
    const char* base = getURLBase(data);
    if (rc == 0) rc = KTDiagWeb__text(data, base);
    if (rc == 0) rc = KTDiagWeb__raw(data, "\"><img src=\"");
    if (rc == 0) rc = KTDiagWeb__text(data, base);
    if (rc == 0)
        rc = KTDiagWeb__raw(data,
                            "logo.jpg\" width=\"330\" height=\"138\" alt=\"logo\" border=\"0\" "
                            "/></a></td><td width=\"670\" bgcolor=\"#e9e9e9\"><h2>");
    if (rc == 0) rc = writeTitle();
    if (rc == 0)
        rc = KTDiagWeb__raw(data,
                            "</h2></td></tr>\n<tr><td align=\"left\" valign=\"top\" width=\"180\" "
                            "bgcolor=\"#e9e9e9\"><div class=\"diag_nav\">\n");
    if (rc == 0) rc = writeNavigation(data);
    if (rc == 0)
        rc = KTDiagWeb__raw(data, "</div></td>\n<td colspan=\"2\" width=\"800\" valign=\"top\">\n");
    return rc;
}

int KTDiag::writeNavigation(KTDiagWebData_s* data) {
    const char* base = getURLBase(data);
    // Held for the whole walk, since name and provider refer into the map and a remove would
    // invalidate them. Nothing called in the loop may take mutex_ again; getURLBase does not, and
    // it is called before the lock anyway.
    ZRMutexLock lock(mutex_);
    bool first = true;
    for (const auto& [name, provider] : providers_) {
        char encoded[128];
        KTURL__encodePath(name.c_str(), encoded, sizeof encoded, KTURL_COMPONENT);
        // Only the items after the first get diag_navitem2, whose top border then forms a line
        // between entries and not above the list.
        int rc =
            KTDiagWeb__raw(data, first ? "<div class=\"diag_navitem\"><a href=\""
                                       : "<div class=\"diag_navitem diag_navitem2\"><a href=\"");
        first = false;
        if (rc == 0) rc = KTDiagWeb__text(data, base);
        if (rc == 0) rc = KTDiagWeb__text(data, encoded);
        if (rc == 0) rc = KTDiagWeb__raw(data, "\">");
        if (rc == 0) rc = KTDiagWeb__text(data, name.c_str());
        if (rc == 0) rc = KTDiagWeb__raw(data, "</a></div>\n");
        if (rc != 0) return rc;
    }
    return 0;
}

int KTDiag::serveLogo(KTDiagWebData_s* data) {
    IKTHTTPServerResponseExt* r = data->response;
    char length[16];
    // sizeof must see the array itself. If kDiagLogo became a pointer, both this length and the
    // write below would cover only the pointer's size.
    snprintf(length, sizeof length, "%u", unsigned(sizeof kDiagLogo));
    r->setStatus(200, nullptr);
    r->setHeader("Content-Type", "image/jpeg");
    r->setHeader("Content-Length", length);
    r->setHeader("Last-Modified", "Mon, 02 Jun 2008 21:54:15 GMT");
    if (isHead(data)) return 0;
    int rc = data->out->write(kDiagLogo, int(sizeof kDiagLogo));
    // write answers a byte count on success, while handle takes any value other than 0 as an
    // error, so counts become 0.
    return rc < 0 ? rc : 0;
}

int KTDiag::renderMain(KTDiagWebData_s* data) {
    int rc = beginPage(data, nullptr);
    if (rc != 0 || isHead(data)) return rc;
    KTDiagSettings s;
    {
        // The settings are copied so that the lock is not held while the rows are built and sent.
        ZRMutexLock lock(mutex_);
        s = settings_;
    }
    struct Row {
        const char* label;
        std::string value;
    };
    std::vector<Row> rows;
    // Without a service id the other unit rows are left out even if they are filled, and the
    // section below is titled "Build Details".
    if (!s.svcid.empty()) {
        rows.push_back({"SVC ID", s.svcid});
        const std::pair<const char*, const std::string*> optional[] = {
            {"SKU ID", &s.skuId},
            {"SKU Name", &s.skuName},
            {"SKU Friendly Name", &s.skuUserName},
            {"Hardware Version", &s.boardVersion},
            {"Serial Number", &s.serialNumber},
            {"File System Version", &s.fsVersion}};
        for (const auto& [label, value] : optional)
            if (!value->empty()) rows.push_back({label, *value});
    }
    char text[64];
    rows.push_back({"Software Version", "WIN32 RARAZUV - 4.5.5.26"});
    rows.push_back({"Protocol Version", "RARAZUV - 0.80"});
    // The compiler sets these when it compiles this source file, so a build that does not
    // recompile it keeps the old time.
    rows.push_back({"Build Date", __DATE__ " " __TIME__});
    // Ticks are milliseconds: a difference of 90500 shows as "90.50 seconds".
    snprintf(text, sizeof text, "%.2f seconds", double(zrtime__getTicks() - createdMs_) / 1000.0);
    rows.push_back({"Process Uptime", text});
    auto number = [](long long v) { return std::to_string(v); };
    zrmutex_stats_s locks;
    zrmutex__getStats(&locks);
    rows.push_back({"Num Mutex Lock Calls", number(locks.lockCalls)});
    rows.push_back({"Num Mutex Lock Waits", number(locks.lockWaits)});
    // The platform's mutexes report no wait or hold times, so nothing is latent by any measure
    // this layer could apply.
    rows.push_back({"Num Mutex Lock Latent Waits", "not counted"});
    rows.push_back({"Num Mutex Lock Latent Holds", "not counted"});
    rows.push_back({"Num DNS Queries", number(zrsocket_getDnsQueryCount())});
    zrmem_stats_s m;
    zrmem__getStats(&m);
    rows.push_back({"Total Allocs", number(m.nAllocs)});
    rows.push_back({"Total Frees", number(m.nFrees)});
    rows.push_back({"Current Allocs", number(m.nBlocks)});
    rows.push_back({"Max Simultaneous Allocs", number(m.maxBlocks)});
    rows.push_back({"Total Allocated Bytes", number((long long)m.nBytes)});
    rows.push_back({"Max Allocated Bytes", number((long long)m.maxBytes)});

    rc = beginSection(data, s.svcid.empty() ? "Build Details" : "Unit Specific Properties");
    if (rc == 0) rc = beginTable(data, nullptr);
    for (const auto& row : rows) {
        // After a failed write the rest is skipped, closing tags included, and the first error
        // goes back to handle.
        if (rc == 0) rc = rowLabel(data, row.label);
        if (rc == 0) rc = rowValue(data, row.value.c_str(), 1);
    }
    if (rc == 0) rc = endTable(data);
    if (rc == 0) rc = endSection(data);
    if (rc == 0) rc = endPage(data);
    return rc;
}

// While the credential is the built-in one, anyone could present it: only callers the real
// peer shows as local or in the trusted subnet are answered.
bool KTDiag::admits(IKTHTTPServerClientExt* client, const KTRPCSubnet& trusted, const char* path) {
    KTRPCAccess access;
    access.trustedSubnet = trusted;
    if (KTRPC__admitPeer(client, access)) return true;
    // The answer is already no; the address is only for the log line. Without a client the peer
    // stays zeroed.
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    if (client) client->getPeerAddress(&peer, &length);
    char text[32] = "?";
    zrsocket_addrtostr(&peer, 0, text, sizeof text);
    zrlog__print(kTag, ZRLOG_ACCESS,
                 "Diagnostics request from %s refused: the built-in credential serves only local "
                 "callers: '%s'",
                 text, path);
    return false;
}

int KTDiag::handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                   IKTHTTPServerResponseExt* response) {
    // The order of checks matters: the caller's address while the built-in credential is set, then
    // the logo, then the credential, then the provider or main page. The first check therefore
    // covers the logo too, while the credential check does not.
    std::string credential;
    KTRPCSubnet trusted;
    {
        ZRMutexLock lock(mutex_);
        // Prefix, credential and subnet are copied in one locked step, so a configure during the
        // request cannot mix old and new values.
        t_prefix = prefix_;
        credential = credential_;
        trusted = settings_.trustedSubnet;
    }
    const char* path = request->getPath();
    if (!path) path = "";
    if (credential == KTDIAG_DIAGAUTH_DEFAULT && !admits(client, trusted, path)) {
        response->setStatus(403, nullptr);
        response->setHeader("Content-Length", "0");
        return 0;
    }
    const char* page = path;
    // With the prefix "/diag/", the path "/diag/Heap?action=dump" becomes the page
    // "Heap?action=dump". The query stays on, because KTDiag__findAction reads it from data->page.
    // A path outside the prefix loses only its leading slash.
    if (strncmp(path, t_prefix.c_str(), t_prefix.size()) == 0)
        page = path + t_prefix.size();
    else if (*page == '/')
        ++page;

    char buffer[4096];
    // The stream, its buffer and data live on this stack frame, so a provider must not keep
    // pointers to them after render returns.
    KTMemStream out(KTMEMSTREAM_WRITE | KTMEMSTREAM_WRITETHROUGH, buffer, sizeof buffer, response);
    KTDiagWebData_s data{};
    data.diag = this;
    data.client = client;
    data.request = request;
    data.response = response;
    data.out = &out;
    data.page = page;
    data.start = zrtime__getTicks();
    zrtp__setActivity("DIAG: ...");

    int rc = 0;
    if (strcmp(page, "logo.jpg") == 0) {
        rc = serveLogo(&data);
    } else if (!credential.empty() &&
               !KTDiag__credentialMatches(request->getHeader("Authorization"),
                                          credential.c_str())) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Diagnostics request without the credential: '%s'", path);
        // This header makes a browser ask the user for a name and password and send the request
        // again.
        response->setHeader("WWW-Authenticate", "Basic realm=\"Tessmar\"");
        response->setStatus(401, "Unauthorized");
        response->setHeader("Content-Length", "0");
    } else if (KTRef<IKTDiagWebUI> provider = find(page)) {
        zrlog__print(kTag, ZRLOG_VERBOSE5, "--- DIAG REQUEST '%s' -> '%s' ---", page,
                     provider->getName());
        char activity[64];
        snprintf(activity, sizeof activity, "DIAG: %s", provider->getName());
        zrtp__setActivity(activity);
        // Runs without the site's lock, so a provider may call back into the site, for example
        // beginPage, whose navigation takes that lock.
        rc = provider->render(&data);
    } else {
        // A page that matches no provider also lands here, so an unknown name shows the main page
        // and not an error.
        rc = renderMain(&data);
    }
    // Flushed even after a failure, so that what was already written goes out. The earlier error
    // is still the one returned, and a positive flush result becomes 0.
    int flushed = out.flushStream();
    return rc != 0 ? rc : (flushed < 0 ? flushed : 0);
}

// Guards only the pointer below; the state inside the site has its own mutex_.
std::mutex g_slotMutex;
KTDiag* g_instance = nullptr;  // guarded by g_slotMutex; holds one reference

KTRef<KTDiag> instance(bool create) {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    if (!g_instance && create) g_instance = new KTDiag();
    // The reference is taken while the slot is locked, so KTDiag__shutdown cannot drop the last
    // one between the read and the retain. With create false and no site the result is empty, and
    // callers must test it.
    return KTRef<KTDiag>::retain(g_instance);
}

}  // namespace

int KTDiag__configure(const char* prefix, const KTDiagSettings* settings, const char* credential) {
    instance(true)->configure(prefix, settings, credential);
    return 0;
}

int KTDiag__bindHTTPServer(IKTHTTPServer* server, const char* prefix,
                           const KTDiagSettings* settings, const char* credential) {
    if (!server) return ZR_EBADSTATE;
    // Must come before the prefix and the credential are read below, since both are taken from the
    // stored state and not from the arguments, which may be null.
    KTDiag__configure(prefix, settings, credential);
    KTRef<KTDiag> site = instance(true);
    if (site->builtInCredential())
        zrlog__print(kTag, ZRLOG_WARNING,
                     "The diagnostics pages use the built-in credential: only local and "
                     "trusted-subnet callers are answered\n");
    std::string p = site->prefix();
    IKTHTTPServerHandler* handler = static_cast<IKTHTTPServerHandler*>(site.get());
    if (p == "/") return server->setDefaultHandler(handler);
    return server->registerHandler(p.c_str(), handler);
}

int KTDiag__unbindHTTPServer(IKTHTTPServer* server) {
    KTRef<KTDiag> site = instance(false);
    if (!site || !server) return ZR_EBADSTATE;
    // The prefix is read as it is now, not as it was at bind time, so it must not be changed
    // between bind and unbind. The site and its providers live on afterwards.
    std::string p = site->prefix();
    if (p == "/") return server->setDefaultHandler(nullptr);
    return server->unregisterHandler(p.c_str(), static_cast<IKTHTTPServerHandler*>(site.get()));
}

int KTDiag__shutdown(IKTHTTPServer* server) {
    KTDiag* site = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_slotMutex);
        if (!g_instance) return ZR_EBADSTATE;
        // The slot's reference passes to this function, so a second shutdown answers ZR_EBADSTATE.
        // A later configure or register call creates a new site with no providers.
        site = g_instance;
        g_instance = nullptr;
    }
    if (server) {
        std::string p = site->prefix();
        if (p == "/")
            server->setDefaultHandler(nullptr);
        else
            server->unregisterHandler(p.c_str(), static_cast<IKTHTTPServerHandler*>(site));
    }
    // Dropped last, after the server has been told to let go of the handler. A request or caller
    // that still holds a reference keeps the site alive until it is done.
    static_cast<IKTDiag*>(site)->dnref();
    return 0;
}

int KTDiag__registerWebUI(IKTDiagWebUI* provider) {
    if (!provider) return ZR_EINVAL;
    // Creates the site if needed, so providers can register before any server is bound.
    return instance(true)->add(provider);
}

int KTDiag__unregisterWebUI(IKTDiagWebUI* provider) {
    KTRef<KTDiag> site = instance(false);
    if (!site) return ZR_EBADSTATE;
    if (!provider) return ZR_ENOENT;
    return site->remove(provider);
}

int KTDiag__findAction(KTDiagWebData_s* data, const KTDiagAction_s* table,
                       const KTDiagAction_s** entry, IKTRPCEnvelope** query) {
    *entry = nullptr;
    *query = nullptr;
    KTRef<KTRPCEnvelope> map;
    const char* q = strchr(data->page, '?');
    // Without a "?" the map stays null, which counts as no action given.
    if (q) KTRPCEnvelope__newFromQueryString(map.put(), q + 1);
    const char* action = map ? map->getArgument("action") : nullptr;
    if (!table || !table[0].name) return ZR_ENOENT;
    // An empty "action=" is treated like a missing one and selects the first table entry. Action
    // names are compared with case, unlike provider names, and the table must end with an entry
    // whose name is null.
    if (action && *action) {
        for (const KTDiagAction_s* e = table; e->name; ++e) {
            if (strcmp(e->name, action) == 0) {
                *entry = e;
                *query = map.release();
                return 0;
            }
        }
        // For an unknown action both outputs stay null, and the parsed query is released with map.
        return ZR_ENOENT;
    }
    *entry = table;
    *query = map.release();
    // On success the query reference passes to the caller; *query is null if the page had no query
    // string.
    return 0;
}

int KTDiag__renderSection(const KTDiagAction_s* entry, KTDiagWebData_s* data,
                          IKTDiagWebUI* provider, IKTRPCEnvelope* query) {
    if (!entry) return 0;
    int rc = data->diag->beginSection(data, entry->title ? entry->title : entry->name);
    if (rc != 0) return rc;
    if (entry->render) rc = entry->render(entry, provider, data, query);
    // The section is closed even when render failed, so the markup after it stays nested
    // correctly; render's error takes precedence over the one from closing.
    int end = data->diag->endSection(data);
    return rc != 0 ? rc : end;
}

int KTDiag__renderActionPage(const KTDiagAction_s* table, KTDiagWebData_s* data,
                             IKTDiagWebUI* provider) {
    const KTDiagAction_s* entry = nullptr;
    KTRef<IKTRPCEnvelope> query;
    // The result is not needed: an unknown action leaves entry null, and KTDiag__renderSection
    // then writes nothing, which gives a page with frame and navigation only.
    KTDiag__findAction(data, table, &entry, query.put());
    // The action runs before beginPage so that it can still set its own status and headers.
    // ZR_EHANDLED means it has answered the request itself; 0 goes on to render the page with the
    // new state. If the change is not allowed, the action is skipped and the page is only shown.
    if (entry && entry->action && KTDiag__isStateChangeAllowed(data)) {
        int rc = entry->action(entry, provider, data, query.get());
        if (rc != 0) return rc == ZR_EHANDLED ? 0 : rc;
    }
    int rc = data->diag->beginPage(data, provider->getName());
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc;
    rc = KTDiag__renderSection(entry, data, provider, query.get());
    int end = data->diag->endPage(data);
    return rc != 0 ? rc : end;
}

// Compares the whole credential whatever the first difference, so the time taken says nothing
// about how much of a guess was right.
int KTDiag__credentialMatches(const char* header, const char* credential) {
    if (!header || !credential || strncasecmp(header, "basic ", 6) != 0) return 0;
    // The rest of the header is compared as sent, without decoding, so the stored credential must
    // be the base64 form of "user:password".
    const char* given = header + 6;
    size_t n = strlen(given);
    size_t m = strlen(credential);
    // Unequal lengths already decide the result, so a credential of "abcd" matches neither "abc"
    // nor "abcde". The loop still runs over the stored length and reads 0 past the end of a
    // shorter input.
    unsigned diff = n == m ? 0u : 1u;
    for (size_t i = 0; i < m; ++i)
        diff |= unsigned(uint8_t(credential[i]) ^ uint8_t(i < n ? given[i] : 0));
    return diff == 0 ? 1 : 0;
}

int KTDiag__isStateChangeAllowed(KTDiagWebData_s* data) {
    if (!data->request || data->request->getMethod() != KTHTTP_POST) return 0;
    const char* origin = data->request->getHeader("Origin");
    // A POST without an Origin header is accepted, as clients other than browsers usually send
    // none.
    if (!origin) return 1;
    const char* host = data->request->getHeader("Host");
    if (!host) return 0;
    const char* rest = nullptr;
    if (strncasecmp(origin, "http://", 7) == 0)
        rest = origin + 7;
    else if (strncasecmp(origin, "https://", 8) == 0)
        rest = origin + 8;
    return rest && strcasecmp(rest, host) == 0 ? 1 : 0;
}

int KTDiag__refuse(KTDiagWebData_s* data) {
    IKTHTTPServerResponseExt* r = data->response;
    // Makes no check of its own; it only picks the answer by method. A POST gets 403, any other
    // method gets 405 with the allowed method named. It returns 0 because the request has then
    // been answered.
    if (data->request->getMethod() == KTHTTP_POST) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Refusing a change posted from another origin: '%s'",
                     data->page);
        r->setStatus(403, nullptr);
    } else {
        r->setStatus(405, "Method Not Allowed");
        r->setHeader("Allow", "POST");
    }
    r->setHeader("Content-Length", "0");
    return 0;
}
