// Idle client connections kept per scheme, host and port, proven alive before reuse.
#include "net/kthttpconnpool.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "net/ktdiag.h"
#include "runtime/zrlog.h"

namespace {
const char* kTag = "HTTPCONNPOOL";
// Five minutes in milliseconds. It is the timeout of the event set on a pooled socket, so a
// connection that nobody asks for in that time is closed by the idle event handler.
const int kIdleMs = 300000;

// 1 when the idle socket shows something (the peer closed it or sent unasked bytes).
bool isDead(ZRHTTPConnection_s* c) {
    zrsocket_pollfd_s p{
        c->sock, ZRSOCKET_POLLIN | ZRSOCKET_POLLPRI | ZRSOCKET_POLLERR | ZRSOCKET_POLLHUP, 0};
    // The zero timeout makes this a look without waiting. An idle HTTP connection has no answer
    // outstanding, so even readable data rules out reuse: it would be taken for the start of the
    // next answer. A negative poll result does not count as dead.
    return zrsocket_poll(&p, 1, 0) >= 1;
}
// The escaping of the page writers (ktdiagifc), into a string: a URL may carry markup.
void appendEscaped(std::string* out, const std::string& text) {
    // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, pass through unchanged. As
    // negative chars they would fall under the 0x20 test below.
    for (unsigned char ch : text) {
        switch (ch) {
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '"':
                *out += "&quot;";
                break;
            case '\'':
                *out += "&#39;";
                break;
            default:
                if (ch < 0x20 || ch == 0x7F) {
                    // The longest text written here is "&#127;", six characters and the
                    // terminator, so eight bytes are enough.
                    char buf[8];
                    snprintf(buf, sizeof buf, "&#%u;", unsigned(ch));
                    *out += buf;
                } else {
                    *out += char(ch);
                }
        }
    }
}

int registerPage(IKTDiagWebUI* page) {
    return KTDiag__registerWebUI(page);
}
int unregisterPage(IKTDiagWebUI* page) {
    return KTDiag__unregisterWebUI(page);
}
}  // namespace

// One pooled connection, listed in both maps at once. The pool holds the first reference and a
// registered idle event holds a second, so the entry can outlive its removal and a late event
// still finds a valid removed flag.
struct KTHTTPConnPoolEntry {
    volatile int32_t refs = 1;
    bool removed = false;
    KTHTTPConnPool* pool;  // borrowed: drain removes every entry before the pool goes
    KTRef<IKTURL> url;
    int64_t releaseTime = 0;
    ZRHTTPConnection_s* connection = nullptr;
    zrevent_s* event = nullptr;
    // Kept so that removal erases exactly this entry. Several entries can share a URL key or a
    // release time, and a multimap iterator stays valid while other elements come and go.
    std::multimap<IKTURL*, KTHTTPConnPoolEntry*, KTHTTPConnPool::UrlLess>::iterator urlIt;
    std::multimap<int64_t, KTHTTPConnPoolEntry*>::iterator timeIt;

    void upref() { zratomic__inc(&refs); }
    void dnref() {
        if (zratomic__dec(&refs) == 0) delete this;
    }
};

bool KTHTTPConnPool::UrlLess::operator()(IKTURL* a, IKTURL* b) const {
    if (a == b) return false;
    if (!a || !b) return !a;
    int c = strcmp(a->getScheme() ? a->getScheme() : "", b->getScheme() ? b->getScheme() : "");
    if (c != 0) return c < 0;
    c = strcasecmp(a->getHost() ? a->getHost() : "", b->getHost() ? b->getHost() : "");
    if (c != 0) return c < 0;
    return a->getPort() < b->getPort();
}

KTHTTPConnPool::KTHTTPConnPool(zrem_s* em, int ioTimeoutMs, int maxIdle)
    : em_(em), ioTimeoutMs_(ioTimeoutMs), maxIdle_(maxIdle) {
    zrmutex__new_named(&lock_, "kthttpconnpool.cpp:pool");
    // Installing a pool (core) shows its page on the site (net) through these.
    KTHTTPConnPool__setPageHooks(registerPage, unregisterPage);
}

KTHTTPConnPool::~KTHTTPConnPool() {
    // Must come before the mutex is destroyed, because drain locks it.
    drain();
    zrmutex__destroy(lock_);
}

int KTHTTPConnPool__new(KTHTTPConnPool** out, zrem_s* em, int ioTimeoutMs, int maxIdle) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTHTTPConnPool(em, ioTimeoutMs, maxIdle);
    return *out ? 0 : ZR_ENOMEM;
}

int KTHTTPConnPool::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPCONNPOOL)
        return KTObj__answer(static_cast<IKTHTTPConnPool*>(this), out);
    if (iid == KTTYPE_IID_IKTDIAGWEBUI)
        return KTObj__answer(static_cast<kthttpconnpool::DiagFace*>(this), out);
    return ZR_ENOENT;
}

int KTHTTPConnPool::render(KTDiagWebData_s* data) {
    std::string table;
    // Built before the page is begun: the pool lock is taken and released inside, so it is not
    // held while output is written.
    renderTable(&table);
    int rc = data->diag->beginPage(data, getName());
    if (rc < 0) return rc;
    rc = KTDiagWeb__raw(data, table.c_str());
    if (rc < 0) return rc;
    return data->diag->endPage(data);
}

// The caller must hold lock_. With both flags false the connection survives and passes to the
// caller, who must have copied the pointer first because it is cleared here; with both true it is
// closed and destroyed.
void KTHTTPConnPool::removeFromPool(KTHTTPConnPoolEntry* e, bool closeConnection,
                                    bool closeSocket) {
    zrlog__print(kTag, ZRLOG_VERBOSE5, "removeFromPool [%p]", (void*)e);
    e->removed = true;
    byUrl_.erase(e->urlIt);
    byTime_.erase(e->timeIt);
    if (e->event) {
        zrem__removeEvent(e->event, closeSocket ? ZREVENT_REMOVE_CLOSE : 0);
        // The event manager closes the socket; the connection must not close it again.
        if (closeSocket) e->connection->sock = ZRSOCKET_INVALID;
        zrevent__dnref(e->event);
        e->event = nullptr;
    }
    if (closeConnection) ZRHTTPConnection__destroy(e->connection);
    e->connection = nullptr;
    // Drops the pool's reference, which may delete the entry, so nothing may touch e after this.
    e->dnref();
}

// Takes matching idle connections one at a time until one proves alive, and opens a new one when
// none is left. The caller owns the result and can hand it back through releaseConnection.
int KTHTTPConnPool::getConnection(IKTURL* url, ZRHTTPConnection_s** out) {
    if (!url || !out) return ZR_EINVAL;
    *out = nullptr;
    for (;;) {
        ZRHTTPConnection_s* c = nullptr;
        {
            ZRMutexLock lock(lock_);
            auto it = byUrl_.find(url);
            if (it == byUrl_.end()) break;
            c = it->second->connection;
            removeFromPool(it->second, false, false);
        }
        // The entry has already left the pool, so these checks and the destruction run without the
        // lock and do not hold up other threads.
        if (!ZRHTTPConnection__isConnected(c)) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "Connection already closed...");
            ZRHTTPConnection__destroy(c);
            continue;
        }
        if (isDead(c)) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "not alive");
            ZRHTTPConnection__destroy(c);
            continue;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE3, "alive");
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Reusing Connection (TREE LEN: %d,%d)",
                     int(byUrl_.size()), int(byTime_.size()));
        *out = c;
        return 0;
    }
    // A setting of -1 becomes 30000. With 5000 the last three arguments are 30000, 5000, 5000: the
    // first of them is fixed.
    int t = ioTimeoutMs_ == -1 ? 30000 : ioTimeoutMs_;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "New Connection Starting (%d,%d,%d)", 30000, t, t);
    int rc = ZRHTTPConnection__new(out, url->getScheme(), url->getHost(), url->getPort(), 0, 30000,
                                   t, t);
    if (rc < 0) zrlog__print(kTag, ZRLOG_WARNING, "FAILED TO CONNECT: %d", rc);
    return rc;
}

int KTHTTPConnPool::getConnectionByText(const char* text, ZRHTTPConnection_s** out) {
    KTRef<KTURL> url;
    int rc = KTURL__newFromString(url.put(), text);
    if (rc < 0) return rc;
    return getConnection(url.get(), out);
}

// Takes over a non-null connection on every path, errors included: it is either pooled or
// destroyed. The caller must not use it afterwards, even when 0 is returned.
int KTHTTPConnPool::releaseConnection(IKTURL* url, ZRHTTPConnection_s* c) {
    if (!c) return ZR_EINVAL;
    int64_t now = zrtime__getTicks();
    if (!url) {
        ZRHTTPConnection__destroy(c);
        return ZR_EINVAL;
    }
    if (!ZRHTTPConnection__isConnected(c)) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Dropping CLOSED Connection");
        ZRHTTPConnection__destroy(c);
        return 0;
    }
    if (isDead(c)) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "not alive");
        ZRHTTPConnection__destroy(c);
        return ZR_EINVAL;
    }
    auto* e = new (std::nothrow) KTHTTPConnPoolEntry();
    if (!e) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED TO INSERT URL NODE");
        ZRHTTPConnection__destroy(c);
        return ZR_ENOMEM;
    }
    e->pool = this;
    e->url = KTRef<IKTURL>::retain(url);
    e->releaseTime = now;
    e->connection = c;
    // Held until return, so an idle event that fires right after registration waits for the lock
    // until e->event is set.
    ZRMutexLock lock(lock_);
    // The map key is the bare pointer; the reference in e->url keeps it valid for as long as the
    // entry is listed.
    e->urlIt = byUrl_.emplace(url, e);
    e->timeIt = byTime_.emplace(now, e);
    if (em_) {
        e->upref();
        int rc = zrem__newEventEx(
            em_, &e->event, "CONNPOOL", ZREVENT_TYPE_SOCKET, ZREVENT_READ | ZREVENT_TIME, kIdleMs,
            c->sock, KTHTTPConnPool__idleEvent, e,
            [](void* data) { static_cast<KTHTTPConnPoolEntry*>(data)->dnref(); });
        // Without an event the extra reference is given back here. The entry stays pooled and
        // leaves by reuse, by the size limit or by drain.
        if (rc < 0) {
            e->event = nullptr;
            e->dnref();
        }
    }
    // The first element of byTime_ is the longest idle. With a limit of 2, a third release closes
    // the oldest; with 0, the connection just released is closed at once.
    while (int(byTime_.size()) > maxIdle_) {
        KTHTTPConnPoolEntry* oldest = byTime_.begin()->second;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "REAPING OLD HTTP CONN (%llds OLD)",
                     (long long)(now - oldest->releaseTime));
        removeFromPool(oldest, true, true);
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "RELEASED CONNECTION (TREE LEN: %d,%d)", int(byUrl_.size()),
                 int(byTime_.size()));
    return 0;
}

int KTHTTPConnPool::releaseConnectionByText(const char* text, ZRHTTPConnection_s* c) {
    KTRef<KTURL> url;
    int rc = KTURL__newFromString(url.put(), text);
    if (rc < 0) {
        // Keeps the ownership rule of releaseConnection when the text does not parse.
        ZRHTTPConnection__destroy(c);
        return rc;
    }
    return releaseConnection(url.get(), c);
}

// Runs when an idle socket becomes readable or its time is up. Both mean the same here: the
// connection is closed and leaves the pool.
int KTHTTPConnPool__idleEvent(zrevent_s* event, int, uint32_t flags, int, void*) {
    auto* e = static_cast<KTHTTPConnPoolEntry*>(event->data);
    if (e->removed) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Got ANOTHER connEvent after I was removed. Ignoring it...");
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Event on Idle Connection: %ld: 0x%x",
                 (long)zrsocket_getHandle(event->socket), flags);
    KTHTTPConnPool* pool = e->pool;
    ZRMutexLock lock(pool->lock_);
    // getConnection, drain or the size limit may have removed the entry between the first test and
    // the lock. Going on would erase through iterators that are no longer valid.
    if (e->removed) {
        zrlog__print(kTag, ZRLOG_VERBOSE3,
                     "Oops! Pool Element got removed before I could even lock my mutex.");
        return 0;
    }
    pool->removeFromPool(e, true, true);
    return 0;
}

int KTHTTPConnPool::drain() {
    ZRMutexLock lock(lock_);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Destroying Connection Pool (Length: %d)",
                 int(byUrl_.size()));
    while (!byUrl_.empty()) removeFromPool(byUrl_.begin()->second, true, true);
    return 0;
}

// Copies the rows under the lock, longest idle first, so that callers can format them without it.
// An entry released at tick 1000 and listed at 4500 shows 3500.
std::vector<KTHTTPConnPool::IdleRow> KTHTTPConnPool::listIdle() {
    std::vector<IdleRow> rows;
    int64_t now = zrtime__getTicks();
    ZRMutexLock lock(lock_);
    for (const auto& [time, e] : byTime_) {
        char text[256];
        // A URL that cannot be written out leaves an empty text, and the row is still listed.
        if (e->url->toString(text, sizeof text) < 0) text[0] = '\0';
        rows.push_back({text, now - time});
    }
    return rows;
}

void KTHTTPConnPool::renderTable(std::string* out) {
    std::vector<IdleRow> rows = listIdle();
    *out += "<div class=\"diag_subsect\">";
    *out += "<div class=\"diag_subsecthead\">";
    *out += "HTTP CONNECTION POOL";
    *out += "</div><div class=\"diag_subsectbody\">";
    *out += "<table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">";
    for (const IdleRow& row : rows) {
        *out += "<tr><td bgcolor=\"#ffffff\">";
        appendEscaped(out, row.url);
        *out += "<td bgcolor=\"#ffffff\">";
        *out += "0";
        *out += "</td>";
        *out += "<td bgcolor=\"#ffffff\">";
        *out += std::to_string(row.idleMs);
        *out += "</td></tr>";
    }
    *out += "</table>";
    *out += "</div></div>";
}
