// xjclienttaskqueue: the worker, the lists and the saved automatic imports.
#include "client/xjimport/xjclienttaskqueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/xjimport/xjclienttaskexport.h"
#include "core/ktevent.h"
#include "core/ktjson.h"
#include "core/ktqburi.h"
#include "core/ktstr.h"
#include "core/ktsystemactivitymonitor.h"
#include "net/ktdiag.h"
#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "TASKQ";
// Both the longest time the worker sleeps while idle and the least time between two ticks; work()
// compares it with tick counts, so the two uses share one unit.
const int kWaitMs = 10000;

// RFC 8259 string body: quote, backslash and control characters escaped; UTF-8 kept.
void appendEscaped(std::string& out, const char* text) {
    // A null text is written as an empty JSON string, so callers may pass a getter's result
    // without testing it first.
    out += '"';
    for (const char* p = text ? text : ""; *p; ++p) {
        // The unsigned copy matters: where char is signed, a UTF-8 byte such as 0xC3 would be
        // negative, pass the "< 0x20" test and be escaped instead of kept.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Writes one "name":"value" pair. The value is quoted even when it is a number, which suits the
// getString calls that read it back. Commas between members are left to the caller.
void appendMember(std::string& out, const char* name, const char* value) {
    appendEscaped(out, name);
    out += ':';
    appendEscaped(out, value);
}

// A saved URI: qb:// first, a general URL when that says the text is no qb:// URI.
KTRef<IKTURI> parseURI(const char* text) {
    KTQBURI* qb = nullptr;
    const int rc = KTQBURI__newFromString(&qb, text);
    if (rc == 0) return KTRef<IKTURI>(qb);
    if (rc != ZR_EINVAL) return {};
    KTURL* url = nullptr;
    if (KTURL__newFromString(&url, text) != 0) return {};
    return KTRef<IKTURI>(url);
}

KTRef<IKTURI> parseQBURI(const char* text) {
    KTQBURI* qb = nullptr;
    if (text == nullptr || KTQBURI__newFromString(&qb, text) != 0) return {};
    return KTRef<IKTURI>(qb);
}

// Each map of a list member, in order.
std::vector<KTRef<KTMap>> mapsOf(KTMap* map, const char* key) {
    // A missing member, or one of another type, gives an empty vector, so callers can loop over
    // the result without a separate check.
    std::vector<KTRef<KTMap>> maps;
    KTRef<IKTIter> iter;
    if (map->getTyped(key, KTTYPE_IID_IKTITER, reinterpret_cast<void**>(iter.put())) != 0)
        return maps;
    for (;;) {
        // getNext receives the address of the tag, so the wanted type is set again before each
        // call.
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (iter->getNext(&tag, &item) != 0) break;
        // The reference takes over the item it is given. The downcast is not checked at run time:
        // it relies on the maps in the list being KTMap objects, as with those the JSON parser
        // returns.
        if (item) maps.emplace_back(static_cast<KTMap*>(static_cast<IKTMap*>(item)));
    }
    return maps;
}

std::vector<std::string> stringsOf(KTMap* map, const char* key) {
    std::vector<std::string> texts;
    KTRef<IKTIter> iter;
    if (map->getTyped(key, KTTYPE_IID_IKTITER, reinterpret_cast<void**>(iter.put())) != 0)
        return texts;
    // The reader hands list texts out as string objects.
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTSTR;
        void* item = nullptr;
        if (iter->getNext(&tag, &item) != 0) break;
        // Holding the string object in a reference releases it at the end of each pass; the text
        // is copied into the vector before that.
        KTRef<IKTStr> text(static_cast<IKTStr*>(item));
        if (text && text->getString()) texts.emplace_back(text->getString());
    }
    return texts;
}

// Returns the map held by a member, or an empty reference when the member is missing or is no map.
// The caller owns the reference it gets.
KTRef<KTMap> mapOf(KTMap* map, const char* key) {
    KTRef<KTMap> child;
    IKTMap* found = nullptr;
    if (map->getTyped(key, KTTYPE_IID_IKTMAP, reinterpret_cast<void**>(&found)) == 0 && found)
        child = KTRef<KTMap>(static_cast<KTMap*>(found));
    return child;
}

// Rebuilds a reference from the members that XJClientTaskReference__toJSON writes. It is created
// with the saved argument set to 1, while the drive settings come from the caller because they are
// not part of the JSON.
KTRef<XJClientTaskReference> referenceFromJSONMap(KTMap* map, const KTURLSettings& drive) {
    XJClientTaskReference* ref = nullptr;
    if (XJClientTaskReference::create(&ref, map->getString("taskRefClass"),
                                      map->getString("taskRefName"), map->getString("taskRefID"), 1,
                                      drive) != 0)
        return {};
    KTRef<XJClientTaskReference> held(ref);
    for (const auto& text : stringsOf(map, "taskRefURIs")) {
        KTRef<IKTURI> uri = parseURI(text.c_str());
        // A URI that does not parse is left out and the rest are still added, so one bad entry
        // does not lose the whole reference.
        if (uri) held->appendURI(uri.get());
    }
    return held;
}

// The value of `name` parsed as JSON; empty when missing or unreadable.
KTRef<KTMap> readJSON(KTProperties* store, const char* name) {
    if (store == nullptr) return {};
    // The first call, with no buffer, asks for the length; the second fills a buffer with one
    // extra byte for the terminator. A length of zero or below counts as nothing saved.
    const int length = store->getString(name, nullptr, 0);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    store->getString(name, text.data(), length + 1);
    KTMap* top = nullptr;
    if (KTJSONParser__parseString(&top, text.c_str(), length) < 0 || top == nullptr) {
        zrlog__print(kTag, 4, "*** Saved \"%s\" does not parse: nothing loaded\n", name);
        return {};
    }
    return KTRef<KTMap>(top);
}

// Accepts the text only if strtol consumes it to the end: "12" gives 12, while "12x", an empty
// text or null give the fallback. Base 0 also takes prefixes, so "0x10" gives 16 and "010" gives
// 8.
int parseNumber(const char* text, int fallback) {
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const long value = strtol(text, &end, 0);
    return end != text && *end == '\0' ? static_cast<int>(value) : fallback;
}

// ---- the diagnostics page ----------------------------------------------------------------------

void pageRow(KTDiagWebData_s* data, const char* label, const char* value) {
    data->diag->rowLabel(data, label);
    data->diag->rowValue(data, value ? value : "(NULL)", 1);
}

void pageRow(KTDiagWebData_s* data, const char* label, const char* format, long long value) {
    // The scratch buffer belongs to the page and is overwritten by the next formatted row, so the
    // value has to be handed to the row before another is formatted.
    snprintf(data->scratch, sizeof data->scratch, format, value);
    pageRow(data, label, data->scratch);
}

void pageRow(KTDiagWebData_s* data, const char* label, IKTURI* uri) {
    // The temporary string lives until the end of this full expression, so the pointer stays valid
    // during the call. Storing it in a variable first would leave it dangling.
    pageRow(data, label, uri ? XJClientTask__uriText(uri).c_str() : nullptr);
}

void referenceRows(KTDiagWebData_s* data, XJClientTaskReference* ref) {
    pageRow(data, "ID", ref->getReferenceID());
    pageRow(data, "Name", ref->getReferenceName());
    pageRow(data, "Class", ref->getReferenceClass());
    pageRow(data, "Quantity", "%lld", ref->getURICount());
    // The URI itself is shown only for a reference with exactly one; for others the quantity row
    // has to do.
    if (ref->getURICount() == 1) {
        KTRef<IKTURI> only(ref->getReferenceURI());
        pageRow(data, "URI", only.get());
    }
}

// Asks the task through its getters, one by one, so the queue's mutex should not be held here;
// renderPage works on copies for that reason.
void taskRows(KTDiagWebData_s* data, XJClientTask* task) {
    pageRow(data, "ID", task->getTaskID());
    pageRow(data, "Type", "%lld", task->getTaskType());
    pageRow(data, "State", "%lld", task->getTaskState());
    pageRow(data, "Class", "%lld", task->getTaskClass());
    pageRow(data, "Flags", "0x%llx", task->getTaskFlags());
    pageRow(data, "File Index", "%lld", task->getCurrentFileIndex());
    pageRow(data, "Total Files", "%lld", task->getTotalFiles());
    pageRow(data, "Skip Count", "%lld", task->getSkipCount());
    pageRow(data, "Error Count", "%lld", task->getErrorCount());
    pageRow(data, "Error Mask", "0x%llx", task->getErrorMask());
    pageRow(data, "Source Reference", "");
    KTRef<XJClientTaskReference> source;
    if (task->getTaskSource(source.put()) == 0) referenceRows(data, source.get());
    KTRef<IKTURI> dest;
    // The result is not tested because dest stays empty on failure, and an empty URI is shown as
    // "(NULL)".
    task->getTaskDestination(dest.put());
    pageRow(data, "Destination URI", dest.get());
    pageRow(data, "Progress", "");
    XJClientTaskProgress progress;
    if (task->getTaskProgress(&progress) != 0) return;
    pageRow(data, "Current Source URI", progress.currentSource.get());
    pageRow(data, "Current Destination URI", progress.currentDestination.get());
    pageRow(data, "Current State", "%lld", progress.progressState);
    pageRow(data, "Current Progress", "%lld", progress.currentProgress);
    pageRow(data, "Current Overall Progress", "%lld", progress.overallProgress);
}

}  // namespace

// The faces through which the event bus, the activity monitor and the diagnostics site reach the
// queue. They outlive the queue when one of those still holds them, so they keep a borrowed
// pointer that shutdown clears; a call in flight finishes before shutdown goes on.
class XJClientTaskQueueFaces : public KTObjImpl<IKTEventSink, IKTSystemActivity, IKTDiagWebUI> {
  public:
    explicit XJClientTaskQueueFaces(XJClientTaskQueue* queue) : queue_(queue) {}

    int getifc(unsigned iid, void** out) override {
        // The object has several interface bases, so the plain object identity is answered through
        // one fixed base, the sink. Answering through different bases would give different
        // pointers for the same object.
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(sink(), out);
        if (iid == KTTYPE_IID_IKTDIAGWEBUI) return KTObj__answer(page(), out);
        return ZR_ENOENT;
    }
    IKTEventSink* sink() { return this; }
    IKTSystemActivity* activity() { return this; }
    IKTDiagWebUI* page() { return this; }

    const char* getName() override { return "XJClientTaskQueue"; }

    // "ktcore.state" changed: its value is read from the process-wide store.
    int onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) override {
        KTRef<IKTStr> name;
        // Events of another domain or about another property are answered with 0, as is an event
        // whose value is no string object. The event carries the name of the property, not its new
        // value.
        if (!domain || !domain->getString() ||
            strcmp(domain->getString(), KTEVENT_TOPIC_PROPERTY_CHANGED.getString()) != 0 ||
            name.query(value, KTTYPE_IID_IKTSTR) != 0 || !name->getString() ||
            strcmp(name->getString(), "ktcore.state") != 0)
            return 0;
        char state[128];
        if (KTProperties__getString("ktcore.state", state, sizeof state) < 0) return 0;
        // Calls through the faces take this mutex first and the queue's own mutex second. Code
        // that holds the queue's mutex must therefore not take this one, or the two could
        // deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_) queue_->onPropertyChanged("ktcore.state", state);
        return 0;
    }

    int setState(const char* cls, const char* state, IKTSystemActivityClient*,
                 IKTStr** prior) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_) return ZR_EUNSUPP;
        const int rc = queue_->onActivity(cls, state);
        // The queue keeps no earlier state to report, so the caller gets null rather than an unset
        // pointer.
        if (rc == 0 && prior) *prior = nullptr;
        return rc;
    }

    int render(KTDiagWebData_s* data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_) return ZR_ENOENT;
        return queue_->renderPage(data);
    }

    // Waits for a call in progress, since those hold the same mutex. After it returns, later calls
    // find null and leave without touching the queue. It must not be called from within such a
    // call, which would wait for itself.
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_ = nullptr;
    }

  private:
    ~XJClientTaskQueueFaces() override = default;
    std::mutex mutex_;
    XJClientTaskQueue* queue_;  // guarded by mutex_; null once the queue shut down
};

// On success the caller owns the reference in *out; on failure *out is left as it was.
int XJClientTaskReference__fromJSON(XJClientTaskReference** out, KTMap* map,
                                    const KTURLSettings& drive) {
    if (out == nullptr || map == nullptr) return ZR_EINVAL;
    KTRef<XJClientTaskReference> ref = referenceFromJSONMap(map, drive);
    if (!ref) return ZR_EUNSPEC;
    *out = ref.release();
    return 0;
}

// Class and name are left out when null, whereas the ID and the URI list are always written. The
// result is one JSON object that referenceFromJSONMap can read back, used both for saved sources
// and as the source of a saved automatic import.
std::string XJClientTaskReference__toJSON(XJClientTaskReference* ref) {
    std::string out = "{";
    appendMember(out, "taskRefID", ref->getReferenceID());
    if (ref->getReferenceClass()) {
        out += ',';
        appendMember(out, "taskRefClass", ref->getReferenceClass());
    }
    if (ref->getReferenceName()) {
        out += ',';
        appendMember(out, "taskRefName", ref->getReferenceName());
    }
    out += ",\"taskRefURIs\":[";
    bool first = true;
    for (const auto& text : ref->getURITexts()) {
        if (!first) out += ',';
        first = false;
        appendEscaped(out, text.c_str());
    }
    out += "]}";
    return out;
}

namespace {

// Only the user's pause is saved: a task the system paused is saved enabled, since nothing
// would end that pause after a restart.
int savedState(XJClientTask* task) {
    // The user's pause is tested before the state because both kinds of pause can show up as a
    // canceled state. Example: a task canceled by the system is saved as XJTASK_PENDING, and
    // loadState then calls setTaskPaused(0); one paused by the user is saved as XJTASK_CANCELED
    // and gets setTaskPaused(1).
    if (task->isPausedByUser()) return XJTASK_CANCELED;
    const int state = task->getTaskState();
    return state == XJTASK_CANCELING || state == XJTASK_CANCELED ? int(XJTASK_PENDING) : state;
}

}  // namespace

// Builds the text that loadState reads. An empty list gives {"autoImports":[]}, which is still
// stored, so that it replaces entries saved earlier. Takes no lock: the caller passes a vector
// that no other thread changes.
std::string XJClientTaskQueue__formatAutoImports(const std::vector<KTRef<XJClientTask>>& tasks) {
    std::string out = "{\"autoImports\":[";
    bool first = true;
    for (const auto& task : tasks) {
        KTRef<XJClientTaskReference> source;
        KTRef<IKTURI> dest;
        // A task without a source or destination could not be rebuilt, so it is left out. The test
        // comes before the comma is written, so a skipped task leaves no stray comma behind.
        if (task->getTaskSource(source.put()) != 0 || task->getTaskDestination(dest.put()) != 0)
            continue;
        if (!first) out += ',';
        first = false;
        out += '{';
        appendMember(out, "taskID", task->getTaskID());
        out += ',';
        appendMember(out, "taskClass", std::to_string(task->getTaskClass()).c_str());
        out += ',';
        // Flags are saved as a signed number, so that the text fits an int when parsed. With the
        // top bit set, 0x80000000 is written as "-2147483648", and the cast to unsigned in
        // loadState restores 0x80000000.
        appendMember(out, "taskFlags",
                     std::to_string(static_cast<int>(task->getTaskFlags())).c_str());
        out += ',';
        appendMember(out, "taskState", std::to_string(savedState(task.get())).c_str());
        out += ",\"taskSrcRef\":";
        out += XJClientTaskReference__toJSON(source.get());
        out += ',';
        appendMember(out, "taskDestURI", XJClientTask__uriText(dest.get()).c_str());
        out += '}';
    }
    out += "]}";
    return out;
}

XJClientTaskQueue::XJClientTaskQueue(unsigned flags, XJAutoImportMaker maker)
    : flags_(flags), maker_(std::move(maker)) {
    // The mutex and the condition must exist before the thread starts, since the worker uses them
    // at once.
    zrmutex__new(&mutex_);
    zrcond__new(&cond_);
    char userId[256];
    // The last known user's ID, which setUser compares with the ID in a new token to tell a
    // returning user from another one.
    if (KTProperties__getString("ui.user-id", userId, sizeof(userId)) > 0) userId_ = userId;
    if (zrthread__new(&thread_, &XJClientTaskQueue::workerMain, this, "TQUEUE") != 0) {
        zrlog__print(kTag, 1, "*** Worker thread could not start\n");
        // A null thread tells shutdown that there is nothing to join.
        thread_ = nullptr;
    }
    // The faces are made and registered last: from the first registration on, calls can arrive
    // from other threads and must find the members above ready.
    faces_ = KTRef<XJClientTaskQueueFaces>(new XJClientTaskQueueFaces(this));
    if (KTEvent__subscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, faces_->sink(), 0) != 0)
        zrlog__print(kTag, 2, "*** No event bus: the engine's state is not followed\n");
    KTRef<IKTSystemActivityMonitor> monitor;
    if (KTSystemActivityMonitor__getInstance(monitor.put()) == 0 && monitor)
        monitor->registerActivity(faces_->activity());
    KTDiag__registerWebUI(faces_->page());  // without a site there is no page to show
}

// The caller owns the new queue. The result is 0 even when the worker or the event bus is not
// available; those cases are only logged.
int XJClientTaskQueue__new(XJClientTaskQueue** out, unsigned flags, XJAutoImportMaker maker) {
    if (out == nullptr) return ZR_EINVAL;
    *out = new XJClientTaskQueue(flags, std::move(maker));
    return 0;
}

XJClientTaskQueue::~XJClientTaskQueue() {
    shutdown();
    zrcond__destroy(cond_);
    zrmutex__destroy(mutex_);
}

int XJClientTaskQueue::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IXJClientTaskQueue*>(this), out);
    return ZR_ENOENT;
}

int XJClientTaskQueue::shutdown() {
    // Callers from outside are cut off before the worker is stopped. Resetting the faces here, and
    // the thread further down, makes a second call harmless, which the destructor needs because it
    // calls shutdown as well.
    if (faces_) {
        KTDiag__unregisterWebUI(faces_->page());
        KTRef<IKTSystemActivityMonitor> monitor;
        if (KTSystemActivityMonitor__getInstance(monitor.put()) == 0 && monitor)
            monitor->unregisterActivity(faces_->activity());
        KTEvent__unsubscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, faces_->sink());
        faces_->detach();
        faces_.reset();
    }
    // Declared outside the locked block so that the waiting tasks are released when the function
    // returns, without the mutex and after the worker has ended.
    std::vector<KTRef<XJClientTask>> dropped;
    {
        ZRMutexLock lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            // Wakes a sleeping worker, which would otherwise notice the stop only when its wait of
            // up to kWaitMs runs out.
            zrcond__broadcast(cond_);
            zrlog__print(kTag, 8, "*** Shutting down now!\n");
        }
        dropped.swap(runList_);
    }
    if (thread_ != nullptr) {
        // Waits until a task that is now running returns from runTask. For the same reason
        // shutdown must not be called on the worker thread, which would wait for itself.
        zrthread__join(thread_);
        zrthread__destroy(thread_);
        thread_ = nullptr;
    }
    return 0;
}

void* XJClientTaskQueue::workerMain(void* self) {
    static_cast<XJClientTaskQueue*>(self)->work();
    return nullptr;
}

// The mutex is held throughout the loop except while a task runs or the ticks go out. After each
// stretch without it the loop starts over at the stopping_ test, since the state may have changed.
void XJClientTaskQueue::work() {
    zrlog__print(kTag, 8, "Thread Starting\n");
    int64_t lastTick = zrtime__getTicks();
    ZRMutexLock lock(mutex_);
    while (!stopping_) {
        // Wait for a task and for disk work to be allowed; the waits are bounded so that the
        // periodic tick comes while the queue idles too.
        if (runList_.empty() || !enabled_) zrcond__timedwait(cond_, mutex_, kWaitMs);
        if (stopping_) break;
        // Ticks go out between tasks, never during one, and missed ones are not made up. If a task
        // keeps the worker from 0 to 25000, the difference is above 10000, one tick follows and
        // lastTick becomes about 25000.
        if (zrtime__getTicks() - lastTick >= kWaitMs) {
            lastTick = zrtime__getTicks();
            lock.unlock();
            tickAll();
            lock.lock();
            continue;
        }
        // The wait may end by timeout or without cause, so both conditions are tested again before
        // a task is taken.
        if (runList_.empty() || !enabled_) continue;
        // The worker's own reference keeps the task alive while it runs, even if it is removed
        // from the queue meanwhile. As it has left the run list, an enqueue during the run puts it
        // back for another run.
        KTRef<XJClientTask> task = runList_.front();
        runList_.erase(runList_.begin());
        // The task runs with the credential of the user it was queued for; a copy, so that a
        // change of user meanwhile cannot pull the text away.
        const std::string valtoken = valtoken_;
        lock.unlock();
        // A task canceled while it waited ends at once inside runTask.
        task->runTask(valtoken.empty() ? nullptr : valtoken.c_str());
        // Drops the reference before taking the mutex again, so that if it is the last one the
        // task's destructor runs without the lock.
        task.reset();
        lock.lock();
    }
    zrlog__print(kTag, 8, "Thread Exiting\n");
}

void XJClientTaskQueue::tickAll() {
    std::vector<KTRef<XJClientTask>> tasks;
    {
        ZRMutexLock lock(mutex_);
        for (auto* list : {&imports_, &exports_, &autoImports_})
            tasks.insert(tasks.end(), list->begin(), list->end());
    }
    // The copied references keep the tasks alive, and the handlers run without the mutex, so a
    // slow one does not block other users of the queue.
    for (const auto& task : tasks) task->notifyTask(XJTASK_NOTIFY_TICK);
}

// Returns a pointer to the member list itself, so the caller must hold mutex_ while using it. An
// unknown type gives null.
std::vector<KTRef<XJClientTask>>* XJClientTaskQueue::listOf(int type) {
    switch (type) {
        case XJTASK_IMPORT:
            return &imports_;
        case XJTASK_EXPORT:
            return &exports_;
        case XJTASK_AUTOIMPORT:
            return &autoImports_;
        default:
            return nullptr;
    }
}

// Puts the task on the run list and on the list of its type, each with a reference of its own. The
// second one remains after the run, which is how ticks and getTask still reach a finished task. An
// unknown type is run but not listed.
int XJClientTaskQueue::enqueue(XJClientTask* task, int typeList) {
    if (task == nullptr) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    for (auto it = runList_.begin(); it != runList_.end();) {
        if (it->get() == task) {
            zrlog__print(kTag, 8, "--- Task[%s] Already waiting to run!\n", task->getTaskID());
            // A task waits at most once, and queuing it again moves it to the end: with A, B, C
            // waiting, enqueuing A leaves B, C, A.
            it = runList_.erase(it);
        } else {
            ++it;
        }
    }
    runList_.push_back(KTRef<XJClientTask>::retain(task));
    if (auto* list = listOf(typeList)) {
        bool present = false;
        for (const auto& held : *list) present = present || held.get() == task;
        if (!present) list->push_back(KTRef<XJClientTask>::retain(task));
    }
    zrcond__signal(cond_);
    return 0;
}

// The settings are copied under the lock and the task is made without it. On success *out, if
// wanted, carries a reference the caller must release; the lists hold their own.
int XJClientTaskQueue::queueExport(XJClientTask** out, XJClientTaskReference* source,
                                   IKTURI* dest) {
    if (source == nullptr) return ZR_EINVAL;
    XJClientTaskSettings settings;
    {
        ZRMutexLock lock(mutex_);
        settings = taskSettings_;
    }
    XJClientExportTask* made = nullptr;
    const int rc = XJClientExportTask::create(&made, source, dest, settings);
    if (rc != 0) return rc;
    KTRef<XJClientTask> task(made);
    enqueue(task.get(), XJTASK_EXPORT);
    if (out) *out = task.release();
    return 0;
}

// Failure to make a task is logged but still returns 0, so a caller has to look at *out to learn
// whether an import was queued. It is set to null first for that purpose.
int XJClientTaskQueue::queueImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest,
                                   int cls, unsigned flags) {
    if (out) *out = nullptr;
    XJImportMaker maker;
    XJClientTaskSettings settings;
    {
        ZRMutexLock lock(mutex_);
        maker = importMaker_;
        settings = taskSettings_;
    }
    if (source == nullptr || !maker) {
        zrlog__print(kTag, ZRLOG_WARNING, "*** No import queued: %s\n",
                     source ? "no import maker" : "no source");
        return 0;
    }
    XJClientTask* made = nullptr;
    const int rc = maker(&made, cls, flags, source, dest, settings);
    // The result is taken over before the return code is tested, so an object handed out together
    // with an error is released.
    KTRef<XJClientTask> task(made);
    if (rc != 0 || !task) {
        zrlog__print(kTag, ZRLOG_WARNING, "*** No import queued: %d (%s)\n", rc, zrerror__name(rc));
        return 0;
    }
    enqueue(task.get(), XJTASK_IMPORT);
    if (out) *out = task.release();
    return 0;
}

// In contrast to queueImport, errors are returned to the caller. The maker gets a null ID for a
// new task; loadState passes the saved one instead.
int XJClientTaskQueue::queueAutoImport(XJClientTask** out, XJClientTaskReference* source,
                                       IKTURI* dest, int cls, unsigned flags) {
    if (out) *out = nullptr;
    if (source == nullptr || !maker_) return ZR_EINVAL;
    XJClientTask* made = nullptr;
    const int rc = maker_(&made, nullptr, cls, flags, source, dest);
    KTRef<XJClientTask> task(made);
    if (rc != 0) return rc;
    if (!task) return ZR_EUNSPEC;
    enqueue(task.get(), XJTASK_AUTOIMPORT);
    // Saving has to follow enqueue, because it writes the list that enqueue has just extended.
    selfSave();
    if (out) *out = task.release();
    return 0;
}

int XJClientTaskQueue::createReference(XJClientTaskReference** out, const char* cls,
                                       const char* name, const char* id, unsigned saved) {
    return XJClientTaskReference::create(out, cls, name, id, saved, driveSettings());
}

KTURLSettings XJClientTaskQueue::driveSettings() {
    ZRMutexLock lock(mutex_);
    return taskSettings_.drive;
}

void XJClientTaskQueue::setImportMaker(XJImportMaker maker) {
    ZRMutexLock lock(mutex_);
    importMaker_ = std::move(maker);
}

void XJClientTaskQueue::setTaskSettings(const XJClientTaskSettings& settings) {
    ZRMutexLock lock(mutex_);
    taskSettings_ = settings;
}

// Searches the lists by type, not the run list, so a task is found whether it is waiting, running
// or done. The caller receives a reference of its own, taken under the lock so that the task
// cannot vanish in between.
int XJClientTaskQueue::getTask(XJClientTask** out, const char* id) {
    if (out == nullptr || id == nullptr) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    for (auto* list : {&imports_, &exports_, &autoImports_}) {
        for (const auto& task : *list) {
            if (strcmp(task->getTaskID(), id) == 0) {
                task->upref();
                *out = task.get();
                return 0;
            }
        }
    }
    return ZR_ENOENT;
}

int XJClientTaskQueue::getTasks(int type, std::vector<KTRef<XJClientTask>>* out) {
    ZRMutexLock lock(mutex_);
    auto* list = listOf(type);
    if (list == nullptr || out == nullptr) return ZR_ENOENT;
    *out = *list;
    return 0;
}

// A task that is now running is not included, as the worker takes it off the run list before it
// starts.
std::vector<std::string> XJClientTaskQueue::pendingIDs() {
    ZRMutexLock lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& task : runList_) ids.emplace_back(task->getTaskID());
    return ids;
}

// Cancels if asked, tells the task, then takes it off its type list. The caller must hold its own
// reference. The run list is not touched: a canceled task still waiting there ends when the worker
// reaches it.
int XJClientTaskQueue::removeTask(XJClientTask* task, unsigned flags) {
    if (task == nullptr) return ZR_EINVAL;
    if (flags & XJTASKQ_REMOVE_CANCEL) task->cancelTask();
    task->notifyTask(flags & XJTASKQ_REMOVE_DELETE ? XJTASK_NOTIFY_DELETED : XJTASK_NOTIFY_REMOVED);
    // Outlives the locked block below, so the list's reference is released without the mutex.
    KTRef<XJClientTask> dropped;
    {
        ZRMutexLock lock(mutex_);
        auto* list = listOf(task->getTaskType());
        if (list == nullptr) return ZR_ENOENT;
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->get() == task) {
                dropped = std::move(*it);
                list->erase(it);
                break;
            }
        }
    }
    if (!dropped) return ZR_ENOENT;
    selfSave();
    return 0;
}

// Writes both the automatic imports and the user sources to the process-wide store, unless the
// queue was made with XJTASKQ_NOSELFSAVE. Call it without mutex_, which the functions it uses take
// themselves.
void XJClientTaskQueue::selfSave() {
    if (flags_ & XJTASKQ_NOSELFSAVE) return;
    KTRef<KTProperties> store;
    if (KTProperties__getInstance(store.put()) != 0) return;
    saveState(store.get(), nullptr);
    saveUserSources(store.get());
}

// Handles sign-in, change of user and sign-out, the last with null or an empty token. The steps
// are save, clear, set the new token, then load. The same token again returns early, so the saved
// tasks are not loaded twice.
int XJClientTaskQueue::setUser(const char* valtoken) {
    bool hadToken;
    {
        ZRMutexLock lock(mutex_);
        if (!valtoken_.empty() && valtoken != nullptr && valtoken_ == valtoken) return 0;
        hadToken = !valtoken_.empty();
    }
    if (hadToken) {
        // Saving must come before cancelAll(true), which empties the lists; the other way round an
        // empty list would replace the user's saved imports.
        selfSave();
        cancelAll(true);
        ZRMutexLock lock(mutex_);
        std::vector<KTRef<XJClientTaskReference>> kept;
        for (auto& ref : sources_)
            if (!ref->getSaved()) kept.push_back(std::move(ref));
        sources_.swap(kept);
        valtoken_.clear();
    }
    if (valtoken == nullptr || *valtoken == '\0') return 0;
    zrvaltoken_s record;
    bool otherUser = false;
    {
        ZRMutexLock lock(mutex_);
        valtoken_ = valtoken;
        if (zrvaltoken__parse(valtoken, -1, &record, sizeof(record)) == 0) {
            char userId[40];
            zruuid__format(record.userId, userId, sizeof(userId), ZRUUID_PLAIN);
            // Without a known earlier ID there is nothing to compare, and the saved lists are
            // loaded as for a returning user.
            if (!userId_.empty() && userId_ != userId) {
                userId_ = userId;
                otherUser = true;
            }
        }
    }
    if (otherUser) {
        // For another user the store is overwritten with the present lists instead of being
        // loaded, so the former user's saved imports are not started under the new token.
        selfSave();
        return 0;
    }
    KTRef<KTProperties> store;
    if (KTProperties__getInstance(store.put()) != 0) return 0;
    // Sources come first because loadState looks up each task's source among them by ID.
    loadUserSources(store.get());
    loadState(store.get(), nullptr);
    return 0;
}

int XJClientTaskQueue::addSource(XJClientTaskReference* ref, unsigned flags) {
    if (ref == nullptr) return ZR_EINVAL;
    {
        ZRMutexLock lock(mutex_);
        sources_.push_back(KTRef<XJClientTaskReference>::retain(ref));
    }
    // Bit 0 asks for the source list to be stored at once; the result is then that of the store.
    // Sources not marked as saved are skipped in writing.
    if (flags & 1) {
        KTRef<KTProperties> store;
        if (KTProperties__getInstance(store.put()) == 0) return saveUserSources(store.get());
    }
    return 0;
}

int XJClientTaskQueue::removeSource(XJClientTaskReference* ref) {
    if (ref == nullptr) return ZR_EINVAL;
    // Declared before the lock, so it is destroyed after it: the source is released once the mutex
    // is free.
    KTRef<XJClientTaskReference> dropped;
    ZRMutexLock lock(mutex_);
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        // Compares IDs, not pointers, so a different object with the same ID also removes the
        // source.
        if (strcmp((*it)->getReferenceID(), ref->getReferenceID()) == 0) {
            dropped = std::move(*it);
            sources_.erase(it);
            return 0;
        }
    }
    return ZR_ENOENT;
}

int XJClientTaskQueue::getSource(XJClientTaskReference** out, const char* id) {
    if (out == nullptr || id == nullptr) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    for (const auto& ref : sources_) {
        if (strcmp(ref->getReferenceID(), id) == 0) {
            ref->upref();
            *out = ref.get();
            return 0;
        }
    }
    return ZR_ENOENT;
}

std::vector<KTRef<XJClientTaskReference>> XJClientTaskQueue::getSources() {
    ZRMutexLock lock(mutex_);
    return sources_;
}

int XJClientTaskQueue::saveUserSources(KTProperties* store) {
    if (store == nullptr) return ZR_EINVAL;
    std::string text = "{\"userSources\":[";
    bool first = true;
    // Works on the copy from getSources, so building the text and writing to the store happen
    // without the mutex.
    for (const auto& ref : getSources()) {
        if (!ref->getSaved()) continue;
        if (!first) text += ',';
        first = false;
        text += XJClientTaskReference__toJSON(ref.get());
    }
    text += "]}";
    return store->setString("usersources", text.c_str());
}

int XJClientTaskQueue::loadUserSources(KTProperties* store) {
    KTRef<KTMap> top = readJSON(store, "usersources");
    if (!top) return 0;
    // Fetched once before the loop because driveSettings takes mutex_ itself and so cannot be
    // called while it is held below.
    const KTURLSettings drive = driveSettings();
    for (const auto& map : mapsOf(top.get(), "userSources")) {
        KTRef<XJClientTaskReference> ref = referenceFromJSONMap(map.get(), drive);
        if (!ref) continue;
        ZRMutexLock lock(mutex_);
        sources_.push_back(std::move(ref));
    }
    return 0;
}

// Answers requests to allow or stop disk work. ZR_EHANDLED means the queue is already in that
// state, ZR_EUNSUPP that the class or state does not concern it.
int XJClientTaskQueue::onActivity(const char* activityClass, const char* requested) {
    if (activityClass == nullptr || requested == nullptr) return ZR_EUNSUPP;
    // Matches "disk" itself and names below it such as "disk.read"; the dot in the prefix keeps
    // out "diskette".
    if (strcmp(activityClass, "disk") != 0 && strncmp(activityClass, "disk.", 5) != 0)
        return ZR_EUNSUPP;
    ZRMutexLock lock(mutex_);
    if (strcmp(requested, "running") == 0) {
        if (enabled_) return ZR_EHANDLED;
        enabled_ = true;
        // The worker may be asleep with tasks waiting, since it does not take them while disabled.
        zrcond__signal(cond_);
        return 0;
    }
    if (strcmp(requested, "stopped") == 0) {
        if (!enabled_) return ZR_EHANDLED;
        // Stopping is refused while tasks wait, so the caller has to ask again later.
        if (!runList_.empty()) return ZR_EBUSY;
        enabled_ = false;
        return 0;
    }
    return ZR_EUNSUPP;
}

void XJClientTaskQueue::onPropertyChanged(const char* name, const char* value) {
    if (name == nullptr || value == nullptr || strcmp(name, "ktcore.state") != 0) return;
    if (strcmp(value, "fullspeed") != 0) {
        zrlog__print(kTag, 8, "*** Pausing all tasks!\n");
        // Any state but "fullspeed" pauses the work. The tasks stay on their lists, so the
        // automatic imports can be found again when full speed returns.
        cancelAll(false);
        return;
    }
    std::vector<KTRef<XJClientTask>> tasks;
    {
        ZRMutexLock lock(mutex_);
        tasks = autoImports_;
    }
    // Only automatic imports are resumed; imports and exports canceled by the pause are not
    // restarted here.
    for (const auto& task : tasks) task->resumeAfterSystemPause();
}

int XJClientTaskQueue::renderPage(KTDiagWebData_s* data) {
    IKTDiag* d = data->diag;
    int rc = d->beginPage(data, "XJClientTaskQueue");
    // A HEAD request needs no body, so nothing is gathered or written after the page has begun.
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc;
    // Copies under the lock; tasks are asked and the page written without it.
    std::vector<KTRef<XJClientTaskReference>> sources;
    std::vector<KTRef<XJClientTask>> lists[3];
    std::vector<std::string> pending;
    {
        ZRMutexLock lock(mutex_);
        sources = sources_;
        lists[0] = imports_;
        lists[1] = exports_;
        lists[2] = autoImports_;
        for (const auto& task : runList_) pending.emplace_back(task->getTaskID());
    }
    d->beginSection(data, "Saved Sources");
    d->beginTable(data, nullptr);
    for (const auto& ref : sources) referenceRows(data, ref.get());
    d->endTable(data);
    d->endSection(data);
    const char* titles[3] = {"Import Tasks", "Export Tasks", "Auto-Import Tasks"};
    for (int i = 0; i < 3; ++i) {
        d->beginSection(data, titles[i]);
        d->beginTable(data, nullptr);
        for (const auto& task : lists[i]) taskRows(data, task.get());
        d->endTable(data);
        d->endSection(data);
    }
    char title[64];
    // An int takes at most 11 characters; with the 19 of the text and the terminator that makes
    // 31, well within the buffer.
    snprintf(title, sizeof title, "%d Tasks Pending Work", int(pending.size()));
    d->beginSection(data, title);
    d->beginTable(data, nullptr);
    for (const auto& id : pending) pageRow(data, "ID", id.c_str());
    d->endTable(data);
    d->endSection(data);
    return d->endPage(data);
}

// Cancels the listed tasks and, with remove, empties the lists too. Copying and clearing happen
// under one lock, so a task added at the same time is either handled here or stays listed, never
// lost.
void XJClientTaskQueue::cancelAll(bool remove) {
    std::vector<KTRef<XJClientTask>> tasks;
    {
        ZRMutexLock lock(mutex_);
        for (auto* list : {&imports_, &autoImports_, &exports_}) {
            tasks.insert(tasks.end(), list->begin(), list->end());
            if (remove) list->clear();
        }
    }
    if (!tasks.empty())
        zrlog__print(kTag, 8, "*** Canceling%s all tasks!\n", remove ? " and removing" : "");
    for (const auto& task : tasks) {
        task->cancelTask();
        if (remove) task->notifyTask(XJTASK_NOTIFY_REMOVED);
    }
}

int XJClientTaskQueue::saveState(KTProperties* store,
                                 const std::vector<KTRef<XJClientTask>>* tasks) {
    if (store == nullptr) return ZR_EINVAL;
    // Declared outside the locked block because tasks points to it until the text is built, by
    // which time the mutex is free again.
    std::vector<KTRef<XJClientTask>> copy;
    if (tasks == nullptr) {
        ZRMutexLock lock(mutex_);
        copy = autoImports_;
        tasks = &copy;
    }
    return store->setString("autoimports", XJClientTaskQueue__formatAutoImports(*tasks).c_str());
}

// Rebuilds the saved automatic imports and queues them. Entries that cannot be rebuilt are skipped
// one by one and the result is still 0. Tasks are added to those present, so setUser clears the
// lists before calling it for a new token.
int XJClientTaskQueue::loadState(KTProperties* store, std::vector<KTRef<XJClientTask>>* out) {
    if (!maker_) return 0;
    KTRef<KTMap> held = readJSON(store, "autoimports");
    if (!held) return 0;
    const KTURLSettings drive = driveSettings();
    for (const auto& entry : mapsOf(held.get(), "autoImports")) {
        const char* id = entry->getString("taskID");
        const char* cls = entry->getString("taskClass");
        KTRef<KTMap> srcMap = mapOf(entry.get(), "taskSrcRef");
        if (id == nullptr || cls == nullptr || !srcMap) continue;
        KTRef<IKTURI> dest = parseQBURI(entry->getString("taskDestURI"));
        if (!dest) {
            // An entry without a usable "taskDestURI" may hold its destination as a reference map
            // instead; the first URI of that map is taken.
            KTRef<KTMap> destMap = mapOf(entry.get(), "taskDestRef");
            if (destMap) {
                auto uris = stringsOf(destMap.get(), "taskRefURIs");
                if (!uris.empty()) dest = parseQBURI(uris[0].c_str());
            }
        }
        if (!dest) continue;
        // A source that names a saved one is that saved source.
        KTRef<XJClientTaskReference> source;
        const char* refId = srcMap->getString("taskRefID");
        // Sharing the saved source's object keeps one reference per ID; a new one is built from
        // the entry only when no source has that ID.
        if (refId == nullptr || getSource(source.put(), refId) != 0)
            source = referenceFromJSONMap(srcMap.get(), drive);
        if (!source) continue;
        XJClientTask* made = nullptr;
        // Passing the saved ID lets the task keep its identity across restarts. A class or flags
        // text that is no number counts as 0.
        if (maker_(&made, id, parseNumber(cls, 0),
                   static_cast<unsigned>(parseNumber(entry->getString("taskFlags"), 0)),
                   source.get(), dest.get()) != 0 ||
            made == nullptr)
            continue;
        KTRef<XJClientTask> task(made);
        enqueue(task.get(), XJTASK_AUTOIMPORT);
        const int state = parseNumber(entry->getString("taskState"), 0);
        if (state == XJTASK_CANCELING || state == XJTASK_CANCELED)
            task->setTaskPaused(1);
        else
            task->setTaskPaused(0);
        // The copy gives the caller a reference of its own, next to those held by the queue.
        if (out) out->push_back(task);
    }
    return 0;
}
