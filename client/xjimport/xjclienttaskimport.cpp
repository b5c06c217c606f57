// The import task: the two walks over local folders and exported services, folder creation,
// the copies, and the error rules.
#include "client/xjimport/xjclienttaskimport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjbriefahead.h"
#include "client/xjimport/xjftw.h"
#include "core/ktfault.h"
#include "core/ktrpcgeneric.h"
#include "core/ktsystemactivitymonitor.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktfilecopytracker.h"
#include "vfs/ktvfsdownloadifc.h"

namespace {

const char kTag[] = "IMPORT";
constexpr unsigned kMediaBits = XJTASK_FLAG_AUDIO | XJTASK_FLAG_IMAGE | XJTASK_FLAG_VIDEO;
constexpr int kLocalDepthLimit = 63;
// Listings a brief walk may hold ahead of its visits (0: it lists each folder where it enters it).
size_t gListingsAhead = XJBriefAhead::Limits{}.listings;

const char* orEmpty(const char* text) {
    return text ? text : "";
}

bool hiddenFromImport(const char* name) {
    return strncmp(name, "..", 2) == 0 || strncmp(name, ".xj", 3) == 0;
}

void reportActivity() {
    static IKTSystemActivity* activity = [] {
        IKTSystemActivity* a = nullptr;
        KTGenericSystemActivity__new("XJClientImportTask", &a);
        return a;
    }();
    if (activity) KTSystemActivityMonitor__notifyDiskIO(activity);
}

unsigned narrowMedia(unsigned flags, XJClientTaskReference* source) {
    if ((flags & kMediaBits) != kMediaBits || !source || !source->getReferenceClass()) return flags;
    const std::string cls = source->getReferenceClass();
    const unsigned keep = cls == "music"   ? XJTASK_FLAG_AUDIO
                          : cls == "photo" ? XJTASK_FLAG_IMAGE | XJTASK_FLAG_VIDEO
                          : cls == "movie" ? XJTASK_FLAG_VIDEO
                                           : kMediaBits;
    return (flags & ~kMediaBits) | keep;
}

int64_t parseNumber(const char* text, int64_t fallback) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long n = strtoll(text, &end, 0);
    return end && *end == '\0' ? n : fallback;
}

KTRef<IKTURI> fileURL(const char* path) {
    KTRef<KTURL> url;
    if (KTURL__newFromPath(url.put(), path) != 0) return {};
    return KTRef<IKTURI>(url.release());
}

// Children of an exported folder, each with a new reference; an empty list when it cannot be
// listed.
std::vector<KTRef<IKTMetadataFile>> childrenOf(IKTMetadataFile* folder) {
    std::vector<KTRef<IKTMetadataFile>> out;
    KTRef<IKTIter> it;
    if (folder->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1) < 0 || !it) return out;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        if (it->getNext(&tag, &value) < 0) break;
        if (value) out.emplace_back(static_cast<IKTMetadataFile*>(value));
    }
    return out;
}

// One entry of a walk over an exported service's folder, as the tree walks hand them out.
struct ExportedEntry {
    IKTMetadataFile* file;
    const std::string& path;  // "/" and the names from the start
    int level;
    int kind;  // ZRFTW_F or ZRFTW_D
    bool pre;  // a folder before its contents
};

// Walks the tree below `start` (level 0, named `startName`) without a depth limit, folders before
// their contents, and with `post` after them as well. `fn` answers ZRFTW_*; `listed` sees a
// folder's children once they are listed, before the first is visited. An explicit stack, so that a
// deep tree costs memory, not the worker's stack. 1 when stopped, else 0.
int walkExported(IKTMetadataFile* start, const std::string& startName, bool post,
                 const std::function<int(const ExportedEntry&)>& fn,
                 const std::function<void(const std::vector<KTRef<IKTMetadataFile>>&)>& listed) {
    struct Frame {
        KTRef<IKTMetadataFile> folder;
        std::string path;
        std::vector<KTRef<IKTMetadataFile>> children;
        size_t next = 0;
    };
    auto visit = [&](IKTMetadataFile* file, const std::string& path, int level,
                     std::vector<Frame>* stack) {
        const bool folder = file->getFileType() == KTVFS_TYPE_DIRECTORY;
        int answer = fn({file, path, level, folder ? int(ZRFTW_D) : int(ZRFTW_F), folder});
        if (answer == ZRFTW_STOP) return answer;
        if (folder && answer == ZRFTW_CONTINUE) {
            stack->push_back({KTRef<IKTMetadataFile>::retain(file), path, childrenOf(file)});
            listed(stack->back().children);
        }
        return answer;
    };
    std::vector<Frame> stack;
    // One buffer for the paths of every entry: only a folder's path is kept, in its frame.
    std::string path = "/" + startName;
    if (visit(start, path, 0, &stack) == ZRFTW_STOP) return 1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            KTRef<IKTMetadataFile> child = top.children[top.next++];
            const int level = int(stack.size());
            path.assign(top.path).append("/").append(orEmpty(child->getName()));
            const int answer = visit(child.get(), path, level, &stack);
            if (answer == ZRFTW_STOP) return 1;
            if (answer == ZRFTW_SKIP_SIBLINGS) stack[size_t(level - 1)].next = SIZE_MAX / 2;
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        if (post &&
            fn({done.folder.get(), done.path, int(stack.size()), ZRFTW_D, false}) == ZRFTW_STOP)
            return 1;
    }
    return 0;
}

// Reports the bytes of the file being copied to the task and asks it whether to cancel.
class MyFileCopyTracker : public KTObjImpl<IKTFileCopyTracker, IKTVFSOpCanceller> {
  public:
    MyFileCopyTracker(const char* taskId, std::atomic<int64_t>* done, std::function<bool()> cancel)
        : taskId_(taskId), done_(done), cancel_(std::move(cancel)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTFILECOPYTRACKER)
            return KTObj__answer(static_cast<IKTFileCopyTracker*>(this), out);
        if (iid == KTTYPE_IID_IKTVFSOPCANCELLER)
            return KTObj__answer(static_cast<IKTVFSOpCanceller*>(this), out);
        return ZR_EUNSUPP;
    }
    void setProgressStatus(const char*, int64_t done, int64_t) override {
        reportActivity();
        if (done < 0) return;
        done_->store(done);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "--- Task[%s] -- Progress Updated: [%d] %lld/? (?%%)\n",
                     taskId_, 0, (long long)done);
    }
    int getProgressStatus(const char*, int64_t* done, int64_t* total) override {
        if (done) *done = done_->load();
        if (total) *total = -1;
        return 0;
    }
    int getCurrentName(char* buf, int len) override {
        if (buf && len > 0) *buf = '\0';
        return 0;
    }
    int setCurrentName(const char*) override { return 0; }
    int isDone() override { return finished_; }
    int setDone(int done) override {
        finished_ = done;
        return 0;
    }
    int getFileCount() override { return 0; }
    void addFileCount(int) override {}
    int getFileIndex() override { return 0; }
    void addFileIndex(int) override {}
    int64_t getTotalSize() override { return 0; }
    void addTotalSize(int64_t) override {}
    int64_t getCopiedSize() override { return done_->load(); }
    void addCopiedSize(int64_t) override {}
    int getError() override { return error_; }
    void setError(int error) override { error_ = error; }
    int isCancelled() override { return cancel_() ? 1 : 0; }
    int setCancelled(int) override { return 0; }

  private:
    ~MyFileCopyTracker() override = default;
    const char* taskId_;
    std::atomic<int64_t>* done_;
    std::function<bool()> cancel_;
    int finished_ = 0;
    int error_ = 0;
};

}  // namespace

std::string XJClientImportTask__rootFolderName(const char* path) {
    const char* p = orEmpty(path);
    const bool drive = isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                       (p[2] == '\0' || ((p[2] == '/' || p[2] == '\\') && p[3] == '\0'));
    if (!drive) return "ROOT";
    char name[8];
    snprintf(name, sizeof name, "%c_ROOT", p[0]);
    return name;
}

XJImportSettings XJImportSettings__fromTexts(const char* maxErrors, const char* minFileSize,
                                             const char* minFreeSpace) {
    XJImportSettings s;
    s.maxOutOfSpaceErrors = int(parseNumber(maxErrors, s.maxOutOfSpaceErrors));
    s.minOutOfSpaceFileSizeToRetry = parseNumber(minFileSize, s.minOutOfSpaceFileSizeToRetry);
    s.minOutOfSpaceFreeSpaceToRetry =
        int32_t(parseNumber(minFreeSpace, s.minOutOfSpaceFreeSpaceToRetry));
    return s;
}

std::string XJClientImportTask__makeFileKey(const char* path) {
    unsigned char digest[20];
    char key[40] = "";
    if (zrcrypto__sha1(path, strlen(orEmpty(path)), digest, sizeof digest) == 20)
        zrbase64__encode(digest, sizeof digest, key, sizeof key, ZRBASE64_NOPAD);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "DB file ID generated: '%s' <-- '%s'\n", key, orEmpty(path));
    return key;
}

int XJClientImportTask::create(XJClientImportTask** out, const char* id, int cls, unsigned flags,
                               XJClientTaskReference* source, IKTURI* dest,
                               const XJClientTaskSettings& taskSettings,
                               const XJImportSettings& settings, IXJImportServices* services,
                               IXJImportVFSOpener* opener) {
    if (!out || !services || !opener) return ZR_EINVAL;
    *out = new XJClientImportTask(XJTASK_IMPORT, id, cls, flags, source, dest, taskSettings,
                                  settings, services, opener);
    return 0;
}

XJClientImportTask::XJClientImportTask(int type, const char* id, int cls, unsigned flags,
                                       XJClientTaskReference* source, IKTURI* dest,
                                       const XJClientTaskSettings& taskSettings,
                                       const XJImportSettings& settings,
                                       IXJImportServices* services, IXJImportVFSOpener* opener)
    : XJClientTask(type, id, cls, narrowMedia(flags, source), source, dest, taskSettings),
      settings_(settings),
      services_(services),
      opener_(opener) {}

int XJClientImportTask::getTaskProgress(XJClientTaskProgress* out) {
    const int64_t size = currentSize_.load(), done = currentDone_.load();
    const int total = getTotalFiles();
    const double current = size > 0 ? double(done) * 100 / double(size) : 0;
    const double whole = double(total) * 1024 + double(bytesTotal_);
    const double overall =
        total < 1 || whole <= 0
            ? 0
            : (double(getCurrentFileIndex() + 1) * 1024 + double(bytesDone_) + double(done)) * 100 /
                  whole;
    const int state = progressState_.load();
    zrlog__print(kTag, ZRLOG_DEBUG,
                 "--- Task[%s] -- Progress Retrieved: [%d] %lld/%lld (%.2f%%/%.2f%%)\n",
                 getTaskID(), state, static_cast<long long>(done), static_cast<long long>(size),
                 current, overall);
    ZRMutexLock lock(mutex_);
    progress_.currentProgress = int(current);
    progress_.overallProgress = int(overall);
    progress_.progressState = state;
    if (out) {
        *out = progress_;
        out->timestamp = -1;
    }
    return 0;
}

int XJClientImportTask::filterFile(int phase, const char*, const char* mime, int64_t, int64_t) {
    if (phase != 1) return 1;
    const unsigned media = getTaskFlags() & kMediaBits;
    if (!media || !mime) return 1;
    return (strncmp(mime, "audio", 5) == 0 && (media & XJTASK_FLAG_AUDIO)) ||
                   (strncmp(mime, "image", 5) == 0 && (media & XJTASK_FLAG_IMAGE)) ||
                   (strncmp(mime, "video", 5) == 0 && (media & XJTASK_FLAG_VIDEO))
               ? 1
               : 0;
}

void XJClientImportTask::lookAhead(const std::string_view*, size_t) {}

std::string XJClientImportTask::parentOf(int level) const {
    const std::string dest = destQB_ ? orEmpty(destQB_->getFileID()) : "";
    if (level == 0 || (level == 1 && (getTaskFlags() & XJTASK_FLAG_CONTENTSONLY))) return dest;
    if (size_t(level) < folderIds_.size() && !folderIds_[size_t(level)].empty())
        return folderIds_[size_t(level)];
    return dest;
}

std::string XJClientImportTask::folderIdAt(int level) const {
    return level >= 0 && size_t(level) < folderIds_.size() ? folderIds_[size_t(level)] : "";
}

void XJClientImportTask::setFolderId(int level, const std::string& id) {
    if (level < 0) return;
    if (folderIds_.size() <= size_t(level)) folderIds_.resize(size_t(level) + 1);
    folderIds_[size_t(level)] = id;
}

// The import's own folders are made without a look at the key (the automatic import keeps a map
// of them).
int XJClientImportTask::createFolder(int level, const char*, const char* name, int64_t ctime) {
    zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- [%d/%d] Creating Folder @ %d: '%s'\n",
                 getTaskID(), getCurrentFileIndex() + 1, getTotalFiles(), level, orEmpty(name));
    if (!destQB_) return ZR_ENOENT;
    const char* device = destQB_->getDeviceID();
    const char* service = destQB_->getServiceID();
    const std::string api = services_->getAPIURL(device, service);
    if (api.empty()) return ZR_EACCES;
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(api.c_str(), 0, nullptr, nullptr, 0));
    std::string parent = parentOf(level);
    if (parent.empty()) parent = "0";
    const std::string created = ctime > 0 ? std::to_string(ctime) : "";
    int rc = KTRPCGeneric__call(rpc.get(), "createFile", "valtoken", valtoken_.c_str(), "deviceid",
                                orEmpty(device), "serviceid", orEmpty(service), "parentid",
                                parent.c_str(), "filename", orEmpty(name), "type", "1",
                                ctime > 0 ? "ctime" : nullptr, created.c_str(), nullptr);
    bool created808 = false;
    if (rc != 0 && rpc->getErrorCode() == KTFAULT_FILE_EXISTS) {
        zrlog__print(kTag, ZRLOG_WARNING, "File Exists, looking up: '%s'\n", orEmpty(name));
        created808 = true;
        rc = KTRPCGeneric__call(rpc.get(), "getFile", "valtoken", valtoken_.c_str(), "deviceid",
                                orEmpty(device), "serviceid", orEmpty(service), "parentid",
                                parent.c_str(), "filename", orEmpty(name), nullptr);
    }
    if (rc != 0) {
        const int fault = rpc->getErrorCode();
        if (fault < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, zrstrerror(rc));
            return rc;
        }
        if (!created808)
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to create file via RPC: '%s'\n", orEmpty(name));
        KTRef<IKTMap> result(rpc->getResultMap());
        const char* text = result ? result->getString("errorDescription") : nullptr;
        zrlog__print(kTag, ZRLOG_ERROR, "   RPC Error Code: %d '%s'\n", fault, orEmpty(text));
        return -fault;
    }
    KTRef<IKTMap> file(rpc->getArgmentMap("file"));
    const char* id = file ? file->getString("fileid") : nullptr;
    if (!id || !*id) return ZR_ENOENT;
    if (!KTVFSRPC__isSafeId(id)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refused the id of folder '%s': not one part of a path\n",
                     orEmpty(name));
        return ZR_EINVAL;
    }
    setFolderId(level + 1, id);
    return 0;
}

bool XJClientImportTask::takeValtoken(const char* given) {
    destQB_.reset();
    valtoken_ = orEmpty(given);
    KTRef<IKTURI> dest;
    if (getTaskDestination(dest.put()) == 0 && dest) {
        KTRef<IKTQBURI> qb;
        if (qb.query(dest.get(), KTTYPE_IID_IKTQBURI) == 0) destQB_ = qb;
    }
    if (valtoken_.empty()) valtoken_ = services_->getValtoken();
    return !valtoken_.empty();
}

void XJClientImportTask::beginFile(int64_t size, IKTURI* source) {
    currentSize_ = size;
    currentDone_ = 0;
    progressState_ = XJTASK_PROGRESS_PARSING;
    ZRMutexLock lock(mutex_);
    progress_.currentSource = KTRef<IKTURI>::retain(source);
}

void XJClientImportTask::endFile() {
    currentSize_ = 0;
    currentDone_ = 0;
    progressState_ = XJTASK_PROGRESS_PARSING;
    ZRMutexLock lock(mutex_);
    progress_.currentSource.reset();
}

bool XJClientImportTask::failFile(int rc, bool local, int64_t size, IKTURI* record) {
    unsigned bit = XJTASK_ERR_OTHER;
    bool stop = false;
    switch (rc) {
        case ZR_ENOSPC: {
            bit = XJTASK_ERR_NOSPACE;
            ++outOfSpace_;
            const int64_t space =
                destQB_ ? services_->getSpace(destQB_->getDeviceID(), destQB_->getServiceID()) : -1;
            stop = outOfSpace_ >= settings_.maxOutOfSpaceErrors ||
                   size < settings_.minOutOfSpaceFileSizeToRetry ||
                   space < int64_t(settings_.minOutOfSpaceFreeSpaceToRetry);
            break;
        }
        case XJIMPORT_FAULT_NOSPACE:
            bit = XJTASK_ERR_NOSPACE, stop = true;
            break;
        case XJIMPORT_FAULT_NOSERVICE:
            bit = XJTASK_ERR_NOSERVICE, stop = true;
            break;
        case XJIMPORT_FAULT_NOTAUTHORIZED:
            // A device refusing the credential for one file of an exported service may still
            // take the next; for local files the refusal is the run's.
            bit = local ? XJTASK_ERR_NOTAUTHORIZED : XJTASK_ERR_OTHER, stop = local;
            break;
        case ZR_EACCES:
            bit = local ? XJTASK_ERR_OTHER : XJTASK_ERR_NOTAUTHORIZED, stop = !local;
            break;
        case ZR_ENOCONN:
            bit = XJTASK_ERR_NOCONNECTION;
            break;
        case ZR_EIO:
            stop = true;
            break;
        default:
            break;
    }
    if (local)
        addError(record, bit);
    else
        countError(bit);
    return stop;
}

// ---- the walks --------------------------------------------------------------------------------

// One walk of a run: counting (prepare) or copying (perform), over a local folder or a folder
// of an exported service.
struct XJClientImportTask::Walk {
    XJClientImportTask* task;
    bool perform;
    KTRef<IKTQBURI> source;   // an exported service's folder
    KTRef<IKTVFS> sourceVFS;  // its VFS
    KTRef<IKTVFS> destVFS;    // the destination service's VFS (perform)
    // The names, times and sizes in the destination folder last looked at (flag 0x80).
    std::string listedFolder;
    std::map<std::string, std::pair<int64_t, int64_t>> listed;
    // The name of an exported walk's start folder: a service's top folder is named after the
    // service, so that it becomes a folder of that name at the destination.
    std::string rootName;

    // The rules every entry meets first: a ZRFTW_* answer, or -1 to go on.
    int common(int level, const char* name) {
        reportActivity();
        if (task->isCancelRequested()) return ZRFTW_STOP;
        if (level > 0 && hiddenFromImport(name)) return ZRFTW_SKIP_SUBTREE;
        if (level == 0 && (task->getTaskFlags() & XJTASK_FLAG_CONTENTSONLY)) return ZRFTW_CONTINUE;
        return -1;
    }

    void logEntry(const char* kind, int level, int64_t size, bool pre, const char* path, int nameAt,
                  const char* name) {
        zrlog__print(kTag, ZRLOG_INFO, "WALK: %-3s %2d %7lld %s %-40s %d %s\n", kind, level,
                     (long long)size, pre ? "[PRE]" : "", path, nameAt, name);
    }

    int count(int kind, const char* key, const char* mime, int64_t mtime, int64_t size,
              bool exported) {
        if (kind == ZRFTW_F) {
            if (task->filterFile(1, key, mime, mtime, size)) {
                ++task->totalFiles_;
                task->bytesTotal_ += size;
            } else {
                ++task->skipCount_;
            }
        } else if (task->getTaskFlags() & XJTASK_FLAG_FOLDERS) {
            if (task->filterFile(1, key, mime, mtime, size) && exported) ++task->totalFiles_;
        }
        return ZRFTW_CONTINUE;
    }

    // A folder could not be made: one error (with a record for local folders) and the bit of
    // the faults that end the walk.
    int folderFailed(int rc, IKTURI* record) {
        unsigned bit = 0;
        if (rc == XJIMPORT_FAULT_NOSPACE) bit = XJTASK_ERR_NOSPACE;
        if (rc == XJIMPORT_FAULT_NOSERVICE) bit = XJTASK_ERR_NOSERVICE;
        if (rc == XJIMPORT_FAULT_NOTAUTHORIZED) bit = XJTASK_ERR_NOTAUTHORIZED;
        if (record)
            task->addError(record, XJTASK_ERR_OTHER);
        else
            task->countError(bit ? bit : unsigned(XJTASK_ERR_OTHER));
        if (bit && record) task->countError(bit, 0);
        return bit ? ZRFTW_STOP : ZRFTW_SKIP_SUBTREE;
    }

    std::string safeName(const char* name) {
        std::string shown = name && *name ? name : "ROOT";
        std::vector<char> safe(shown.size() * 4 + 8);
        if (zrpath__sanitizeName(shown.c_str(), safe.data(), safe.size()) < 0) return "_";
        return safe.data();
    }

    // ---- local folders

    int local(const char* path, int type, zrftw_s* st) {
        const char* name = path + st->base;
        const bool pre = (st->flags & ZRFTW_PRE) != 0;
        zrfile_stat_s ms{};
        const bool known = zrfile__statMs(path, &ms) == 0;
        if (perform)
            logEntry(type == ZRFTW_F   ? "f"
                     : type == ZRFTW_D ? "d"
                                       : "?",
                     st->level, ms.size, pre, path, st->base, name);
        if (perform && type != ZRFTW_F && finishSending() == ZRFTW_STOP) return ZRFTW_STOP;
        const int first = common(st->level, name);
        if (first >= 0) return first;
        if ((type != ZRFTW_F && type != ZRFTW_D) || !known) return ZRFTW_CONTINUE;
        if (!perform) {
            const std::string key = XJClientImportTask__makeFileKey(path);
            return count(type, key.c_str(), type == ZRFTW_F ? zrmime__typeForPath(path) : nullptr,
                         ms.mtime, ms.size, false);
        }
        if (type == ZRFTW_F) return importFile(path, ms, st->level);
        return localFolder(path, name, ms, st->level, pre);
    }

    // The file whose bytes go on a second thread while the walk makes the next file, so that
    // the next "createFile" round trip overlaps this upload. Never more than one ahead.
    struct Sending {
        std::string path, key, parent;
        zrfile_stat_s ms{};
        KTRef<IKTURI> source;
        XJImportFileRequest request;
        XJImportCreated created;
        int rc = 0;
        void run() { rc = XJClientImportTask__sendCreated(&request, path.c_str(), &created); }
    };
    std::unique_ptr<Sending> sending{};

    // The thread the files' bytes go on, started with the walk's first file and kept until the
    // walk ends: a thread started for each file put a thread's start and end between two
    // uploads. Threads: hand and wait are the walk's; the files run on the sender's thread.
    class Sender {
      public:
        ~Sender() {
            if (!thread_) return;
            {
                ZRMutexLock lock(mutex_);
                quit_ = true;
                zrcond__broadcast(cond_);
            }
            zrthread__destroy(thread_);
            zrcond__destroy(cond_);
            zrmutex__destroy(mutex_);
        }
        // Starts the file's send on the thread; false when no thread can be had (the caller
        // sends it in place). Requires: no file handed before is still being sent (wait).
        bool hand(Sending* file) {
            if (!thread_ && !start()) return false;
            ZRMutexLock lock(mutex_);
            file_ = file;
            zrcond__broadcast(cond_);
            return true;
        }
        // Until the file handed last is sent.
        void wait() {
            if (!thread_) return;
            ZRMutexLock lock(mutex_);
            while (file_) zrcond__wait(cond_, mutex_);
        }

      private:
        bool start() {
            if (failed_) return false;
            zrmutex_s* mutex = nullptr;
            zrcond_s* cond = nullptr;
            if (zrmutex__new_named(&mutex, "xjclienttaskimport.cpp:sender") == 0 &&
                zrcond__new(&cond) == 0) {
                mutex_ = mutex;
                cond_ = cond;
                if (zrthread__new(&thread_, &Sender::loop, this, "IMPSEND") == 0) return true;
                thread_ = nullptr;
            }
            if (cond) zrcond__destroy(cond);
            if (mutex) zrmutex__destroy(mutex);
            mutex_ = nullptr;
            cond_ = nullptr;
            failed_ = true;
            return false;
        }
        static void* loop(void* self) {
            auto* sender = static_cast<Sender*>(self);
            ZRMutexLock lock(sender->mutex_);
            for (;;) {
                while (!sender->file_ && !sender->quit_)
                    zrcond__wait(sender->cond_, sender->mutex_);
                if (!sender->file_) return nullptr;
                lock.unlock();
                sender->file_->run();
                lock.lock();
                sender->file_ = nullptr;
                zrcond__broadcast(sender->cond_);
            }
        }

        zrthread_s* thread_ = nullptr;
        zrmutex_s* mutex_ = nullptr;
        zrcond_s* cond_ = nullptr;
        Sending* file_ = nullptr;  // guarded by mutex_: the file being sent
        bool quit_ = false;        // guarded by mutex_
        bool failed_ = false;      // no thread could be started: every file is sent in place
    };
    Sender sender{};

    // The end of one file's import: its count, its record or its error rule. True to stop.
    bool finishFile(Sending& f, int rc) {
        ++task->currentFileIndex_;
        bool stop = false;
        if (rc == 0) {
            task->filterFile(2, f.key.c_str(), zrmime__typeForPath(f.path.c_str()), f.ms.mtime,
                             f.ms.size);
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Import Failed: %d Source '%s'\n",
                         task->getTaskID(), rc, f.path.c_str());
            stop = task->failFile(rc, true, f.ms.size, f.source.get());
        }
        task->endFile();
        task->bytesDone_ += f.ms.size;
        return stop;
    }

    // Waits for the file being sent and ends it; ZRFTW_STOP when the walk must not go on.
    int finishSending() {
        if (!sending) return ZRFTW_CONTINUE;
        sender.wait();
        const bool stop = finishFile(*sending, sending->rc);
        sending.reset();
        return stop || task->isCancelRequested() ? ZRFTW_STOP : ZRFTW_CONTINUE;
    }

    int importFile(const char* path, const zrfile_stat_s& ms, int level) {
        const std::string key = XJClientImportTask__makeFileKey(path);
        if (!task->filterFile(1, key.c_str(), zrmime__typeForPath(path), ms.mtime, ms.size))
            return ZRFTW_CONTINUE;
        KTRef<IKTURI> source = fileURL(path);
        if (!task->destQB_) {
            if (finishSending() == ZRFTW_STOP) return ZRFTW_STOP;
            zrlog__print(kTag, ZRLOG_WARNING,
                         "    Task[%s] -- No Destination to Import Source '%s'\n",
                         task->getTaskID(), path);
            ++task->currentFileIndex_;
            task->addError(source.get(), XJTASK_ERR_OTHER);
            task->bytesDone_ += ms.size;
            return ZRFTW_CONTINUE;
        }
        zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- [%d/%d] Importing Source '%s'\n",
                     task->getTaskID(), task->getCurrentFileIndex() + (sending ? 2 : 1),
                     task->getTotalFiles(), path);
        auto next = std::make_unique<Sending>();
        next->path = path;
        next->key = key;
        next->ms = ms;
        next->source = source;
        next->parent = task->parentOf(level);
        XJImportFileRequest& r = next->request;
        r.valtoken = task->valtoken_.c_str();
        r.deviceId = task->destQB_->getDeviceID();
        r.serviceId = task->destQB_->getServiceID();
        r.flags = task->getTaskFlags();
        r.services = task->services_;
        r.canceled = [t = task] { return t->isCancelRequested(); };
        r.datedFolders = &task->datedFolders_;
        if (!(task->getTaskFlags() & kMediaBits)) r.parentId = next->parent.c_str();
        // Made without the progress fields: they belong to the file still being sent.
        const int rc = XJClientImportTask__createForSend(&r, path, &ms, &next->created);
        if (finishSending() == ZRFTW_STOP) {
            XJClientImportTask__removeCreated(&r, &next->created);
            return ZRFTW_STOP;
        }
        task->beginFile(ms.size, source.get());
        if (rc != 0 || !next->created.stream)
            return finishFile(*next, rc) ? ZRFTW_STOP : ZRFTW_CONTINUE;
        r.bytesDone = &task->currentDone_;
        r.progressState = &task->progressState_;
        // Without a thread to send on the file is sent here, as one at a time.
        if (!sender.hand(next.get())) next->run();
        sending = std::move(next);
        return ZRFTW_CONTINUE;
    }

    int localFolder(const char* path, const char* name, const zrfile_stat_s& ms, int level,
                    bool pre) {
        if (!(task->getTaskFlags() & XJTASK_FLAG_FOLDERS)) return ZRFTW_CONTINUE;
        if (!pre) {
            task->setFolderId(level + 1, "");
            return ZRFTW_CONTINUE;
        }
        const std::string key = XJClientImportTask__makeFileKey(path);
        const std::string shown = *name ? name : XJClientImportTask__rootFolderName(path);
        const int rc =
            task->createFolder(level, key.c_str(), safeName(shown.c_str()).c_str(), ms.ctime);
        ++task->currentFileIndex_;
        if (rc == 0) return ZRFTW_CONTINUE;
        KTRef<IKTURI> record = fileURL(path);
        return folderFailed(rc, record.get());
    }

    // ---- folders of exported services

    int exported(const ExportedEntry& e) {
        const char* name = e.level == 0 ? rootName.c_str() : orEmpty(e.file->getName());
        const int64_t size = e.kind == ZRFTW_F ? e.file->getFileSize() : 0;
        const char* id = orEmpty(e.file->getID());
        if (!perform)
            return countExported(e.kind, e.level, name, id, e.file->getModifiedTime(), size);
        return copyEntry(
            {e.kind, e.level, e.pre, e.path, name, id, e.file->getModifiedTime(), size},
            [&] { return KTRef<IKTMetadataFile>::retain(e.file); });
    }

    // What the copying walk knows of an entry of an exported service before it needs its record:
    // from the record itself, or from a brief listing.
    struct Seen {
        int kind;  // ZRFTW_F or ZRFTW_D
        int level;
        bool pre;                 // a folder before its contents
        const std::string& path;  // "/" and the names from the start
        const char* name;
        const char* id;
        int64_t mtime;
        int64_t size;  // 0 for a folder
    };

    // The copying walk's visit of an entry of an exported service. `record()` gives the entry's
    // record (null when it is gone); it is asked for only to make a folder or send a file.
    template <class Record>
    int copyEntry(const Seen& s, Record&& record) {
        logEntry(s.kind == ZRFTW_F ? "f" : "d", s.level, s.size, s.pre, s.path.c_str(),
                 int(s.path.size() - strlen(s.name)), s.name);
        const int first = common(s.level, s.name);
        if (first >= 0) return first;
        currentLevel = s.level;
        if (s.kind == ZRFTW_D) {
            if (!s.pre) {
                task->setFolderId(s.level + 1, "");
                return ZRFTW_CONTINUE;
            }
            const KTRef<IKTMetadataFile> folder = record();
            if (!folder) return ZRFTW_SKIP_SUBTREE;  // gone since it was listed
            const int rc = task->createFolder(s.level, s.id, safeName(s.name).c_str(),
                                              folder->getCreationTime());
            return rc == 0 ? ZRFTW_CONTINUE : folderFailed(rc, nullptr);
        }
        if (!task->filterFile(1, s.id, nullptr, s.mtime, s.size)) return ZRFTW_CONTINUE;
        const KTRef<IKTMetadataFile> file = record();
        if (!file) return ZRFTW_CONTINUE;  // gone since it was listed
        return copyFile(file.get(), s.id, s.name, file->getFileSize());
    }

    // The counting walk's visit of an entry of an exported service.
    int countExported(int kind, int level, const char* name, const char* id, int64_t mtime,
                      int64_t size) {
        const int first = common(level, name);
        if (first >= 0) return first;
        currentLevel = level;
        return count(kind, id, nullptr, mtime, size, true);
    }

    // The counting walk over a folder of an exported service whose VFS lists folders as plain
    // values: the entries walkExported visits, in its order, with the kind, time and size each
    // has on the disk now, and without a record per entry. False when the source cannot be
    // listed so (nothing counted): the caller walks records.
    // Why the count may go without records: it only sizes the progress and decides nothing. The
    // copying walk lists the folders and takes each entry's status again, so a file grown,
    // touched, made or removed between the walks is copied (or not) from what it finds; the
    // progress figure then counts from the copying walk's own index and bytes, and a finished
    // task shows 100.
    bool countBriefly(IKTMetadataFile* start) {
        const KTRef<IKTVFSBriefLister> lister = briefLister(start);
        if (!lister) return false;
        struct Frame {
            std::string below;  // names from the start down
            std::vector<KTVFSBriefEntry> entries;
            size_t next = 0;
        };
        std::vector<Frame> stack(1);
        if (lister->listBrief(start, "", &stack[0].entries) != 0) return false;
        const int answer = countExported(ZRFTW_D, 0, rootName.c_str(), orEmpty(start->getID()),
                                         start->getModifiedTime(), 0);
        if (answer != ZRFTW_CONTINUE) return true;
        XJBriefAhead ahead = listerAhead(lister.get(), start);
        ahead.begin(stack[0].entries);
        lookAheadOf(stack[0].entries);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.entries.size()) {
                stack.pop_back();
                continue;
            }
            const KTVFSBriefEntry& e = top.entries[top.next++];
            const int level = int(stack.size());
            const int kind = e.folder ? ZRFTW_D : ZRFTW_F;
            const int visit = countExported(kind, level, e.name.c_str(), e.id.c_str(), e.modifiedMs,
                                            e.folder ? 0 : e.size);
            if (visit == ZRFTW_STOP) return true;
            if (!e.folder || visit != ZRFTW_CONTINUE) continue;
            Frame inner;
            inner.below = top.below.empty() ? e.name : top.below + "/" + e.name;
            // A folder gone since its parent was listed lists empty, as its record would.
            ahead.take(inner.below, &inner.entries);
            lookAheadOf(inner.entries);
            stack.push_back(std::move(inner));
        }
        return true;
    }

    // The folders below `start` listed ahead of the walk, as far as the walk goes into them:
    // a hidden folder it never enters is not listed.
    XJBriefAhead listerAhead(IKTVFSBriefLister* lister, IKTMetadataFile* start) {
        XJBriefAhead::Limits limits;
        limits.listings = gListingsAhead;
        return XJBriefAhead(
            lister, start,
            [](const KTVFSBriefEntry& e) { return !hiddenFromImport(e.name.c_str()); },
            [t = task] { return t->isCancelRequested(); }, limits);
    }

    // The source's brief lister when `start` is a folder it may list so; else null.
    KTRef<IKTVFSBriefLister> briefLister(IKTMetadataFile* start) {
        KTRef<IKTVFSBriefLister> lister;
        if (!sourceVFS || start->getFileType() != KTVFS_TYPE_DIRECTORY ||
            lister.query(sourceVFS.get(), KTTYPE_IID_IKTVFSBRIEFLISTER) != 0 || !lister)
            return {};
        return lister;
    }

    // A folder of the brief copying walk: its entries as listed, and its record and its
    // children's records once an entry needs one.
    struct BriefFolder {
        std::string below;  // names from the start down
        std::string path;   // "/" and the names from the start
        KTRef<IKTMetadataFile> record;
        std::vector<KTVFSBriefEntry> entries;
        size_t next = 0;
        bool recordsListed = false;
        std::vector<KTRef<IKTMetadataFile>> records;
    };

    // The copying walk over a folder the source lists briefly: the entries, order, log lines and
    // decisions of the walk over records, with a record taken only for a folder (its creation
    // time, should it be made) and for a file the file map sends. False when the source cannot
    // be listed so (nothing visited): the caller walks records.
    // Why an unchanged file may go without its record: the decision needs only its id, time and
    // size, which the listing takes from the disk now, as a record would. The one thing a record
    // would do besides is make the catalogue's row of an entry it did not know; the catalogue
    // makes that row whenever it next hands the entry out as a record, and a file the map sends
    // gets its record (and so its row) before it goes.
    bool copyBriefly(IKTMetadataFile* start) {
        const KTRef<IKTVFSBriefLister> lister = briefLister(start);
        if (!lister) return false;
        std::vector<BriefFolder> stack(1);
        if (lister->listBrief(start, "", &stack[0].entries) != 0) return false;
        stack[0].path = "/" + rootName;
        stack[0].record = KTRef<IKTMetadataFile>::retain(start);
        auto visitFolder = [&](const BriefFolder& f, int level, bool pre) {
            IKTMetadataFile* record = f.record.get();
            return copyEntry({ZRFTW_D, level, pre, f.path,
                              level == 0 ? rootName.c_str() : orEmpty(record->getName()),
                              orEmpty(record->getID()), record->getModifiedTime(), 0},
                             [&] { return KTRef<IKTMetadataFile>::retain(record); });
        };
        const int answer = visitFolder(stack[0], 0, true);
        if (answer != ZRFTW_CONTINUE) return true;
        XJBriefAhead ahead = listerAhead(lister.get(), start);
        ahead.begin(stack[0].entries);
        lookAheadOf(stack[0].entries);
        // One buffer for the paths of every file: only a folder's path is kept, in its frame.
        std::string path;
        while (!stack.empty()) {
            BriefFolder& top = stack.back();
            if (top.next == top.entries.size()) {
                const BriefFolder done = std::move(top);
                stack.pop_back();
                if (visitFolder(done, int(stack.size()), false) == ZRFTW_STOP) return true;
                continue;
            }
            const KTVFSBriefEntry& e = top.entries[top.next++];
            const int level = int(stack.size());
            path.assign(top.path).append("/").append(e.name);
            KTRef<IKTMetadataFile> folder;
            const int visit =
                copyEntry({e.folder ? ZRFTW_D : ZRFTW_F, level, e.folder, path, e.name.c_str(),
                           e.id.c_str(), e.modifiedMs, e.folder ? 0 : e.size},
                          [&] {
                              KTRef<IKTMetadataFile> record = recordIn(&top, e);
                              if (e.folder) folder = record;
                              return record;
                          });
            if (visit == ZRFTW_STOP) return true;
            if (visit == ZRFTW_SKIP_SIBLINGS) top.next = top.entries.size();
            if (!e.folder || visit != ZRFTW_CONTINUE || !folder) continue;
            BriefFolder inner;
            inner.below = top.below.empty() ? e.name : top.below + "/" + e.name;
            inner.path = path;
            inner.record = std::move(folder);
            // A folder gone since its parent was listed lists empty, as its record would.
            ahead.take(inner.below, &inner.entries);
            lookAheadOf(inner.entries);
            stack.push_back(std::move(inner));
        }
        return true;
    }

    // The record of the entry `e` of the folder `f`: by its id, which answers from the
    // catalogue's row; an entry without a row is found among the folder's records, listed once,
    // which makes the rows of the entries the catalogue did not know. Null when it is gone.
    KTRef<IKTMetadataFile> recordIn(BriefFolder* f, const KTVFSBriefEntry& e) {
        if (!f->recordsListed) {
            KTRef<IKTMetadataFile> byId;
            if (sourceVFS->getFileByID(task->valtoken_.c_str(), e.id.c_str(), 0, byId.put()) == 0 &&
                byId)
                return byId;
            f->records = childrenOf(f->record.get());
            f->recordsListed = true;
        }
        for (const KTRef<IKTMetadataFile>& record : f->records)
            if (e.id == orEmpty(record->getID())) return record;
        return {};
    }

    void lookAheadOf(const std::vector<KTVFSBriefEntry>& entries) {
        std::vector<std::string_view> keys;
        keys.reserve(entries.size());
        for (const KTVFSBriefEntry& e : entries) keys.push_back(e.id);
        task->lookAhead(keys.data(), keys.size());
    }

    // Sends a file the file map asked for, with the time and size its record has now.
    int copyFile(IKTMetadataFile* file, const char* id, const char* name, int64_t size) {
        KTRef<KTQBURI> uri;
        KTQBURI__newForFileInService(uri.put(), source.get(), id);
        const std::string text = XJClientTask__uriText(uri.get());
        if (!task->destQB_) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "    Task[%s] -- No Destination to Copy Source '%s'\n", task->getTaskID(),
                         text.c_str());
            ++task->currentFileIndex_;
            task->countError(XJTASK_ERR_OTHER);
            return ZRFTW_CONTINUE;
        }
        task->beginFile(size, uri.get());
        zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- [%d/%d] Copying Source '%s'\n",
                     task->getTaskID(), task->getCurrentFileIndex() + 1, task->getTotalFiles(),
                     text.c_str());
        int rc = copyOne(file, name, size);
        ++task->currentFileIndex_;
        bool stop = false;
        if (rc == 0) {
            task->filterFile(2, id, nullptr, file->getModifiedTime(), size);
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Copy Failed: %d Source '%s'\n",
                         task->getTaskID(), rc, text.c_str());
            stop = task->failFile(rc, false, size, nullptr);
        }
        task->endFile();
        task->bytesDone_ += size;
        return stop ? ZRFTW_STOP : ZRFTW_CONTINUE;
    }

    // Whether the destination folder holds `name` with this time and size (listed once per
    // folder, so that a large folder is not listed again for every file).
    bool alreadyThere(IKTMetadataFile* folder, const char* name, int64_t mtime, int64_t size) {
        const std::string id = orEmpty(folder->getID());
        if (id != listedFolder) {
            listed.clear();
            for (auto& child : childrenOf(folder))
                listed[orEmpty(child->getName())] = {child->getModifiedTime(),
                                                     child->getFileSize()};
            listedFolder = id;
        }
        auto it = listed.find(name);
        return it != listed.end() && it->second == std::make_pair(mtime, size);
    }

    int copyOne(IKTMetadataFile* file, const char* name, int64_t size) {
        const std::string folderId = task->parentOf(currentLevel);
        KTRef<IKTMetadataFile> folder;
        if (!destVFS ||
            destVFS->getFileByID(task->valtoken_.c_str(), folderId.c_str(), 0, folder.put()) < 0 ||
            !folder) {
            zrlog__print(kTag, ZRLOG_ERROR, "*** CHECK FAILED: %s:%d destination folder\n",
                         "xjclienttaskimport", __LINE__);
            return ZR_EINVAL;
        }
        if ((task->getTaskFlags() & XJTASK_FLAG_SKIPSAME) &&
            alreadyThere(folder.get(), name, file->getModifiedTime(), size)) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Exact match: '%s' --> %s (%llub, %llu)\n", name,
                         folderId.c_str(), (unsigned long long)size,
                         (unsigned long long)file->getModifiedTime());
            return 0;
        }
        KTRef<MyFileCopyTracker> tracker(
            new MyFileCopyTracker(task->getTaskID(), &task->currentDone_, [t = task] {
                const int state = t->getTaskState();
                return t->isCancelRequested() || state == XJTASK_CANCELING ||
                       state == XJTASK_CANCELED;
            }));
        KTRef<KTVFSCopy> copy;
        int rc = KTVFSCopy__create(copy.put(), tracker.get());
        if (rc != 0) return rc;
        task->progressState_ = XJTASK_PROGRESS_SENDING_ORIGINAL;
        // The copy removes a file it made and could not fill.
        rc = copy->copyObject(task->valtoken_.c_str(), sourceVFS.get(), file, destVFS.get(),
                              folder.get());
        if (rc == 0) listed[name] = {file->getModifiedTime(), size};
        return rc;
    }

    int currentLevel = 0;
};

void XJClientImportTask__TEST_setListingsAhead(size_t listings) {
    gListingsAhead = listings;
}

namespace {

void logWalking(const char* taskId, bool perform, const char* path) {
    if (perform)
        zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- Walking path for perform... '%s'\n", taskId,
                     path);
    else
        zrlog__print(kTag, ZRLOG_INFO, "    Task[%s] -- Walking path for prepare... '%s'\n", taskId,
                     path);
}

int localCallback(const char* path, const zrfile_stat_s*, int type, zrftw_s* st, void* context) {
    return static_cast<XJClientImportTask::Walk*>(context)->local(path, type, st);
}

}  // namespace

// ---- the run ----------------------------------------------------------------------------------

void XJClientImportTask::dropRunState() {
    destQB_.reset();
    valtoken_.clear();
    datedFolders_.clear();
}

void XJClientImportTask::walkSource(const std::string& text, bool perform) {
    Walk walk{this, perform, {}, {}, {}, {}, {}, {}};
    KTRef<KTQBURI> qb;
    if (text.compare(0, 5, "file:") != 0 && KTQBURI__newFromString(qb.put(), text.c_str()) == 0) {
        walk.source = KTRef<IKTQBURI>(qb.release());
        logWalking(getTaskID(), perform, text.c_str());
        KTRef<IKTMetadataFile> start;
        const char* fileId = walk.source->getFileID();
        int rc = opener_->openVFS(valtoken_.c_str(), walk.source->getDeviceID(),
                                  walk.source->getServiceID(), walk.sourceVFS.put());
        if (rc == 0 && walk.sourceVFS)
            rc = walk.sourceVFS->getFileByID(valtoken_.c_str(), fileId && *fileId ? fileId : "0", 0,
                                             start.put());
        if (rc < 0 || !start) {
            zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Failed to iterate source: %d\n",
                         getTaskID(), int(ZR_ENOENT));
            if (perform) countError(XJTASK_ERR_UNREADABLE);
            return;
        }
        walk.rootName = xjftw__rootName(walk.source.get(), start->getID(), start->getName());
        if (perform && destQB_)
            opener_->openVFS(valtoken_.c_str(), destQB_->getDeviceID(), destQB_->getServiceID(),
                             walk.destVFS.put());
        if (!perform && walk.countBriefly(start.get())) return;
        if (perform && walk.copyBriefly(start.get())) return;
        walkExported(
            start.get(), walk.rootName, perform,
            [&](const ExportedEntry& e) { return walk.exported(e); },
            [&](const std::vector<KTRef<IKTMetadataFile>>& children) {
                std::vector<std::string_view> keys;
                keys.reserve(children.size());
                for (const auto& child : children) keys.emplace_back(orEmpty(child->getID()));
                lookAhead(keys.data(), keys.size());
            });
        return;
    }
    if (text.compare(0, 7, "file://") != 0) return;
    const std::string path = text.substr(7);
    zrfile_stat_s st{};
    const int rc = zrfile__statMs(path.c_str(), &st);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- Failed statting path '%s' %d\n",
                     getTaskID(), path.c_str(), rc);
        if (perform) {
            KTRef<IKTURI> record = fileURL(path.c_str());
            addError(record.get(), XJTASK_ERR_UNREADABLE);
        }
        return;
    }
    logWalking(getTaskID(), perform, path.c_str());
    const int options =
        perform && (getTaskFlags() & XJTASK_FLAG_FOLDERS) ? ZRFTW_DEPTH | ZRFTW_PRE : 0;
    zrftw(path.c_str(), localCallback, perform ? kLocalDepthLimit : -1, options, &walk);
    walk.finishSending();
}

void XJClientImportTask::walkSources(const char* valtoken, bool perform) {
    if (!takeValtoken(valtoken)) {
        zrlog__print(kTag, ZRLOG_WARNING, "    Task[%s] -- No valtoken!\n", getTaskID());
        if (perform) countError(XJTASK_ERR_NOTAUTHORIZED);
    } else {
        KTRef<XJClientTaskReference> source;
        std::vector<std::string> uris;
        if (getTaskSource(source.put()) == 0) uris = source->getURITexts();
        for (const std::string& uri : uris) {
            if (isCancelRequested()) break;
            walkSource(uri, perform);
        }
    }
    dropRunState();
}

int XJClientImportTask::prepare(const char* valtoken) {
    const int state = getTaskState();
    if (state == XJTASK_CANCELING || state == XJTASK_CANCELED) {
        zrlog__print(kTag, ZRLOG_INFO, "+++ [CANCEL] Task[%s] Preparing\n", getTaskID());
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "+++ Task[%s] Preparing\n", getTaskID());
        beginPreparing();
    }
    resetRun();
    outOfSpace_ = 0;
    walkSources(valtoken, false);
    zrlog__print(kTag, ZRLOG_INFO,
                 "--- Task[%s] Prepare counted %d to import and %d skipped (%lld bytes)\n",
                 getTaskID(), getTotalFiles(), getSkipCount(), (long long)bytesTotal_);
    return 0;
}

int XJClientImportTask::perform(const char* valtoken) {
    const int state = getTaskState();
    if (state == XJTASK_CANCELING || state == XJTASK_CANCELED) {
        zrlog__print(kTag, ZRLOG_INFO, "+++ [CANCEL] Task[%s] Starting\n", getTaskID());
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "+++ Task[%s] Starting\n", getTaskID());
        beginRunning();
    }
    KTRef<IKTURI> dest;
    getTaskDestination(dest.put());
    {
        ZRMutexLock lock(mutex_);
        progress_.currentDestination = dest;
    }
    folderIds_.clear();
    walkSources(valtoken, true);
    folderIds_.clear();
    {
        ZRMutexLock lock(mutex_);
        progress_.currentSource.reset();
        progress_.currentDestination.reset();
    }
    if (endRun() == XJTASK_CANCELED)
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Canceled\n", getTaskID());
    else
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Finished\n", getTaskID());
    return 0;
}

int XJClientImportTask::runTask(const char* valtoken) {
    const int state = getTaskState();
    if (state == XJTASK_CANCELING || state == XJTASK_CANCELED) {
        zrlog__print(kTag, ZRLOG_INFO, "--- Task[%s] Already Canceled\n", getTaskID());
        moveState(XJTASK_CANCELING, XJTASK_CANCELED);
        return 0;
    }
    notifyTask(XJTASK_NOTIFY_RUNSTART);
    if (prepare(valtoken) == 0) perform(valtoken);
    notifyTask(XJTASK_NOTIFY_RUNEND);
    return 0;
}
