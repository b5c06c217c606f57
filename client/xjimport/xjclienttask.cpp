// xjclienttask: the task base, its reference, error and progress records.
#include "client/xjimport/xjclienttask.h"

#include <cstdlib>
#include <cstring>

#include "core/ktiter.h"
#include "core/ktqburi.h"
#include "core/ktstr.h"
#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"

namespace {

// Heads the log lines of both the reference and the task, so the two can't be told apart in the
// log by tag.
const char kTag[] = "TASKQ";

// A text field's answer: the full length, copied as far as the buffer allows.
int answerText(char* buffer, int size, const std::string& text) {
    return KTStr__copyOut(buffer, size, text.c_str(), static_cast<int>(text.size()));
}

// A list of printed URIs as a named iterator of string objects (record list fields).
int answerURIList(const std::vector<KTRef<IKTURI>>& uris, const char* name, unsigned* kttype,
                  void** value) {
    // The asked type is checked before the iterator is made, so a refusal leaves nothing to
    // release. On success *kttype is overwritten, which tells a caller that passed KTTYPE_ANY what
    // it got.
    if (*kttype != KTTYPE_ANY && *kttype != KTTYPE_IID_IKTITER) return ZR_EINVAL;
    auto* iter = new KTListIterator(nullptr, KTTYPE_IID_IKTSTR, 0, name);
    for (const auto& uri : uris) {
        KTRef<IKTStr> text(uri->toStringObject());
        // A URI that yields no string object is left out, so the list can be shorter than the
        // reference's URI count.
        if (text) iter->append(text.get());
    }
    *kttype = KTTYPE_IID_IKTITER;
    *value = static_cast<IKTIter*>(iter);
    // The iterator's birth reference passes to the caller through *value.
    return 0;
}

// Equality of optional URI parts: two nulls match, but null and "" do not, because an absent part
// and an empty one are different URIs. The null tests also keep strcmp from being handed a null.
bool samePart(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// Turns a number into its record text. Both an index outside the table and a null gap inside it
// give "unknown", so a table can leave holes for values that are not in use.
const char* nameOf(const char* const* names, int count, int value) {
    return value >= 0 && value < count && names[value] ? names[value] : "unknown";
}

// Adds the reference that the getters promise their caller; null passes through. When the KTRef
// belongs to a list under a mutex, call this with the mutex held.
IKTURI* withReference(const KTRef<IKTURI>& uri) {
    if (uri) uri->upref();
    return uri.get();
}

// A progress copy as an object; it answers IKTObj only.
class ProgressSnapshot : public KTObjImpl<IXJClientTaskProgress> {
  public:
    // Copying the record copies its KTRefs, so both URIs stay alive in the snapshot even after the
    // task has moved on to another file. As the copy is const, the getters below need no lock.
    explicit ProgressSnapshot(const XJClientTaskProgress& progress) : progress_(progress) {}
    int getifc(unsigned iid, void** out) override {
        return iid == KTTYPE_IID_IKTOBJ
                   ? KTObj__answer(static_cast<IXJClientTaskProgress*>(this), out)
                   : ZR_ENOENT;
    }
    IKTURI* getCurrentSource() override { return withReference(progress_.currentSource); }
    IKTURI* getCurrentDestination() override { return withReference(progress_.currentDestination); }
    int getProgressState() override { return progress_.progressState; }
    int getCurrentProgress() override { return progress_.currentProgress; }
    int getOverallProgress() override { return progress_.overallProgress; }
    int64_t getTimestamp() override { return progress_.timestamp; }

  private:
    ~ProgressSnapshot() override = default;
    const XJClientTaskProgress progress_;
};

}  // namespace

// Accepts a text only when strtol consumes all of it and the value fits an int: "0x10" gives 16,
// "010" gives 8, while "12a", "-1" and "0x80000000" give the fallback. "0" is valid and means that
// no error records are kept.
int XJClientTaskSettings__parseErrorLimit(const char* text, int fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // otherwise reject a good number.
    errno = 0;
    const long value = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0x7fffffff) return fallback;
    return static_cast<int>(value);
}

int XJClientTask__newID(char* out, size_t room) {
    return zruuid__generateString(nullptr, out, room, ZRUUID_PLAIN);
}

// The string object is held until its characters are copied into the result, so the returned text
// depends on neither it nor the URI. A null URI, a missing string object and a null string all
// give "".
std::string XJClientTask__uriText(IKTURI* uri) {
    if (uri == nullptr) return {};
    KTRef<IKTStr> text(uri->toStringObject());
    return text && text->getString() ? text->getString() : "";
}

// Prints the URI, parses that text and compares the parts one by one. Comparing texts would not
// do: an id "a/b" prints and parses without complaint, yet the slash now separates two parts, and
// only the parts show the change.
bool XJClientTask__uriReadsBack(IKTURI* uri) {
    KTRef<IKTQBURI> qb;
    // The null test must precede the query. A URI that does not answer the qb interface has no
    // parts to compare and counts as reading back.
    if (uri == nullptr || qb.query(uri, KTTYPE_IID_IKTQBURI) != 0) return true;
    KTQBURI* parsed = nullptr;
    // A text that the parser refuses outright could not be restored either, so it counts as not
    // reading back.
    if (KTQBURI__newFromString(&parsed, XJClientTask__uriText(uri).c_str()) != 0) return false;
    KTRef<KTQBURI> back(parsed);
    return samePart(qb->getDeviceID(), back->getDeviceID()) &&
           samePart(qb->getServiceID(), back->getServiceID()) &&
           samePart(qb->getFileID(), back->getFileID()) &&
           samePart(qb->getPart(), back->getPart()) && samePart(qb->getPath(), back->getPath());
}

// ---- reference

int XJClientTaskReference::create(XJClientTaskReference** out, const char* cls, const char* name,
                                  const char* id, unsigned saved, const KTURLSettings& drive) {
    if (out == nullptr) return ZR_EINVAL;
    char newId[40];
    if (id == nullptr) {
        // Fails before the object and its mutex exist, so there is nothing to undo and *out is
        // left as it was.
        if (XJClientTask__newID(newId, sizeof(newId)) < 0) return ZR_EUNSPEC;
        // Points into the local buffer, which is enough because id_ takes its own copy before the
        // function returns.
        id = newId;
    }
    auto* ref = new XJClientTaskReference();
    zrmutex__new(&ref->mutex_);
    // A 40-character id is cut to its first 35; a generated one has 32 and stays whole. strnlen
    // also stops reading at 35.
    ref->id_.assign(id, strnlen(id, 35));
    // Left unset for null, so that an absent class or name stays distinct from an empty one;
    // getRPCFieldText answers the two differently.
    if (cls) ref->cls_ = cls;
    if (name) ref->name_ = name;
    ref->saved_ = saved;
    ref->drive_ = drive;
    *out = ref;
    return 0;
}

XJClientTaskReference::~XJClientTaskReference() {
    // Members are destroyed after this body, so without the clear the URIs would be released only
    // once the mutex was gone.
    uris_.clear();
    zrmutex__destroy(mutex_);
}

// The object has two base faces, which lie at different addresses, and `out` carries no type. Each
// id must therefore be cast to exactly the face its caller will use; answering an id with the
// other face would make calls land in the wrong method table.
int XJClientTaskReference::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case XJTASK_IID_IXJCLIENTTASKREFERENCEPRIVATE:
        case KTTYPE_IID_IKTRPCSERIALIZABLE:
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        case XJTASK_IID_IXJCLIENTTASKREFERENCE:
            return KTObj__answer(static_cast<IXJClientTaskReference*>(this), out);
        case XJTASK_IID_IXJCLIENTTASKREFERENCEMUTABLE:
            return KTObj__answer(static_cast<IXJClientTaskReferenceMutable*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

int XJClientTaskReference::getURICount() {
    ZRMutexLock lock(mutex_);
    return static_cast<int>(uris_.size());
}

IKTURI* XJClientTaskReference::getReferenceURI() {
    ZRMutexLock lock(mutex_);
    // An empty list and a list of two or more both give null. The element is read under the mutex
    // because a concurrent appendURI may move the vector's storage.
    return uris_.size() == 1 ? withReference(uris_[0]) : nullptr;
}

int XJClientTaskReference::getReferenceURIs(IKTIter** out) {
    if (out == nullptr) return ZR_EINVAL;
    auto* iter = new KTListIterator(nullptr, KTTYPE_IID_IKTURI, 0, "uris");
    ZRMutexLock lock(mutex_);
    // The iterator is filled here and now, so URIs appended later do not show up in it.
    for (const auto& uri : uris_) iter->append(uri.get());
    *out = iter;
    return 0;
}

std::vector<std::string> XJClientTaskReference::getURITexts() const {
    std::vector<KTRef<IKTURI>> uris;
    {
        // Only the references are copied under the mutex. The URIs are printed after it is
        // released, and the copies keep them alive meanwhile.
        ZRMutexLock lock(mutex_);
        uris = uris_;
    }
    std::vector<std::string> texts;
    for (const auto& uri : uris) texts.push_back(XJClientTask__uriText(uri.get()));
    return texts;
}

bool XJClientTaskReference::urisReadBack() const {
    // Stops at the first URI that fails; an empty list gives true.
    ZRMutexLock lock(mutex_);
    for (const auto& uri : uris_)
        if (!XJClientTask__uriReadsBack(uri.get())) return false;
    return true;
}

// Checks first, then appends under the mutex. Duplicates are not looked for, so the same URI
// appended twice is listed twice.
int XJClientTaskReference::appendURI(IKTURI* uri) {
    if (uri == nullptr) return ZR_EINVAL;
    KTRef<IKTURL> url;
    // A URI that is no URL fails the query and skips the drive test. drive_ is read without the
    // mutex because it is set once, in create(), before the reference is handed out.
    if (url.query(uri, KTTYPE_IID_IKTURL) == 0 && KTURL__isOnVirtualDrive(url.get(), drive_)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Not allowing autoimporting Quillbox Drive path\n");
        return ZR_EINVAL;
    }
    ZRMutexLock lock(mutex_);
    uris_.push_back(KTRef<IKTURI>::retain(uri));
    return 0;
}

const KTRPCField* XJClientTaskReference::getRPCFields(IKTRPCPath*) {
    // The row order is a contract: getRPCFieldText answers rows 0 to 2 and getRPCObjectField row 3
    // by position. A new row must be matched there, and the null row must stay last as the end
    // mark.
    static const KTRPCField kFields[] = {{"sourceid", KTTYPE_STRING},
                                         {"sourceclass", KTTYPE_STRING},
                                         {"name", KTTYPE_STRING},
                                         {"uris", KTTYPE_IID_IKTITER},
                                         {nullptr, 0}};
    return kFields;
}

// Shared by two records that name the same list differently: "uris" in the reference's own record
// and "srcuris" in the task's.
int XJClientTaskReference::newURIIterator(const char* name, unsigned* kttype, void** value) {
    if (kttype == nullptr || value == nullptr) return ZR_EINVAL;
    std::vector<KTRef<IKTURI>> uris;
    {
        ZRMutexLock lock(mutex_);
        uris = uris_;
    }
    return answerURIList(uris, name, kttype, value);
}

int XJClientTaskReference::getRPCObjectField(int index, unsigned* kttype, void** value) {
    return index == 3 ? newURIIterator("uris", kttype, value) : ZR_EINVAL;
}

int XJClientTaskReference::getRPCFieldText(int index, char* buffer, int size) {
    switch (index) {
        case 0:
            return answerText(buffer, size, id_);
        case 1:
            // An absent class answers ZR_ENOENT, an empty one a text of length 0.
            return cls_ ? answerText(buffer, size, *cls_) : ZR_ENOENT;
        case 2:
            return name_ ? answerText(buffer, size, *name_) : ZR_ENOENT;
        default:
            return ZR_ENOENT;
    }
}

// ---- error record

int XJClientTaskError::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    return ZR_ENOENT;
}

IKTURI* XJClientTaskError::getErrorSource() {
    // Needs no lock: source_ is set in the constructor and not changed afterwards.
    return withReference(source_);
}

const KTRPCField* XJClientTaskError::getRPCFields(IKTRPCPath*) {
    static const KTRPCField kFields[] = {
        {"uri", KTTYPE_STRING}, {"errormask", KTTYPE_STRING}, {nullptr, 0}};
    return kFields;
}

int XJClientTaskError::getRPCObjectField(int, unsigned*, void**) {
    return ZR_EINVAL;
}

int XJClientTaskError::getRPCFieldText(int index, char* buffer, int size) {
    // A failure without a source gives an empty text here, not ZR_ENOENT.
    if (index == 0) return answerText(buffer, size, XJClientTask__uriText(source_.get()));
    if (index == 1) return KTStr__formatUInt(buffer, size, bit_);
    return ZR_ENOENT;
}

// ---- task

XJClientTask::XJClientTask(int type, const char* id, int cls, unsigned flags,
                           XJClientTaskReference* source, IKTURI* dest,
                           const XJClientTaskSettings& settings)
    : type_(type),
      class_(cls),
      flags_(flags),
      errorLimit_(settings.errorLimit),
      source_(KTRef<XJClientTaskReference>::retain(source)),
      dest_(KTRef<IKTURI>::retain(dest)) {
    zrmutex__new(&mutex_);
    if (id != nullptr) {
        // The buffer holds 36 bytes, so a longer id is cut to fit, much as a reference's id is.
        KTStr__copyOut(id_, sizeof(id_), id, -1);
    } else if (XJClientTask__newID(id_, sizeof(id_)) < 0) {
        // A constructor has no result to report this with, so the task is still built and the log
        // line is the only sign.
        zrlog__print(kTag, 2, "*** Task id from a failed random source\n");
    }
}

XJClientTask::~XJClientTask() {
    // Everything the mutex guards is released before the mutex itself is destroyed.
    errors_.clear();
    progress_ = {};
    source_.reset();
    dest_.reset();
    zrmutex__destroy(mutex_);
}

int XJClientTask::getifc(unsigned iid, void** out) {
    switch (iid) {
        case XJTASK_IID_IXJCLIENTTASKMUTABLE:
            // The gate for setTaskDestination: the id is refused unless the subclass opts in
            // through mutableFace(). Past it the case falls through, because all the accepted ids
            // share one face, the serialisable one.
            if (!mutableFace()) return ZR_ENOENT;
            [[fallthrough]];
        case KTTYPE_IID_IKTOBJ:
        case XJTASK_IID_IXJCLIENTTASK:
        case XJTASK_IID_IXJCLIENTTASKPRIVATE:
        case KTTYPE_IID_IKTRPCSERIALIZABLE:
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

std::vector<KTRef<XJClientTaskError>> XJClientTask::getTaskErrors() {
    ZRMutexLock lock(mutex_);
    // Hands out a copy of the list, so the caller can go through it while the run adds records or
    // resetRun clears them.
    return errors_;
}

int XJClientTask::getTaskSource(XJClientTaskReference** out) {
    ZRMutexLock lock(mutex_);
    // When there is no source *out is not written, so a caller must look at the result before
    // using it.
    if (!source_) return ZR_ENOENT;
    if (out) {
        source_->upref();
        *out = source_.get();
    }
    return 0;
}

int XJClientTask::getTaskDestination(IKTURI** out) {
    ZRMutexLock lock(mutex_);
    if (!dest_) return ZR_ENOENT;
    if (out) {
        // The reference is added while the mutex is held. Otherwise replaceDestination on another
        // thread could drop the last one between the read of dest_ and this call.
        dest_->upref();
        *out = dest_.get();
    }
    return 0;
}

int XJClientTask::getTaskProgress(XJClientTaskProgress* out) {
    if (out == nullptr) return 0;
    ZRMutexLock lock(mutex_);
    *out = progress_;
    // Set after the copy, so the stamp is -1 whatever progress_ holds.
    out->timestamp = -1;
    return 0;
}

int XJClientTask::getTaskProgress(IXJClientTaskProgress** out) {
    if (out == nullptr) return ZR_EINVAL;
    XJClientTaskProgress progress;
    // Goes through the virtual overload, so a subclass that overrides it also determines what the
    // snapshot object shows.
    const int rc = getTaskProgress(&progress);
    if (rc != 0) return rc;
    *out = new ProgressSnapshot(progress);
    return 0;
}

// Reads the state, picks its successor and moves only if the state is still the one read;
// otherwise it looks again. Say it reads preparing (1) and the worker moves to running (2): the
// move from 1 fails, and the next pass moves 2 to canceling (4).
int XJClientTask::cancelTask() {
    for (;;) {
        const int state = getTaskState();
        int next;
        switch (state) {
            case XJTASK_PENDING:
            case XJTASK_FINISHED:
                // No run is under way that could end the task later, so it goes straight to the
                // final state.
                next = XJTASK_CANCELED;
                break;
            case XJTASK_PREPARING:
            case XJTASK_RUNNING:
                // The run itself finishes the cancel: endRun moves canceling to canceled.
                next = XJTASK_CANCELING;
                break;
            case XJTASK_CANCELING:
            case XJTASK_CANCELED:
                // A repeated cancel succeeds without touching state or flag.
                return 0;
            default:
                return ZR_EBADSTATE;
        }
        // The flag goes up before the state so that a run that sees the new state also sees it.
        __atomic_store_n(&cancelFlag_, 1, __ATOMIC_SEQ_CST);
        if (moveState(state, next)) return 0;
    }
}

int XJClientTask::setTaskPaused(int paused) {
    // Recorded before the cancel, so that whoever sees the task canceled can already tell a user's
    // pause from a system one.
    setPausedByUser(paused != 0);
    return paused ? cancelTask() : ZR_EUNSUPP;
}

int XJClientTask::resumeAfterSystemPause() {
    return ZR_EUNSUPP;
}

int XJClientTask::setTaskDestination(IKTURI* uri) {
    if (uri == nullptr) {
        zrlog__print(kTag, 2, "*** CHECK FAILED: setTaskDestination without a destination\n");
        return ZR_EINVAL;
    }
    KTRef<IKTURI> current;
    {
        ZRMutexLock lock(mutex_);
        // Takes a reference under the mutex so that the texts can be compared without holding it.
        current = dest_;
    }
    if (current.get() == uri) return ZR_EHANDLED;
    // Two different objects with the same printed text count as the same destination. A task
    // without a destination skips this test and gets ZR_EUNSUPP.
    if (current && XJClientTask__uriText(current.get()) == XJClientTask__uriText(uri))
        return ZR_EHANDLED;
    return ZR_EUNSUPP;
}

void XJClientTask::replaceDestination(IKTURI* uri) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the old URI is let go outside it.
    KTRef<IKTURI> old;
    ZRMutexLock lock(mutex_);
    old = std::move(dest_);
    dest_ = KTRef<IKTURI>::retain(uri);
}

int XJClientTask::notifyTask(int) {
    return 0;
}

// The count and mask are updated before the cap is looked at. With a limit of 100, the 101st error
// raises the count to 101 and sets its bit while the list stays at 100 records, so the list's size
// must not be taken for the error count.
void XJClientTask::addError(IKTURI* source, unsigned bit) {
    __atomic_add_fetch(&errorCount_, 1, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&errorMask_, bit, __ATOMIC_SEQ_CST);
    ZRMutexLock lock(mutex_);
    if (static_cast<int>(errors_.size()) < errorLimit_)
        errors_.emplace_back(new XJClientTaskError(source, bit));
}

// Example: addError with bit 0x1, then countError(0x2, 0) for the same failure, leaves a count of
// 1 and a mask of 0x3.
void XJClientTask::countError(unsigned bit, int count) {
    __atomic_add_fetch(&errorCount_, count, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&errorMask_, bit, __ATOMIC_SEQ_CST);
}

bool XJClientTask::moveState(int from, int to) {
    int expected = from;
    // The strong form (false) matters: beginRunning and endRun try a move once, and a spurious
    // failure would look to them like a cancel. On failure `expected` receives the actual state,
    // which is dropped; callers that need it read it again.
    return __atomic_compare_exchange_n(&state_, &expected, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Starts a first run or a repeat of a finished one; a canceled task is refused.
int XJClientTask::beginPreparing() {
    if (moveState(XJTASK_PENDING, XJTASK_PREPARING) ||
        moveState(XJTASK_FINISHED, XJTASK_PREPARING)) {
        // Clears a flag left by raiseCancelFlag in a run that ended as finished, which would
        // otherwise stop the new run at once. It comes after the move so that a refused start does
        // not wipe the cancel of a run already under way.
        __atomic_store_n(&cancelFlag_, 0, __ATOMIC_SEQ_CST);
        return 0;
    }
    return ZR_EBADSTATE;
}

int XJClientTask::beginRunning() {
    // Fails when cancelTask has already moved preparing to canceling; endRun then takes the task
    // to canceled.
    return moveState(XJTASK_PREPARING, XJTASK_RUNNING) ? 0 : ZR_EBADSTATE;
}

int XJClientTask::endRun() {
    // Running must be tried first. If a cancel gets in before this move, the state is canceling by
    // then and the second move catches it. A task still preparing matches neither and stays as it
    // is.
    if (!moveState(XJTASK_RUNNING, XJTASK_FINISHED)) moveState(XJTASK_CANCELING, XJTASK_CANCELED);
    return getTaskState();
}

// Leaves the state, the cancel flag and progress_ alone. The first five counters are plain fields,
// so this belongs on the thread that runs the task.
void XJClientTask::resetRun() {
    currentFileIndex_ = 0;
    totalFiles_ = 0;
    skipCount_ = 0;
    bytesDone_ = 0;
    bytesTotal_ = 0;
    __atomic_store_n(&errorCount_, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&errorMask_, 0u, __ATOMIC_SEQ_CST);
    ZRMutexLock lock(mutex_);
    errors_.clear();
}

// Field indexes of the "task" record.
enum {
    // Each value must equal the row of the same field in getRPCFields, for example kSrcURIs is 17
    // and "srcuris" is row 17. Insert or move a field in both places, or the values appear under
    // the wrong names.
    kTaskID,
    kFinished,
    kRunning,
    kCancelled,
    kTotFiles,
    kCurrFileIdx,
    kCurrentFile,
    kErrors,
    kErrorMask,
    kSkipped,
    kSourceID,
    kType,
    kState,
    kTaskClass,
    kFlags,
    kCurrentFileProgress,
    kProgressState,
    kSrcURIs,
    kDestURI,
    kTimestamp,
};

const KTRPCField* XJClientTask::getRPCFields(IKTRPCPath*) {
    static const KTRPCField kFields[] = {{"taskid", KTTYPE_STRING},
                                         {"finished", KTTYPE_STRING},
                                         {"running", KTTYPE_STRING},
                                         {"cancelled", KTTYPE_STRING},
                                         {"totfiles", KTTYPE_STRING},
                                         {"currfileidx", KTTYPE_STRING},
                                         {"currentfile", KTTYPE_STRING},
                                         {"errors", KTTYPE_STRING},
                                         {"errormask", KTTYPE_STRING},
                                         {"skipped", KTTYPE_STRING},
                                         {"sourceid", KTTYPE_STRING},
                                         {"type", KTTYPE_STRING},
                                         {"state", KTTYPE_STRING},
                                         {"taskclass", KTTYPE_STRING},
                                         {"flags", KTTYPE_STRING},
                                         {"currentfileprogress", KTTYPE_STRING},
                                         {"progressstate", KTTYPE_STRING},
                                         {"srcuris", KTTYPE_IID_IKTITER},
                                         {"desturi", KTTYPE_STRING},
                                         {"timestamp", KTTYPE_STRING},
                                         {nullptr, 0}};
    return kFields;
}

int XJClientTask::getRPCObjectField(int index, unsigned* kttype, void** value) {
    if (index != kSrcURIs || kttype == nullptr || value == nullptr) return ZR_EINVAL;
    KTRef<XJClientTaskReference> source;
    // Holds its own reference to the source while the iterator is built.
    if (getTaskSource(source.put()) != 0) return ZR_ENOENT;
    return source->newURIIterator("srcuris", kttype, value);
}

int XJClientTask::getRPCFieldText(int index, char* buffer, int size) {
    // Types start at 1, so slot 0 is a gap and gives "unknown".
    static const char* const kTypes[] = {nullptr, "import", "export", "autoimport"};
    // Indexed by the state's number; the null stands at the unused value 3.
    static const char* const kStates[] = {"pending",   "preparing", "running", nullptr,
                                          "canceling", "canceled",  "finished"};
    static const char* const kClasses[] = {"user", "music", "photo", "movie"};
    static const char* const kProgress[] = {"parsing", "sending_original", "transcoding",
                                            "sending_transcode"};
    // Read once per call, so one answer is consistent in itself. Each field is a separate call,
    // though, so a task that moves on meanwhile can give fields of one record from different
    // states.
    const int state = getTaskState();
    // False is written as an empty text, not as "0".
    auto flag = [&](bool on) { return KTStr__copyOut(buffer, size, on ? "1" : "", -1); };
    XJClientTaskProgress progress;
    switch (index) {
        case kTaskID:
            return KTStr__copyOut(buffer, size, id_, -1);
        case kFinished:
            // The three flags overlap: a canceled task sets both "finished" and "cancelled", a
            // canceling one both "running" and "cancelled", and a pending one none of them.
            return flag(state == XJTASK_CANCELED || state == XJTASK_FINISHED);
        case kRunning:
            return flag(state == XJTASK_PREPARING || state == XJTASK_RUNNING ||
                        state == XJTASK_CANCELING);
        case kCancelled:
            return flag(state == XJTASK_CANCELING || state == XJTASK_CANCELED);
        case kTotFiles:
            return KTStr__formatInt(buffer, size, getTotalFiles());
        case kCurrFileIdx:
            return KTStr__formatInt(buffer, size, getCurrentFileIndex());
        case kCurrentFile:
            getTaskProgress(&progress);
            // `progress` keeps the URI alive while it is printed. Between files, when there is no
            // current source, the text is empty.
            return answerText(buffer, size, XJClientTask__uriText(progress.currentSource.get()));
        case kErrors:
            return KTStr__formatInt(buffer, size, getErrorCount());
        case kErrorMask:
            return KTStr__formatUInt(buffer, size, getErrorMask());
        case kSkipped:
            return KTStr__formatInt(buffer, size, getSkipCount());
        case kSourceID: {
            KTRef<XJClientTaskReference> source;
            // A missing source is reported as an absent field, whereas a missing destination below
            // gives an empty text.
            if (getTaskSource(source.put()) != 0) return ZR_ENOENT;
            return KTStr__copyOut(buffer, size, source->getReferenceID(), -1);
        }
        case kType:
            return KTStr__copyOut(buffer, size, nameOf(kTypes, 4, type_), -1);
        case kState:
            return KTStr__copyOut(buffer, size, nameOf(kStates, 7, state), -1);
        case kTaskClass:
            return KTStr__copyOut(buffer, size, nameOf(kClasses, 4, class_), -1);
        case kFlags:
            return KTStr__formatUInt(buffer, size, getTaskFlags());
        case kCurrentFileProgress:
            getTaskProgress(&progress);
            return KTStr__formatInt(buffer, size, progress.currentProgress);
        case kProgressState:
            getTaskProgress(&progress);
            return KTStr__copyOut(buffer, size, nameOf(kProgress, 4, progress.progressState), -1);
        case kDestURI: {
            KTRef<IKTURI> dest;
            // The result can be ignored: without a destination `dest` stays null, which prints as
            // "".
            getTaskDestination(dest.put());
            return answerText(buffer, size, XJClientTask__uriText(dest.get()));
        }
        case kTimestamp:
            // The same fixed stamp that getTaskProgress puts into its snapshots.
            return KTStr__copyOut(buffer, size, "-1", -1);
        default:
            return ZR_ENOENT;
    }
}
