// The task model: state machine, error cap, records, references and destinations.
#include "client/xjimport/xjclienttask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ktqburi.h"

namespace {

// A task whose steps the test drives one by one.
class StepTask : public XJClientTask {
  public:
    // The null task id makes the base class generate one; the other constructor fixes the id so
    // that record texts can be compared exactly.
    explicit StepTask(const XJClientTaskSettings& settings = {})
        : XJClientTask(XJTASK_IMPORT, nullptr, XJTASK_PHOTO, XJTASK_FLAG_FOLDERS, nullptr, nullptr,
                       settings) {}
    StepTask(XJClientTaskReference* source, IKTURI* dest)
        : XJClientTask(XJTASK_EXPORT, "0123456789abcdef0123456789abcdef", XJTASK_USER, 0, source,
                       dest, {}) {}
    int runTask(const char*) override { return 0; }
    // Writes the base class's progress under its mutex, as a running task would have to. The time
    // stamp 1234 differs from -1, so a copy that took it over would be noticed.
    void setProgress(IKTURI* source, int state, int current, int overall) {
        ZRMutexLock lock(mutex_);
        progress_.currentSource = KTRef<IKTURI>::retain(source);
        progress_.progressState = state;
        progress_.currentProgress = current;
        progress_.overallProgress = overall;
        progress_.timestamp = 1234;
    }
    using XJClientTask::beginPreparing;
    using XJClientTask::beginRunning;
    using XJClientTask::endRun;
};

enum Step { kCancel, kPrepare, kRun, kEnd, kResume, kPause };

// Turns each step into a return code so that one table can drive them all. endRun has no result
// and counts as 0; a value outside the enum gives 1.
int apply(StepTask* task, Step step) {
    switch (step) {
        case kCancel:
            return task->cancelTask();
        case kPrepare:
            return task->beginPreparing();
        case kRun:
            return task->beginRunning();
        case kEnd:
            task->endRun();
            return 0;
        case kResume:
            return task->setTaskPaused(0);
        case kPause:
            return task->setTaskPaused(1);
    }
    return 1;
}

// The returned reference owns the new URI, so callers need not release it.
KTRef<IKTURI> qbURI(const char* device, const char* service, const char* file) {
    KTQBURI* uri = nullptr;
    EXPECT_EQ(KTQBURI__newForFile(&uri, device, service, file), 0);
    return KTRef<IKTURI>(uri);
}

// A negative result is shown as its code in angle brackets, such as "<-3>", which keeps a missing
// field apart from an empty one.
std::string fieldText(IKTRPCSerializable* record, int index) {
    char buffer[256] = {};
    const int n = record->getRPCFieldText(index, buffer, sizeof(buffer));
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buffer);
}

}  // namespace

TEST(XJClientTaskTest, StateMachineTable) {
    // The rows fix these rules: canceling a pending or finished task takes effect at once, while a
    // preparing or running one stays CANCELING until endRun makes it CANCELED. A finished task may
    // be prepared again, a canceled one may not. Pausing a pending task cancels it, and resuming
    // is unsupported.
    struct Case {
        std::vector<Step> setup;  // legal steps from a new task
        Step step;
        int rc;
        // The state is checked after refused steps too: a step that answers ZR_EBADSTATE or
        // ZR_EUNSUPP must leave the task where it was.
        int state;
        bool cancelFlag;
    } const cases[] = {
        {{}, kCancel, 0, XJTASK_CANCELED, true},
        {{}, kPrepare, 0, XJTASK_PREPARING, false},
        {{}, kRun, ZR_EBADSTATE, XJTASK_PENDING, false},
        {{kPrepare}, kRun, 0, XJTASK_RUNNING, false},
        {{kPrepare}, kCancel, 0, XJTASK_CANCELING, true},
        {{kPrepare}, kPrepare, ZR_EBADSTATE, XJTASK_PREPARING, false},
        {{kPrepare, kRun}, kEnd, 0, XJTASK_FINISHED, false},
        {{kPrepare, kRun}, kCancel, 0, XJTASK_CANCELING, true},
        {{kPrepare, kRun, kCancel}, kEnd, 0, XJTASK_CANCELED, true},
        {{kPrepare, kCancel}, kRun, ZR_EBADSTATE, XJTASK_CANCELING, true},
        {{kPrepare, kRun, kEnd}, kCancel, 0, XJTASK_CANCELED, true},
        {{kPrepare, kRun, kEnd}, kPrepare, 0, XJTASK_PREPARING, false},
        {{kCancel}, kCancel, 0, XJTASK_CANCELED, true},
        {{kCancel}, kPrepare, ZR_EBADSTATE, XJTASK_CANCELED, true},
        {{kCancel}, kEnd, 0, XJTASK_CANCELED, true},
        {{kPrepare, kCancel}, kCancel, 0, XJTASK_CANCELING, true},
        {{kPrepare, kCancel}, kPrepare, ZR_EBADSTATE, XJTASK_CANCELING, true},
        {{}, kPause, 0, XJTASK_CANCELED, true},
        {{kCancel}, kResume, ZR_EUNSUPP, XJTASK_CANCELED, true},
        {{}, kResume, ZR_EUNSUPP, XJTASK_PENDING, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        KTRef<StepTask> task(new StepTask());
        // A setup step that fails stops the test, since the state the case starts from would not
        // be the one it names.
        for (Step step : c.setup) ASSERT_EQ(apply(task.get(), step), 0) << "case " << i;
        EXPECT_EQ(apply(task.get(), c.step), c.rc) << "case " << i;
        EXPECT_EQ(task->getTaskState(), c.state) << "case " << i;
        EXPECT_EQ(task->isCancelRequested(), c.cancelFlag) << "case " << i;
    }
}

TEST(XJClientTaskTest, NewTaskHasFreshIdAndZeroCounters) {
    KTRef<StepTask> a(new StepTask()), b(new StepTask());
    EXPECT_EQ(strlen(a->getTaskID()), 32u);
    EXPECT_EQ(strspn(a->getTaskID(), "0123456789abcdef"), 32u);
    EXPECT_STRNE(a->getTaskID(), b->getTaskID());
    EXPECT_EQ(a->getTaskState(), XJTASK_PENDING);
    EXPECT_EQ(a->getErrorCount() + a->getTotalFiles() + a->getSkipCount(), 0);
    // With no source or destination, ZR_ENOENT is answered even though the out pointer is null.
    EXPECT_EQ(a->getTaskSource(nullptr), ZR_ENOENT);
    EXPECT_EQ(a->getTaskDestination(nullptr), ZR_ENOENT);
    XJClientTaskProgress progress;
    ASSERT_EQ(a->getTaskProgress(&progress), 0);
    EXPECT_EQ(progress.progressState, XJTASK_PROGRESS_SENDING_ORIGINAL);
    EXPECT_EQ(progress.timestamp, -1);
}

TEST(XJClientTaskTest, ErrorRecordsStopAtTheLimitWhileCountsGoOn) {
    XJClientTaskSettings settings;
    // Five errors are added against a limit of three: the count reaches 5, but only the first
    // three are kept as records.
    settings.errorLimit = 3;
    KTRef<StepTask> task(new StepTask(settings));
    KTRef<IKTURI> uri = qbURI("dev", "svc", "f1");
    const unsigned bits[] = {XJTASK_ERR_OTHER, XJTASK_ERR_NOSPACE, XJTASK_ERR_OTHER,
                             XJTASK_ERR_UNREADABLE, XJTASK_ERR_NOTAUTHORIZED};
    for (unsigned bit : bits) task->addError(uri.get(), bit);
    EXPECT_EQ(task->getErrorCount(), 5);
    // The mask also takes in errors past the limit. The five calls carry four different bits, as
    // XJTASK_ERR_OTHER comes twice, and 0x33 has four bits set; the last two come from errors that
    // left no record.
    EXPECT_EQ(task->getErrorMask(), 0x33u);
    auto errors = task->getTaskErrors();
    ASSERT_EQ(errors.size(), 3u);
    // Index 1 is the second error added, so records keep the order of the calls. Its field 0 is
    // the URI text and field 1 the error bit in decimal.
    EXPECT_EQ(errors[1]->getErrorBit(), XJTASK_ERR_NOSPACE);
    EXPECT_EQ(fieldText(errors[1].get(), 0), "xxjqb://dev:svc:f1");
    EXPECT_EQ(fieldText(errors[1].get(), 1), "2");
}

TEST(XJClientTaskTest, ErrorLimitTextUsesBasePrefixes) {
    // The second argument of the parser, 100, is the fallback for null, empty, negative or partly
    // numeric text. "0" is a valid limit and must not fall back, "010" is read as octal 8, and
    // "0x" has no digits after its prefix.
    struct {
        const char* text;
        int limit;
    } const cases[] = {{nullptr, 100}, {"", 100},      {"7", 7},    {"0x10", 16}, {"010", 8},
                       {"0", 0},       {"12abc", 100}, {"-4", 100}, {"0x", 100}};
    for (const auto& c : cases)
        EXPECT_EQ(XJClientTaskSettings__parseErrorLimit(c.text, 100), c.limit)
            << (c.text ? c.text : "(null)");
}

TEST(XJClientTaskTest, TaskRecordOfACanceledTaskInKeyOrder) {
    XJClientTaskReference* ref = nullptr;
    ASSERT_EQ(XJClientTaskReference::create(&ref, "photo", "Trip", "ref1", 0), 0);
    KTRef<XJClientTaskReference> source(ref);
    KTRef<IKTURI> a = qbURI("dev", "svc", "a"), dest = qbURI("dev", "svc", "dst");
    source->appendURI(a.get());
    KTRef<StepTask> task(new StepTask(source.get(), dest.get()));
    // Canceled while still pending, the task goes straight to CANCELED, so the record can be
    // checked without running anything.
    ASSERT_EQ(task->cancelTask(), 0);

    // The order is part of the check: an entry's place here is the field index passed to
    // getRPCFieldText and getRPCObjectField. Adding or moving a field shifts the indexes after it,
    // including the 17 used below.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"taskid", "0123456789abcdef0123456789abcdef"},
        {"finished", "1"},
        {"running", ""},
        {"cancelled", "1"},
        {"totfiles", "0"},
        {"currfileidx", "0"},
        {"currentfile", ""},
        {"errors", "0"},
        {"errormask", "0"},
        {"skipped", "0"},
        {"sourceid", "ref1"},
        {"type", "export"},
        {"state", "canceled"},
        {"taskclass", "user"},
        {"flags", "0"},
        {"currentfileprogress", "0"},
        {"progressstate", "sending_original"},
        {"srcuris", ""},
        {"desturi", "xxjqb://dev:svc:dst"},
        {"timestamp", "-1"},
    };
    const KTRPCField* fields = task->getRPCFields(nullptr);
    EXPECT_STREQ(task->getRPCTypeName(), "task");
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NE(fields[i].name, nullptr);
        EXPECT_EQ(fields[i].name, expected[i].first);
        // Only string fields have their text compared. For a field of another type the table
        // checks just the name and place.
        if (fields[i].kttype == KTTYPE_STRING) {
            EXPECT_EQ(fieldText(task.get(), static_cast<int>(i)), expected[i].second)
                << expected[i].first;
        }
    }
    // A null name ends the field array, so a field added at the end without a row here fails the
    // test.
    EXPECT_EQ(fields[expected.size()].name, nullptr);

    // The list field is an iterator over the URI texts; a text field is no object.
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    // Index 17 is "srcuris" in the table above. The caller owns the returned iterator, which the
    // next line takes over.
    ASSERT_EQ(task->getRPCObjectField(17, &tag, &value), 0);
    KTRef<IKTIter> uris(static_cast<IKTIter*>(value));
    KTRef<IKTNamedArgument> named;
    // The iterator also carries its field's name, reached through the named-argument interface.
    ASSERT_EQ(uris->getifc(KTTYPE_IID_IKTNAMEDARGUMENT, reinterpret_cast<void**>(named.put())), 0);
    EXPECT_STREQ(named->getName(), "srcuris");
    // The tag goes in as the wanted type and may come back changed, so it is set again before each
    // call.
    tag = KTTYPE_IID_IKTSTR;
    void* item = nullptr;
    ASSERT_EQ(uris->getNext(&tag, &item), 0);
    KTRef<IKTStr> first(static_cast<IKTStr*>(item));
    EXPECT_STREQ(first->getString(), "xxjqb://dev:svc:a");
    tag = KTTYPE_ANY;
    // The source holds one URI, so the second call must report the end with ZR_ERANGE.
    EXPECT_EQ(uris->getNext(&tag, &item), ZR_ERANGE);
    tag = KTTYPE_ANY;
    EXPECT_EQ(task->getRPCObjectField(0, &tag, &value), ZR_EINVAL);
}

TEST(XJClientTaskTest, ReferenceRecordAndSingleURI) {
    XJClientTaskReference* made = nullptr;
    // A null id makes create generate one of 32 characters, while a null class or name stays
    // missing.
    ASSERT_EQ(XJClientTaskReference::create(&made, nullptr, nullptr, nullptr, 1), 0);
    KTRef<XJClientTaskReference> ref(made);
    EXPECT_EQ(strlen(ref->getReferenceID()), 32u);
    EXPECT_EQ(fieldText(ref.get(), 1), "<-3>");  // no class
    EXPECT_EQ(fieldText(ref.get(), 2), "<-3>");  // no name
    // The single URI is given only when the reference holds exactly one: null with none, the URI
    // with one, and null again with two.
    EXPECT_EQ(ref->getReferenceURI(), nullptr);
    KTRef<IKTURI> a = qbURI("d", "s", "a"), b = qbURI("d", "s", "b");
    ASSERT_EQ(ref->appendURI(a.get()), 0);
    KTRef<IKTURI> only(ref->getReferenceURI());
    // The same object comes back, not a copy made from its text.
    EXPECT_EQ(only.get(), a.get());
    ASSERT_EQ(ref->appendURI(b.get()), 0);
    EXPECT_EQ(ref->getReferenceURI(), nullptr);
    EXPECT_EQ(ref->getURICount(), 2);
    EXPECT_EQ(ref->appendURI(nullptr), ZR_EINVAL);

    XJClientTaskReference* longId = nullptr;
    // The id given has 40 characters and only 35 are kept, so two long ids that differ only after
    // that point would become equal.
    ASSERT_EQ(XJClientTaskReference::create(&longId, nullptr, nullptr,
                                            "0123456789012345678901234567890123456789", 0),
              0);
    KTRef<XJClientTaskReference> held(longId);
    EXPECT_EQ(strlen(held->getReferenceID()), 35u);
}

// Each face the reference hands out works as its interface; error records and progress copies
// are read through theirs.
TEST(XJClientTaskTest, ReferenceErrorAndProgressFaces) {
    XJClientTaskReference* made = nullptr;
    ASSERT_EQ(XJClientTaskReference::create(&made, "photo", "Trip", "ref1", 0), 0);
    KTRef<XJClientTaskReference> ref(made);
    KTRef<IKTURI> a = qbURI("d", "s", "a"), b = qbURI("d", "s", "b");
    KTRef<IXJClientTaskReferenceMutable> growing;
    // URIs are added through the mutable interface and read back through the read-only one below,
    // which shows that both act on the same object.
    ASSERT_EQ(growing.query(ref.get(), XJTASK_IID_IXJCLIENTTASKREFERENCEMUTABLE), 0);
    ASSERT_EQ(growing->appendURI(a.get()), 0);
    ASSERT_EQ(growing->appendURI(b.get()), 0);

    KTRef<IXJClientTaskReference> face;
    ASSERT_EQ(face.query(ref.get(), XJTASK_IID_IXJCLIENTTASKREFERENCE), 0);
    EXPECT_STREQ(face->getReferenceID(), "ref1");
    EXPECT_STREQ(face->getReferenceClass(), "photo");
    EXPECT_STREQ(face->getReferenceName(), "Trip");
    EXPECT_EQ(face->getURICount(), 2);
    EXPECT_EQ(face->getReferenceURI(), nullptr);
    KTRef<IKTIter> uris;
    ASSERT_EQ(face->getReferenceURIs(uris.put()), 0);
    std::vector<std::string> texts;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTURI;
        void* item = nullptr;
        // Any nonzero result ends the loop; the comparison of the collected texts afterwards
        // catches an end that came too early.
        if (uris->getNext(&tag, &item) != 0) break;
        KTRef<IKTURI> uri(static_cast<IKTURI*>(item));
        texts.push_back(XJClientTask__uriText(uri.get()));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"xxjqb://d:s:a", "xxjqb://d:s:b"}));
    EXPECT_EQ(face->getReferenceURIs(nullptr), ZR_EINVAL);
    KTRef<IKTRPCSerializable> record;
    // The private interface id is asked for, but the answer is used as an IKTRPCSerializable, so
    // getifc must return the pointer of that base.
    ASSERT_EQ(record.query(ref.get(), XJTASK_IID_IXJCLIENTTASKREFERENCEPRIVATE), 0);
    EXPECT_STREQ(record->getRPCTypeName(), "reference");
    // A null out pointer only asks whether the interface is there. A reference is not a task, so
    // the answer is ZR_ENOENT.
    EXPECT_EQ(ref->getifc(XJTASK_IID_IXJCLIENTTASK, nullptr), ZR_ENOENT);

    KTRef<StepTask> task(new StepTask);
    task->addError(a.get(), XJTASK_ERR_NOSPACE);
    auto errors = task->getTaskErrors();
    ASSERT_EQ(errors.size(), 1u);
    // This plain pointer is valid only while the errors vector holds its reference.
    IXJClientTaskError* error = errors[0].get();
    KTRef<IKTURI> failed(error->getErrorSource());
    EXPECT_EQ(failed.get(), a.get());
    EXPECT_EQ(error->getErrorBit(), XJTASK_ERR_NOSPACE);

    // A copy keeps what the task showed when it was taken; its time stamp is always -1.
    task->setProgress(b.get(), XJTASK_PROGRESS_TRANSCODING, 40, 7);
    KTRef<IXJClientTaskProgress> copy;
    ASSERT_EQ(task->getTaskProgress(copy.put()), 0);
    // Changes every value after the copy was taken. The copy must still show b, 40 and 7, not a,
    // 90 and 80.
    task->setProgress(a.get(), XJTASK_PROGRESS_SENDING_TRANSCODE, 90, 80);
    KTRef<IKTURI> current(copy->getCurrentSource());
    EXPECT_EQ(current.get(), b.get());
    EXPECT_EQ(copy->getCurrentDestination(), nullptr);
    EXPECT_EQ(copy->getProgressState(), XJTASK_PROGRESS_TRANSCODING);
    EXPECT_EQ(copy->getCurrentProgress(), 40);
    EXPECT_EQ(copy->getOverallProgress(), 7);
    EXPECT_EQ(copy->getTimestamp(), -1);
    EXPECT_EQ(copy->getifc(KTTYPE_IID_IKTOBJ, nullptr), 0);
    EXPECT_EQ(copy->getifc(KTTYPE_IID_IKTRPCSERIALIZABLE, nullptr), ZR_ENOENT);
    // The cast picks the overload that hands out an object; the other one fills an
    // XJClientTaskProgress structure.
    EXPECT_EQ(task->getTaskProgress(static_cast<IXJClientTaskProgress**>(nullptr)), ZR_EINVAL);
}

TEST(XJClientTaskTest, BaseTaskCannotChangeItsDestination) {
    KTRef<IKTURI> dest = qbURI("dev", "svc", "dst");
    // A separate object with the same text as dest, so the next checks tell comparison by text
    // from comparison by pointer.
    KTRef<IKTURI> sameText = qbURI("dev", "svc", "dst");
    KTRef<IKTURI> other = qbURI("dev", "svc", "other");
    KTRef<StepTask> task(new StepTask(nullptr, dest.get()));
    EXPECT_EQ(task->setTaskDestination(nullptr), ZR_EINVAL);
    // ZR_EHANDLED means that the destination is already the one asked for; a different one gets
    // ZR_EUNSUPP, and null is refused with ZR_EINVAL.
    EXPECT_EQ(task->setTaskDestination(dest.get()), ZR_EHANDLED);
    EXPECT_EQ(task->setTaskDestination(sameText.get()), ZR_EHANDLED);
    EXPECT_EQ(task->setTaskDestination(other.get()), ZR_EUNSUPP);
    // The base task does not offer the mutable interface, so a caller can find out beforehand that
    // the destination is fixed.
    EXPECT_EQ(task->getifc(XJTASK_IID_IXJCLIENTTASKMUTABLE, nullptr), ZR_ENOENT);
    EXPECT_EQ(task->getifc(XJTASK_IID_IXJCLIENTTASK, nullptr), 0);
}

// Saved tasks keep their URIs as text: a URI that reads back as another is caught before it is
// saved, and one parsed from text always reads back.
TEST(XJClientTaskTest, URIsThatReadBackFromTheirText) {
    const struct {
        const char *device, *service, *file;
        bool readsBack;
    } cases[] = {
        {"dev", "svc", "0", true},
        {"dev", "svc", "it's \"quoted\"\nline two", true},
        {"appareil-ü", "サービス", "dossier été", true},
        {"dev", "svc", "", true},
        {"dev", "svc", nullptr, true},
        {"dev:ice", "svc", "0", false},
        {"dev", "s:vc", "0", false},
        {"dev", "svc", "folder/file", false},
        {"dev", "svc", "fo:lder", false},
        {"dev", "svc/x", "0", true},  // only the last part ends at a "/"
    };
    for (const auto& c : cases) {
        KTRef<IKTURI> uri = qbURI(c.device, c.service, c.file);
        EXPECT_EQ(XJClientTask__uriReadsBack(uri.get()), c.readsBack)
            << c.device << " " << c.service << " " << (c.file ? c.file : "(null)");
        KTQBURI* parsed = nullptr;
        // Parsing must succeed even for the rows that do not read back. The result may be a
        // different URI from the one built, but its own text must then be stable.
        ASSERT_EQ(KTQBURI__newFromString(&parsed, XJClientTask__uriText(uri.get()).c_str()), 0);
        KTRef<IKTURI> back(parsed);
        EXPECT_TRUE(XJClientTask__uriReadsBack(back.get())) << XJClientTask__uriText(uri.get());

        XJClientTaskReference* made = nullptr;
        ASSERT_EQ(XJClientTaskReference::create(&made, nullptr, nullptr, nullptr, 1), 0);
        KTRef<XJClientTaskReference> ref(made);
        // A URI that reads back goes in first, so urisReadBack has to look past the first entry to
        // find the bad one.
        KTRef<IKTURI> plain = qbURI("dev", "svc", "0");
        ASSERT_EQ(ref->appendURI(plain.get()), 0);
        ASSERT_EQ(ref->appendURI(uri.get()), 0);
        EXPECT_EQ(ref->urisReadBack(), c.readsBack);
    }
    // No URI counts as reading back, so an absent one does not stand in the way of saving.
    EXPECT_TRUE(XJClientTask__uriReadsBack(nullptr));
    KTURL* path = nullptr;
    // The path has a colon and slashes, which would fail under the rules for qb URIs; those rules
    // must not be applied to other kinds.
    ASSERT_EQ(KTURL__newFromPath(&path, "/tmp/a:b/c"), 0);
    KTRef<KTURL> local(path);
    EXPECT_TRUE(XJClientTask__uriReadsBack(local.get())) << "not a qb URI";
}
