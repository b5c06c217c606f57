// The thread pool page.
#include "net/kttpdiag.h"

#include <cstdio>
#include <string>
#include <vector>

#include "net/ktdiag.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

// Renders a thread pool's diagnostics page as HTML: a table of its counters, with links to two
// further tables, one of running and one of queued items. KTTPDiag::render passes kActions to the
// page renderer, and each action handler gets from its provider back to the KTTPDiag, and so to
// the pool, through poolOf. The handlers copy what they need under the pool's mutex and write only
// after releasing it. ItemCopy carries an item across that gap, since a worker may finish the item
// and free it once the mutex is open.
struct ItemCopy {
    std::string thread;
    zrtp_work_fn fn;
    zrtp_cleanup_fn cleanup;
    void* arg;
    int64_t queued, started;
    std::string activity;
};

class KTTPDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    KTTPDiag(zrtp_s* pool, const char* name) : pool_(pool), name_(name ? name : "Threadpool") {
        // Pairs with the decrement in the destructor. pool is dereferenced unchecked, so
        // KTTPDiag__new refuses a null one first.
        zratomic__inc(&pool_->refs);
    }
    // Answering KTTYPE_CID_KTTPDIAG is what lets poolOf tell this class from other providers. The
    // pointer handed out is the IKTDiagWebUI base for each accepted id, and the casts in poolOf
    // rely on that.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI ||
            iid == KTTYPE_CID_KTTPDIAG)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return name_.c_str(); }
    int render(KTDiagWebData_s* data) override;

    zrtp_s* pool() { return pool_; }

  private:
    ~KTTPDiag() override {
        // Whoever takes the count to zero destroys the pool, so pool_ must not be touched after
        // this decrement.
        if (zratomic__dec(&pool_->refs) == 0) zrtp__destroy(pool_);
    }
    zrtp_s* pool_;
    std::string name_;
};

// The page, or the query's error when the provider is not a pool page.
int poolOf(IKTDiagWebUI* provider, KTTPDiag** out) {
    // The query's reference is dropped when self leaves scope. The page in *out is therefore
    // borrowed and stays valid only as long as the caller's provider does.
    KTRef<IKTObj> self;
    int rc = self.query(provider, KTTYPE_CID_KTTPDIAG);
    if (rc != 0) return rc;
    *out = static_cast<KTTPDiag*>(static_cast<IKTDiagWebUI*>(self.get()));
    return 0;
}

int renderState(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                IKTRPCEnvelope*) {
    KTTPDiag* page = nullptr;
    int rc = poolOf(provider, &page);
    if (rc != 0) return rc;
    zrtp_s* p = page->pool();
    int threads, idle, limit, queued;
    {
        // One lock covers all four reads, so the counters shown belong to the same moment.
        ZRMutexLock lock(p->mutex);
        threads = p->nThreads;
        idle = p->nIdle;
        limit = p->limit;
        queued = p->nQueued;
    }
    IKTDiag* d = data->diag;
    d->beginTable(data, "Statistic", "Value", nullptr);
    const std::pair<const char*, int> rows[] = {
        {"Num Threads", threads}, {"Num Idle", idle}, {"Max Queue", limit}, {"Curr Queue", queued}};
    for (const auto& [label, value] : rows) {
        d->rowLabel(data, label);
        snprintf(data->scratch, sizeof data->scratch, "%d", value);
        d->rowValue(data, data->scratch, 1);
    }
    d->endTable(data);
    // The links lead back to this same page with another action, so they are built from the site's
    // base and the page's own name.
    std::string self = std::string(d->getURLBase(data)) + page->getName();
    for (const auto& [link, text] :
         {std::pair<const char*, const char*>{"?action=showinuse", "Show Inuse Threads"},
          {"?action=showqueued", "Show Queued Work Items"}}) {
        KTDiagWeb__raw(data, "<div><a href=\"");
        KTDiagWeb__text(data, (self + link).c_str());
        KTDiagWeb__raw(data, "\">");
        KTDiagWeb__text(data, text);
        KTDiagWeb__raw(data, "</a></div>\n");
    }
    return 0;
}

// Shared body of the two item tables: running picks the workers' current items, otherwise the
// waiting queue is listed from its head.
int renderItems(KTDiagWebData_s* data, IKTDiagWebUI* provider, bool running) {
    KTTPDiag* page = nullptr;
    int rc = poolOf(provider, &page);
    if (rc != 0) return rc;
    zrtp_s* p = page->pool();
    std::vector<ItemCopy> items;
    // Runs with the pool's mutex held, because it reads the item and its activity text. Strings
    // are copied by value; fn, cleanup and arg are kept as bare addresses that are printed and
    // never followed.
    auto copy = [&](const zrtp_item_s* it, const char* thread) {
        char activity[ZRTP_ACTIVITY_MAX + 1];
        zrtp__copyActivity(it, activity);
        items.push_back({thread ? std::string(thread).substr(0, ZRTHREAD_NAME_MAX) : "", it->fn,
                         it->cleanup, it->arg, it->msQueued, it->msStarted, activity});
    };
    {
        ZRMutexLock lock(p->mutex);
        if (running) {
            // A worker without a current item is idle and gets no row.
            for (zrtp_worker_s* w = p->workers; w; w = w->next)
                if (w->current) copy(w->current, zrthread__getName(w->thread));
        } else {
            for (zrtp_item_s* it = p->head; it; it = it->next) copy(it, nullptr);
        }
    }
    IKTDiag* d = data->diag;
    d->beginTable(data, "Thread Name", "Work Item", "Work Item Argument", "Cleanup", "Q Time",
                  "Run Time", nullptr);
    // One clock reading serves all rows, so their times can be compared with each other.
    int64_t now = zrtime__getTicks();
    for (const auto& it : items) {
        auto cell = [&](const char* text) {
            KTDiagWeb__raw(data, "<td bgcolor=\"#ffffff\">");
            KTDiagWeb__text(data, text);
            KTDiagWeb__raw(data, "</td>");
        };
        // snprintf cuts longer text to 95 characters, so a long activity can push the function's
        // address out of the cell.
        char buf[96];
        KTDiagWeb__raw(data, "<tr>");
        cell(it.thread.c_str());
        if (!it.activity.empty())
            snprintf(buf, sizeof buf, "%s @ %p", it.activity.c_str(), (void*)it.fn);
        else
            snprintf(buf, sizeof buf, "%p", (void*)it.fn);
        cell(buf);
        snprintf(buf, sizeof buf, "%p", it.arg);
        cell(buf);
        snprintf(buf, sizeof buf, "%p", (void*)it.cleanup);
        cell(buf);
        // Q Time ends when the item started, or now if it still waits. Queued at 1000 and started
        // at 1200, with now at 1500, it shows 200 here and 300 as Run Time; never started, it
        // shows 500 and an empty Run Time.
        snprintf(buf, sizeof buf, "%lld", (long long)((it.started ? it.started : now) - it.queued));
        cell(buf);
        if (it.started)
            snprintf(buf, sizeof buf, "%lld", (long long)(now - it.started));
        else
            buf[0] = '\0';
        cell(buf);
        KTDiagWeb__raw(data, "</tr>\n");
    }
    return d->endTable(data);
}

int renderInuse(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                IKTRPCEnvelope*) {
    return renderItems(data, provider, true);
}
int renderQueued(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                 IKTRPCEnvelope*) {
    return renderItems(data, provider, false);
}

// The table is passed on without a count, so the row of nulls must stay last.
const KTDiagAction_s kActions[] = {
    {"getstate", "Current State", renderState, nullptr},
    {"showinuse", "Inuse Threads", renderInuse, nullptr},
    {"showqueued", "Queued Work Items", renderQueued, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

int KTTPDiag::render(KTDiagWebData_s* data) {
    return KTDiag__renderActionPage(kActions, data, this);
}

}  // namespace

int KTTPDiag__new(IKTDiagWebUI** out, zrtp_s* pool, const char* name) {
    if (!out || !pool) return ZR_EINVAL;
    *out = new KTTPDiag(pool, name);
    return 0;
}
