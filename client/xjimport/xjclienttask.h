// xjclienttask: what every client task shares (import, export, automatic import): identity,
//   state machine, counters, error records under a cap, source reference, destination and
//   progress; and the "task", "reference" and "error" records they are written as.
// Threads: the queue's worker runs a task; any thread may read it. Source, destination,
//   progress and the error list are guarded by the task's mutex; the state and the counters are
//   single words written by the running thread and read without the lock.
// Ownership: objects are born with one reference, their creator's. Getters that hand out an
//   object (source, destination, error source, record list fields) add a reference; texts are
//   borrowed from the object and live as long as it does.
// Errors: -3 (ZR_ENOENT) an absent part (no source, no destination, no progress); -5
//   (ZR_EBADSTATE) a transition the state machine does not have; -16 (ZR_EUNSUPP) a change only
//   a subclass may make (resume, new destination); -25 (ZR_EHANDLED) the same destination
//   again; -6 (ZR_EINVAL) a null argument, a text field asked for as an object, or a file URL
//   on the cloud drive appended to a reference.
// Why the error list has a cap and the counters none: a run over a broken device can fail on
//   every file; the records are for the user to look at, the counts must stay true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ktiter.h"
#include "core/ktobj.h"
#include "core/ktrpcserial.h"
#include "core/kturl.h"
#include "runtime/zrthread.h"

// Interface ids of the client tasks (family 0x00020000).
enum : unsigned {
    XJTASK_IID_IXJCLIENTTASKREFERENCE = 0x30020100u,         // the reference
    XJTASK_IID_IXJCLIENTTASK = 0x30020101u,                  // the task
    XJTASK_IID_IXJCLIENTTASKPRIVATE = 0x30020102u,           // the task's own class
    XJTASK_IID_IXJCLIENTTASKREFERENCEPRIVATE = 0x30020103u,  // the reference's own class
    XJTASK_IID_IXJCLIENTTASKREFERENCEMUTABLE = 0x30020104u,  // appendURI
    XJTASK_IID_IXJCLIENTTASKMUTABLE = 0x30020105u,           // setTaskDestination (auto import)
};

enum xjtask_type_e : int { XJTASK_IMPORT = 1, XJTASK_EXPORT = 2, XJTASK_AUTOIMPORT = 3 };

// 3 is never used.
enum xjtask_state_e : int {
    XJTASK_PENDING = 0,
    XJTASK_PREPARING = 1,
    XJTASK_RUNNING = 2,
    XJTASK_CANCELING = 4,
    XJTASK_CANCELED = 5,
    XJTASK_FINISHED = 6,
};

enum xjtask_class_e : int { XJTASK_USER = 0, XJTASK_MUSIC = 1, XJTASK_PHOTO = 2, XJTASK_MOVIE = 3 };

enum : unsigned {
    XJTASK_FLAG_WHOLEFILES = 0x1,
    XJTASK_FLAG_FOLDERS = 0x4,
    XJTASK_FLAG_AUDIO = 0x10,
    XJTASK_FLAG_IMAGE = 0x20,
    XJTASK_FLAG_VIDEO = 0x40,
    XJTASK_FLAG_SKIPSAME = 0x80,
    XJTASK_FLAG_CONTENTSONLY = 0x100,
};

// Error bits of the error mask and of each error record.
enum : unsigned {
    XJTASK_ERR_OTHER = 0x1,
    XJTASK_ERR_NOSPACE = 0x2,         // -12, or fault 817
    XJTASK_ERR_NOCONNECTION = 0x4,    // -10
    XJTASK_ERR_NOSERVICE = 0x8,       // fault 802
    XJTASK_ERR_NOTAUTHORIZED = 0x10,  // fault 606 or -17, or no valtoken
    XJTASK_ERR_UNREADABLE = 0x20,     // a source's stat or listing failed
};

// Notifications the queue sends (notifyTask).
enum : int {
    XJTASK_NOTIFY_TICK = 3,
    XJTASK_NOTIFY_REMOVED = 4,
    XJTASK_NOTIFY_DELETED = 5,
    XJTASK_NOTIFY_RUNSTART = 6,
    XJTASK_NOTIFY_RUNEND = 7,
};

// Settings filled by the composition root from the process-wide store.
struct XJClientTaskSettings {
    int errorLimit = 100;  // "errorlimit": error records a task holds at most
    // How the cloud drive is told (its marker at a volume's root): references made with these
    // settings refuse local folders on it (KTSettings__fillURL).
    KTURLSettings drive;
};

// The "errorlimit" text with base prefixes ("0x" hexadecimal, leading "0" octal, else decimal);
// `fallback` for a null, empty, malformed or negative text.
int XJClientTaskSettings__parseErrorLimit(const char* text, int fallback);

// A new id: 16 random bytes as 32 lowercase hexadecimal digits into `out` (at least 33 bytes).
// 0, or -1 (ZR_EUNSPEC) when the random source fails.
int XJClientTask__newID(char* out, size_t room);

// A task's source: an id, an optional class and name, and an ordered list of URI objects (file
// URLs and qb:// URIs). Texts are borrowed from the reference and never change while it lives.
class IXJClientTaskReference : public IKTObj {
  public:
    virtual const char* getReferenceID() = 0;
    // Null when the reference has none.
    virtual const char* getReferenceClass() = 0;
    virtual const char* getReferenceName() = 0;
    virtual int getURICount() = 0;
    // The URI with a new reference when the list holds exactly one, else null.
    virtual IKTURI* getReferenceURI() = 0;
    // A new iterator over the URI objects in list order (each handed out with a new reference).
    // 0; -6 (ZR_EINVAL) for a null out.
    virtual int getReferenceURIs(IKTIter** out) = 0;
};

// A reference that takes more URIs (0x30020104).
class IXJClientTaskReferenceMutable : public IXJClientTaskReference {
  public:
    // Appends with a new reference: 0. -6 (ZR_EINVAL) for null, and for a file URL of a folder on
    // the cloud drive (refused with a log line, not appended): importing the drive into the
    // cloud would copy the cloud into itself. qb:// URIs always pass.
    virtual int appendURI(IKTURI* uri) = 0;
};

// One failed source of a run and its error bit.
class IXJClientTaskError : public IKTObj {
  public:
    // With a new reference (null when the failure had no source).
    virtual IKTURI* getErrorSource() = 0;
    virtual unsigned getErrorBit() = 0;
};

// A copy of a task's progress, taken when it was asked for; it never changes.
class IXJClientTaskProgress : public IKTObj {
  public:
    // With a new reference, or null.
    virtual IKTURI* getCurrentSource() = 0;
    virtual IKTURI* getCurrentDestination() = 0;
    virtual int getProgressState() = 0;    // XJTASK_PROGRESS_*
    virtual int getCurrentProgress() = 0;  // percent of the current file
    virtual int getOverallProgress() = 0;  // percent of the run
    virtual int64_t getTimestamp() = 0;    // always -1 in a copy
};

// The reference (IXJClientTaskReferenceMutable). Answers IKTObj, IKTRPCSerializable (record
// "reference") and 0x30020103 with the serialisable face, 0x30020100 and 0x30020104 with the
// reference faces.
class XJClientTaskReference : public KTObjImpl<IKTRPCSerializable, IXJClientTaskReferenceMutable> {
  public:
    // A null id gets a new one; an id is kept to 35 characters. `drive` tells appendURI which
    // folders to refuse.
    static int create(XJClientTaskReference** out, const char* cls, const char* name,
                      const char* id, unsigned saved, const KTURLSettings& drive = {});

    int getifc(unsigned iid, void** out) override;

    const char* getReferenceID() override { return id_.c_str(); }
    const char* getReferenceClass() override { return cls_ ? cls_->c_str() : nullptr; }
    const char* getReferenceName() override { return name_ ? name_->c_str() : nullptr; }
    unsigned getSaved() const { return saved_; }
    void setSaved(unsigned saved) { saved_ = saved; }
    int getURICount() override;
    IKTURI* getReferenceURI() override;
    int getReferenceURIs(IKTIter** out) override;
    // The printed URIs in list order.
    std::vector<std::string> getURITexts() const;
    // The URI texts as a new iterator of string objects named `name` (a record's list field):
    // 0, or -6 (ZR_EINVAL) when *kttype asks for anything but an iterator.
    int newURIIterator(const char* name, unsigned* kttype, void** value);
    int appendURI(IKTURI* uri) override;
    // True when every URI of the list reads back from its text (XJClientTask__uriReadsBack).
    bool urisReadBack() const;

    const char* getRPCTypeName() override { return "reference"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

  private:
    XJClientTaskReference() = default;
    ~XJClientTaskReference() override;

    std::string id_;
    std::optional<std::string> cls_;
    std::optional<std::string> name_;
    unsigned saved_ = 0;
    KTURLSettings drive_;
    zrmutex_s* mutex_ = nullptr;  // guards uris_
    std::vector<KTRef<IKTURI>> uris_;
};

// The error record (IXJClientTaskError). Answers IKTObj and IKTRPCSerializable (record "error").
class XJClientTaskError : public KTObjImpl<IKTRPCSerializable, IXJClientTaskError> {
  public:
    XJClientTaskError(IKTURI* source, unsigned bit)
        : source_(KTRef<IKTURI>::retain(source)), bit_(bit) {}
    int getifc(unsigned iid, void** out) override;
    IKTURI* getErrorSource() override;
    unsigned getErrorBit() override { return bit_; }

    const char* getRPCTypeName() override { return "error"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

  private:
    ~XJClientTaskError() override = default;
    KTRef<IKTURI> source_;
    unsigned bit_;
};

// Progress states.
enum xjtask_progress_e : int {
    XJTASK_PROGRESS_PARSING = 0,
    XJTASK_PROGRESS_SENDING_ORIGINAL = 1,
    XJTASK_PROGRESS_TRANSCODING = 2,
    XJTASK_PROGRESS_SENDING_TRANSCODE = 3,
};

// A progress record; snapshots are copies whose time stamp is always -1.
struct XJClientTaskProgress {
    KTRef<IKTURI> currentSource;
    KTRef<IKTURI> currentDestination;
    int progressState = XJTASK_PROGRESS_SENDING_ORIGINAL;
    int currentProgress = 0;
    int overallProgress = 0;
    int64_t timestamp = -1;
};

// The task base. Concrete tasks supply runTask and drive the state through beginPreparing,
// beginRunning and endRun. Answers IKTObj, 0x30020101, 0x30020102, IKTRPCSerializable (record
// "task"); 0x30020105 only when the subclass says so (mutableFace).
class XJClientTask : public KTObjImpl<IKTRPCSerializable> {
  public:
    int getifc(unsigned iid, void** out) override;

    const char* getTaskID() const { return id_; }
    int getTaskType() const { return type_; }
    int getTaskState() const { return __atomic_load_n(&state_, __ATOMIC_SEQ_CST); }
    int getTaskClass() const { return class_; }
    unsigned getTaskFlags() const { return __atomic_load_n(&flags_, __ATOMIC_SEQ_CST); }
    int getCurrentFileIndex() const { return currentFileIndex_; }
    int getTotalFiles() const { return totalFiles_; }
    int getSkipCount() const { return skipCount_; }
    int getErrorCount() const { return __atomic_load_n(&errorCount_, __ATOMIC_SEQ_CST); }
    unsigned getErrorMask() const { return __atomic_load_n(&errorMask_, __ATOMIC_SEQ_CST); }
    bool isCancelRequested() const { return __atomic_load_n(&cancelFlag_, __ATOMIC_SEQ_CST) != 0; }

    // The error records, each with a new reference, in order.
    std::vector<KTRef<XJClientTaskError>> getTaskErrors();
    // With a new reference into *out (out may be null to test only); -3 (ZR_ENOENT) when none.
    int getTaskSource(XJClientTaskReference** out);
    int getTaskDestination(IKTURI** out);
    // A snapshot copy (out may be null); its time stamp is -1.
    virtual int getTaskProgress(XJClientTaskProgress* out);
    // The same snapshot as a new object (IXJClientTaskProgress, answering IKTObj only) with one
    // reference in *out. 0; -6 (ZR_EINVAL) for a null out.
    int getTaskProgress(IXJClientTaskProgress** out);

    // Pending or finished: canceled at once; preparing or running: canceling (the run ends
    // canceled); canceling or canceled: nothing. 0, or -5 (ZR_EBADSTATE) in any other state.
    int cancelTask();
    // The user's pause. Non-zero: cancelTask's answer. Zero: -16 (ZR_EUNSUPP); only an
    // automatic import resumes. Either way the user's word is kept (isPausedByUser).
    virtual int setTaskPaused(int paused);
    // Whether the user's last word was a pause. Pauses the system makes (the engine leaving full
    // speed, the network lost) cancel through cancelTask and leave it false, so that such a task
    // is saved and reloaded enabled.
    bool isPausedByUser() const { return __atomic_load_n(&userPaused_, __ATOMIC_SEQ_CST) != 0; }
    // The system's pause is over: a task that can resume and that the user did not pause
    // resumes. 0; -16 (ZR_EUNSUPP) from a task that cannot resume (the base).
    virtual int resumeAfterSystemPause();
    // -6 (ZR_EINVAL) null; -25 (ZR_EHANDLED) the current destination (object or text); else -16
    // (ZR_EUNSUPP): the base cannot change destinations.
    virtual int setTaskDestination(IKTURI* uri);
    // Runs the task on the calling thread (the queue's worker) until it ends.
    virtual int runTask(const char* valtoken) = 0;
    // Events from the queue (XJTASK_NOTIFY_*); the base does nothing. 0.
    virtual int notifyTask(int event);

    // Counts an error of `bit` for `source`; a record is kept while fewer than the error limit
    // are held. Any thread.
    void addError(IKTURI* source, unsigned bit);
    // Adds `count` errors and `bit` to the mask without a record (for walks that keep none, or
    // a second bit of one failure with count 0). Any thread.
    void countError(unsigned bit, int count = 1);

    const char* getRPCTypeName() override { return "task"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

  protected:
    // id null: a new id. source and dest may be null; each is held with a new reference.
    XJClientTask(int type, const char* id, int cls, unsigned flags, XJClientTaskReference* source,
                 IKTURI* dest, const XJClientTaskSettings& settings);
    ~XJClientTask() override;

    // State steps for runTask. Pending or finished to preparing: 0, else -5 (ZR_EBADSTATE).
    int beginPreparing();
    // Preparing to running: 0, else -5 (ZR_EBADSTATE) (a cancel came first).
    int beginRunning();
    // Running to finished, canceling to canceled; the final state. Other states stay.
    int endRun();
    // Resets the run's counters and error records (at the start of a run).
    void resetRun();
    // Moves the state from `from` to `to` when it is `from`: true when it moved.
    bool moveState(int from, int to);
    // Whether the task also answers 0x30020105.
    virtual bool mutableFace() const { return false; }
    // For a task that can change destinations: the new one, held with a new reference.
    void replaceDestination(IKTURI* uri);
    // Asks a running walk to stop without a state change: the run then ends as finished.
    void raiseCancelFlag() { __atomic_store_n(&cancelFlag_, 1, __ATOMIC_SEQ_CST); }
    void setPausedByUser(bool paused) {
        __atomic_store_n(&userPaused_, paused ? 1 : 0, __ATOMIC_SEQ_CST);
    }
    // Drops `bits` from the flags (saved with the task from then on).
    void clearTaskFlags(unsigned bits) { __atomic_and_fetch(&flags_, ~bits, __ATOMIC_SEQ_CST); }

    int currentFileIndex_ = 0;
    int totalFiles_ = 0;
    int skipCount_ = 0;
    int64_t bytesDone_ = 0;
    int64_t bytesTotal_ = 0;
    zrmutex_s* mutex_ = nullptr;  // guards source_, dest_, progress_, errors_
    XJClientTaskProgress progress_;

  private:
    char id_[36] = {};
    int type_;
    volatile int state_ = XJTASK_PENDING;
    int class_;
    unsigned flags_;
    volatile int errorCount_ = 0;
    volatile unsigned errorMask_ = 0;
    volatile int cancelFlag_ = 0;
    volatile int userPaused_ = 0;
    int errorLimit_;
    KTRef<XJClientTaskReference> source_;
    KTRef<IKTURI> dest_;
    std::vector<KTRef<XJClientTaskError>> errors_;
};

// The printed text of a URI ("" for null).
std::string XJClientTask__uriText(IKTURI* uri);
// False when the printed text of `uri` reads back as another URI: a qb URI made from ids that hold
// ":" or "/" prints them unescaped, and the parser cuts its parts there. A saved task keeps its
// URIs as text, so such a URI would come back naming another device, service or file. True for
// null and for URIs of other schemes.
bool XJClientTask__uriReadsBack(IKTURI* uri);
